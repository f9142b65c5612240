// Access levels of the access rules, ordered by value; ACL_SELF is a flag that changes
// only how "dnattr" clauses match.
#pragma once

namespace quarvel {

using AccessLevel = int;
inline constexpr AccessLevel ACL_NONE = 1;
inline constexpr AccessLevel ACL_COMPARE = 2;
inline constexpr AccessLevel ACL_SEARCH = 4;
inline constexpr AccessLevel ACL_READ = 8;
inline constexpr AccessLevel ACL_WRITE = 16;
inline constexpr AccessLevel ACL_SELF = 64;

}  // namespace quarvel
