// Test helper: hands an "access" configuration line to parse_access_line.
#pragma once

#include <string>
#include <vector>

#include "backend/backend.h"
#include "access/acl.h"

namespace quarvel {

// Splits the line into words at single spaces and parses it as line `lineno` of
// "test.conf" for the database be (the global rules when be is null).
inline void access_line(Backend* be, const std::string& text, int lineno = 7) {
  std::vector<std::string> words;
  for (size_t p = 0; p < text.size();) {
    size_t q = text.find(' ', p);
    if (q == std::string::npos) q = text.size();
    words.push_back(text.substr(p, q - p));
    p = q + 1;
  }
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  parse_access_line(be, "test.conf", lineno, static_cast<int>(argv.size()), argv.data());
}

}  // namespace quarvel
