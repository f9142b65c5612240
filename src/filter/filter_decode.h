// Decoding search filters from a request's BER element into Filter trees, with the
// printable form that the search handler logs.
//
// Attribute types are canonicalised on the way in and values canonicalised under the
// syntax of their type, so that evaluation and index lookups see canonical forms.
// A connection whose protocol is 30 wraps the contents of several alternatives once
// more; the decoder takes those extra headers off.
#pragma once

#include <memory>
#include <string>

#include "filter/filter.h"

namespace quarvel {

// How many levels a filter received from a client may have, the outermost node
// counting as level 1 (so at most FILTER_MAX_DEPTH - 1 ANDs, ORs and NOTs around a
// test). A filter nested deeper is refused with protocolError (2), logged at LOG_ANY,
// before the decoder recurses further.
inline constexpr int FILTER_MAX_DEPTH = 32;

// Decodes the SET OF Filter of an AND or OR at the read position into *list (in
// order) and the concatenation of the members' printable forms into *text (empty for
// an empty set). depth is the nesting depth of the list's members. Returns 0, or the
// first failing member's result code.
int get_filter_list(int protocol, BerBuffer* ber, std::vector<std::unique_ptr<Filter>>* list,
                    std::string* text, int depth = 1);

// Fills the substrings fields of filter from the element at the read position and
// stores its printable form, e.g. "(cn=AB*CD*EF)". Returns 0, 2 when an element cannot
// be decoded, a piece is given twice or a member tag is unknown, 21 for an empty piece.
int get_substring_filter(int protocol, BerBuffer* ber, Filter* filter, std::string* text);

// Fills the assertion from a SEQUENCE { type, value }, canonicalising both. Returns 0,
// or 2 when the element cannot be decoded.
int get_ava(BerBuffer* ber, AttributeAssertion* ava);

// Releases a whole filter tree and leaves *filter null; a null filter is ignored.
// Logs "unknown filter type" for a node of no known kind.
void filter_free(std::unique_ptr<Filter>* filter);

}  // namespace quarvel
