// Search candidates: the set of entry ids a search has to look at for a filter,
// narrowed with the attribute indexes.
//
// A candidate list is a superset of the entries the filter matches: every candidate is
// fetched and tested against the filter afterwards, so a list may be larger than the
// result, and an all-IDs list means that every entry is looked at. A null list means
// that no entry can match. Every function returns a new list that the caller owns.
//
// Filter types and values are expected in canonical form (as the filter decoder
// leaves them); string values are read up to their first NUL.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "backend/ldbm/idlist.h"
#include "model/entry_id.h"
#include "filter/filter.h"

namespace quarvel {

struct Backend;

// The candidates of any filter: AND intersects and OR unites its members' candidates;
// NOT, ordering tests and tests no index serves give all-IDs; equality, presence,
// approximate and substring tests read the attribute's index. Unknown filter kinds
// give null.
IdListPtr candidates_for_filter(Backend* be, const Filter* f);

// The intersection (choice FILTER_AND) or union (FILTER_OR) of the members'
// candidates. An AND stops with null at the first member without candidates or the
// first empty intersection; null members add nothing to an OR. An empty list gives
// null.
IdListPtr candidates_for_list(Backend* be, const std::vector<std::unique_ptr<Filter>>& members,
                              uint32_t choice);

// The presence key of the type's index.
IdListPtr candidates_for_presence(Backend* be, const std::string& type);

// The equality key of the assertion's value.
IdListPtr candidates_for_equality(Backend* be, const AttributeAssertion& ava);

// The intersection of the approximate keys of the phonetic codes of the value's words;
// all-IDs for a value without words.
IdListPtr candidates_for_approx(Backend* be, const AttributeAssertion& ava);

// The intersection of the substring keys of the initial, any and final pieces; pieces
// too short for a key give all-IDs.
IdListPtr candidates_for_substrings(Backend* be, const Filter* f);

}  // namespace quarvel
