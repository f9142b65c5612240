// The index definitions of one ldbm database: which kinds of key an attribute type's
// index file holds. Made from the "index" lines of its definition (ldbm_config.h) and
// read by the index writers and the candidate search.
#pragma once

#include <string>

namespace quarvel {

// Index kinds (an IndexMask is a bit set of these).
inline constexpr int INDEX_PRESENCE = 1;
inline constexpr int INDEX_EQUALITY = 2;
inline constexpr int INDEX_APPROX = 4;
inline constexpr int INDEX_SUBSTRING = 8;
inline constexpr int INDEX_BUILTIN = 0x20;

// One index definition. `attr` is the name as written ("default" applies to every
// type without a definition of its own); `syntax` the type's ValueSyntax when the
// definition was made.
struct IndexSpec {
  std::string attr;
  int mask = 0;
  int syntax = 0;
};

}  // namespace quarvel
