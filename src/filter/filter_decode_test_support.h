// The pieces of the filter decoder that get_filter calls, declared apart from its
// interface: only the decoder itself and its tests call them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ber/ber_buffer.h"
#include "filter/filter.h"

namespace quarvel {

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

}  // namespace quarvel
