// String arrays: merge, case-insensitive membership and splitting.
#include "model/strarray.h"

#include <iterator>

#include "model/text_case.h"

namespace quarvel {

// Handles lists of owned strings: merging moves the strings over, and splitting copies tokens out
// of its input. Membership is tested either by a linear scan or through a hash set of lower-cased
// copies; both fold ASCII letters only, so they give the same answers.
void strarray_merge(StringArray* a, StringArray&& b) {
  a->reserve(a->size() + b.size());
  a->insert(a->end(), std::make_move_iterator(b.begin()), std::make_move_iterator(b.end()));
  // Moving from the elements leaves them in b with unspecified contents, so b is emptied
  // explicitly.
  b.clear();
}

int strarray_contains(const StringArray& a, std::string_view s) {
  for (const std::string& e : a) {
    if (ascii_caseeq(e, s)) return 1;
  }
  return 0;
}

namespace {

std::string ascii_lower_copy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_tolower(c);
  return out;
}

}  // namespace

StrarrayLookup::StrarrayLookup(const StringArray& a) {
  lower_.reserve(a.size());
  for (const std::string& e : a) lower_.insert(ascii_lower_copy(e));
}

bool StrarrayLookup::contains(std::string_view s) const {
  return lower_.count(ascii_lower_copy(s)) != 0;
}

StringArray strarray_split(std::string_view s, std::string_view delims) {
  StringArray tokens;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t start = s.find_first_not_of(delims, pos);
    // Only delimiters are left, as after "sn" in "cn,sn,".
    if (start == std::string_view::npos) break;
    size_t end = s.find_first_of(delims, start);
    if (end == std::string_view::npos) end = s.size();
    tokens.emplace_back(s.substr(start, end - start));
    pos = end;
  }
  return tokens;
}

}  // namespace quarvel
