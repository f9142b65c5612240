// Small helpers for the codec tests: byte strings from octet lists and hex dumps.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>

namespace quarvel::testing {

// The octets as a byte string: bytes({0x30, 0x00}).
inline std::string bytes(std::initializer_list<int> octets) {
  std::string s;
  for (int o : octets) s.push_back(static_cast<char>(o));
  return s;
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

}  // namespace quarvel::testing
