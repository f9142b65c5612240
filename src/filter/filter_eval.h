// Evaluating a search filter against one entry. test_filter itself is declared in
// filter.h.
//
// Every routine returns 0 (match), 1 (no match), -1 (undefined: no such attribute, an
// unknown kind, or a test that cannot be made) or -2 (search access to the tested
// attribute refused). Only NOT and the list operators look past "0 or not 0".
// With a SearchAccess, each test first asks it whether the requester may search the
// tested attribute (and value); with a null one no access checks are made.
//
// Thread-safe: any number of threads may evaluate filters at once; nothing shared is
// written and no process-wide lock is taken. A test keeps no state per thread (its
// attribute look-ups are an argument passed down the test), so an operation may test
// one entry on one thread and the next on another.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "filter/filter.h"

namespace quarvel {

// The longest regular expression a substrings test builds, in characters.
inline constexpr size_t SUBSTRING_PATTERN_MAX = 510;

// AND (kind 0xA0): 0 when every member gives 0, stopping at the first that does not;
// OR (kind 0xA1): 0 when any member gives 0, after testing every member. An empty
// list gives 1 for both.
int test_filter_list(const SearchAccess* access, Entry* e,
                     const std::vector<std::unique_ptr<Filter>>& members, uint32_t kind);

// Equality (0xA3), greater-or-equal (0xA5) or less-or-equal (0xA6): 0 when some value
// of the attribute compares so with the assertion value under the attribute's syntax.
int test_ava_filter(const SearchAccess* access, Entry* e, const AttributeAssertion* ava,
                    uint32_t kind);

// 0 when the entry has an attribute of the type, else -1.
int test_presence_filter(const SearchAccess* access, Entry* e, const std::string& type);

// Phonetic word matching: 0 when some value holds words with the codes of the
// assertion's words, in the same order.
int test_approx_filter(const SearchAccess* access, Entry* e, const AttributeAssertion* ava);

// Substrings: -1 for a binary attribute, a pattern longer than SUBSTRING_PATTERN_MAX
// or one that does not compile; else 0 when some canonicalised value matches.
int test_substring_filter(const SearchAccess* access, Entry* e, const Filter* f);

// Appends source to *dest with a backslash before each of $ * + . [ \ ] ^, so that
// every character of it matches only itself.
void escape_regex_chars(std::string* dest, std::string_view source);

}  // namespace quarvel
