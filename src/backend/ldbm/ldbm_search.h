// The search of the ldbm database: candidate lists by scope, and the tests the search
// applies to each candidate. ldbm_search and ldbm_bind themselves are declared in
// ldbm.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/ldbm/idlist.h"
#include "backend/request.h"
#include "filter/filter.h"
#include "model/entry.h"

namespace quarvel {

struct Backend;

// Search scopes.
inline constexpr int SCOPE_BASE = 0;
inline constexpr int SCOPE_ONE_LEVEL = 1;
inline constexpr int SCOPE_SUBTREE = 2;

// A sorted search keys at most this many matching entries (an id and one value per
// key each); past it the sort fails with adminLimitExceeded.
inline constexpr size_t kSortMaxEntries = 100000;

// Candidate lists. Each sets *err to 0, or to noSuchObject (32) when the base entry
// does not exist, in which case *matched names its nearest existing ancestor (or is
// nullopt) and the result is null. Otherwise the result is the candidate list, null
// when no entry can match. The caller's filter is borrowed and left as it was.
//
// The base entry's id alone.
IdListPtr candidates_base(Backend* be, const SearchRequest& request,
                          std::optional<std::string>* matched, int* err);
// The base entry's children list (an empty base: the entries without a parent in this
// database) intersected with the filter's candidates.
IdListPtr candidates_one_level(Backend* be, const SearchRequest& request,
                               std::optional<std::string>* matched, int* err);
// A subtree search whose filter leaves at most this many candidates does not narrow
// them by the dn index.
inline constexpr std::uint32_t kFewSubtreeCandidates = 16;

// With lookup_base: the candidates of the filter, widened by the referral entries and,
// below a suffix and when they are more than kFewSubtreeCandidates, narrowed by the dn
// index to DNs ending with the base. Without it: the candidates of the filter alone.
// base_entry (may be null) is given back either way.
// filter is the request's filter or a node built around it.
IdListPtr candidates_subtree(Backend* be, const SearchRequest& request, Filter* filter,
                             std::optional<std::string>* matched, int* err, Entry* base_entry,
                             bool lookup_base);

// The limit a search runs with: the root DN asking for 0 gets none (-1); a request
// above the database's limit or below 1 gets the database's limit.
int search_effective_limit(int requested, int backend_limit, bool is_root);

// True when the DN (normalised here) lies in the subtree of the normalised base: it
// equals the base ignoring case, or ends with it right after an unescaped RDN
// separator. Every DN lies in the subtree of an empty base.
bool dn_in_subtree(const std::string& dn, std::string_view base);

// True when the entry is in the scope of a search of the base (base: always; one
// level: its parent is the base, or it has none and the base is empty; subtree:
// dn_in_subtree).
bool entry_in_scope(const Backend* be, const Entry* e, const std::string& base, int scope);

// True for a referral entry: its DN begins with "ref=" (any case) and it has a ref
// attribute.
bool is_referral_entry(const Entry* e);

}  // namespace quarvel
