// ASCII case folding and case-insensitive comparison for the data model.
//
// Type names, DNs and string values are compared without regard to ASCII case only:
// bytes of 0x80 and above are never folded, whatever the locale.
#pragma once

#include <cstddef>
#include <string_view>

namespace quarvel {

inline char ascii_tolower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
inline char ascii_toupper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// True for the bytes the C library calls white space: space, TAB, LF, VT, FF and CR.
inline bool ascii_isspace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

inline bool ascii_isdigit(char c) { return c >= '0' && c <= '9'; }

// Compares a and b after folding ASCII upper-case letters to lower case, bytes taken as
// unsigned. Returns negative, 0 or positive; a proper prefix sorts first.
inline int ascii_casecmp(std::string_view a, std::string_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    unsigned char ca = static_cast<unsigned char>(ascii_tolower(a[i]));
    unsigned char cb = static_cast<unsigned char>(ascii_tolower(b[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

inline bool ascii_caseeq(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_casecmp(a, b) == 0;
}

// Orders strings case-insensitively; for ordered containers keyed by type names.
struct AsciiCaseLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return ascii_casecmp(a, b) < 0; }
};

}  // namespace quarvel
