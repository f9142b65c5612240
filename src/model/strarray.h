// String arrays: ordered lists of owned strings used across the server (requested
// attribute names, suffixes, substring pieces, object-class names, ...).
//
// A string array is a std::vector<std::string>; an empty vector stands for both the
// null and the empty array. The operations below are the names the rest of the code
// uses; most are one container call.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace quarvel {

using StringArray = std::vector<std::string>;

// Appends s; the array takes it over.
inline void strarray_add(StringArray* a, std::string s) { a->push_back(std::move(s)); }

// Appends every string of b, in order, taking them over; b is left empty.
void strarray_merge(StringArray* a, StringArray&& b);

// 1 when some element equals s ignoring ASCII case, else 0.
int strarray_contains(const StringArray& a, std::string_view s);

// Membership without regard to case, as strarray_contains, at a constant cost per
// test: for an array tested many times (a search's requested attribute names).
class StrarrayLookup {
 public:
  explicit StrarrayLookup(const StringArray& a);
  bool contains(std::string_view s) const;

 private:
  std::unordered_set<std::string> lower_;
};

// Splits s into the maximal runs of bytes that are not in delims; leading, trailing
// and repeated delimiters give no empty tokens ("a,,b" at "," gives "a" and "b",
// ",," gives nothing). The input is left as it is.
StringArray strarray_split(std::string_view s, std::string_view delims);

}  // namespace quarvel
