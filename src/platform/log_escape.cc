// Escaping client text for the log (see log_escape.h).
#include "platform/log_escape.h"

namespace quarvel {
namespace {

// Turns arbitrary bytes into printable ASCII and back. The test here picks the bytes that
// log_escape writes as a backslash and two hex digits. Because the backslash is itself picked,
// log_unescape can take every backslash it meets as the start of an escape.
bool escaped(unsigned char u) { return u < 0x20 || u >= 0x7f || u == '"' || u == '\\'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string log_escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  size_t size = text.size();
  for (char c : text) {
    if (escaped(static_cast<unsigned char>(c))) size += 2;
  }
  std::string out;
  out.reserve(size);
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (escaped(u)) {
      out += '\\';
      out += kHex[u >> 4];
      out += kHex[u & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

bool log_unescape(std::string_view text, std::string* out) {
  out->clear();
  out->reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      *out += text[i];
      continue;
    }
    // i + 2 is the index of the second digit: in "a\4" i is 1 and the size 3, so the cut escape is
    // refused.
    if (i + 2 >= text.size()) return false;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return false;
    *out += static_cast<char>(high << 4 | low);
    i += 2;
  }
  return true;
}

}  // namespace quarvel
