// Parsing the text form of a search filter, as written in "filter=" clauses of access
// rules, into a Filter tree.
//
// Types and values are kept exactly as written: nothing is canonicalised, unescaped
// or trimmed. The parser never changes its input; every node and string it returns is
// new. Failures return null and leave nothing behind. str2filter itself is declared in
// filter.h.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "filter/filter.h"

namespace quarvel {

// str2filter over a string view (the text needs no terminating NUL).
std::unique_ptr<Filter> str2filter(std::string_view text);

// A new AND (0xA0), OR (0xA1) or NOT (0xA2) node whose members are the parenthesised
// filters in text (separated by optional white space), or null when a member is
// malformed. Empty text gives a node without members.
std::unique_ptr<Filter> str2list(std::string_view text, uint32_t kind);

// A new node for one "type op value" item (op is "=", "<=", ">=" or "~="; a value
// "*" is a presence test, a value holding "*" a substrings test), or null when text
// has no "=".
std::unique_ptr<Filter> str2simple(std::string_view text);

// Fills the substrings fields of filter from a value holding asterisks: the piece
// before the first "*" is the initial piece (even empty), pieces between asterisks
// are middle pieces (even empty), a last piece after an asterisk is the final piece.
// Returns 0.
int str2subvals(std::string_view value, Filter* filter);

// The position of the character that brings the parenthesis balance (counted from
// text[0]) back to zero, or nullopt when the text ends first. A parenthesis after an
// unescaped backslash does not count. When text[0] is not "(", the result is 0.
std::optional<size_t> find_matching_paren(std::string_view text);

}  // namespace quarvel
