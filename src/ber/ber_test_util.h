// Small helpers for tests: byte strings from octet lists, BER elements and hex dumps.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>

namespace quarvel::test_support {

// The octets as a byte string: bytes({0x30, 0x00}).
inline std::string bytes(std::initializer_list<int> octets) {
  std::string s;
  for (int o : octets) s.push_back(static_cast<char>(o));
  return s;
}

// One BER element: tag, minimal definite length, contents.
inline std::string tlv(int tag, const std::string& contents) {
  std::string out(1, static_cast<char>(tag));
  size_t n = contents.size();
  if (n < 128) {
    out += static_cast<char>(n);
  } else {
    std::string len;
    for (size_t m = n; m > 0; m >>= 8) len.insert(len.begin(), static_cast<char>(m & 0xff));
    out += static_cast<char>(0x80 | len.size());
    out += len;
  }
  return out + contents;
}

// "30 0C 02 ..." for readable failure messages.
inline std::string hex(std::string_view s) {
  std::string out;
  char buf[4];
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, out.empty() ? "%02X" : " %02X", c);
    out += buf;
  }
  return out;
}

}  // namespace quarvel::test_support
