// The search operation of the ldbm database: candidates by scope and filter, then each
// candidate fetched, tested against the filter and the scope and sent, with referral
// collection, the size and time limits and abandon.
#include "backend/ldbm/ldbm_search.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "access/acl.h"
#include "backend/backend.h"
#include "backend/ldbm/candidates.h"
#include "backend/ldbm/entry_cache.h"
#include "backend/ldbm/entry_store.h"
#include "backend/ldbm/index.h"
#include "backend/ldbm/ldbm.h"
#include "backend/ldbm/ldbm_private.h"
#include "model/attr.h"
#include "model/dn.h"
#include "model/result_codes.h"
#include "model/syntax.h"
#include "model/text_case.h"
#include "model/timestamp.h"
#include "model/value.h"
#include "platform/clock.h"

namespace quarvel {

namespace {

std::unique_ptr<Filter> equality_filter(const char* type, OctetString value) {
  auto f = std::make_unique<Filter>();
  f->choice = FILTER_EQUALITY;
  f->ava.type = type;
  f->ava.value = std::move(value);
  return f;
}

std::unique_ptr<Filter> list_filter(uint32_t choice) {
  auto f = std::make_unique<Filter>();
  f->choice = choice;
  return f;
}

// Holds the caller's filter as the last member of a built node for the duration of
// a candidate computation and takes it out again, so the built node never frees it.
class BorrowedMember {
 public:
  BorrowedMember(Filter* node, Filter* borrowed) : node_(node) {
    node_->members.emplace_back(borrowed);
  }
  ~BorrowedMember() { (void)node_->members.back().release(); }
  BorrowedMember(const BorrowedMember&) = delete;
  BorrowedMember& operator=(const BorrowedMember&) = delete;

 private:
  Filter* node_;
};

// The objectclass value of referral entries in the form the objectclass index keeps.
OctetString referral_class_value(Backend* be) {
  int mask = 0;
  int syntax = ValueSyntax::CaseIgnore;
  index_masks_for(ldbm_private(be), "objectclass", &mask, &syntax);
  OctetString value = "referral";
  value_canonicalize(&value, syntax);
  return value;
}

// Appends the entry's ref values to the referral text, one line each. Returns how
// many were appended.
size_t collect_referrals(const Entry* e, std::string* text) {
  const std::optional<AttrRef> ref = entry_find_attr(*e, "ref");
  if (!ref) return 0;
  for (std::string_view v : ref->values) {
    *text += '\n';
    *text += v;
  }
  return ref->values.size();
}

}  // namespace

int search_effective_limit(int requested, int backend_limit, bool is_root) {
  if (requested == 0 && is_root) return -1;
  if (requested > backend_limit || requested < 1) return backend_limit;
  return requested;
}

bool dn_in_subtree(const std::string& dn, std::string_view base) {
  if (base.empty()) return true;
  std::string norm = dn;
  dn_normalize(norm);
  return dn_within(norm, base);
}

bool entry_in_scope(const Backend* be, const Entry* e, const std::string& base, int scope) {
  switch (scope) {
    case SCOPE_BASE:
      return true;
    case SCOPE_ONE_LEVEL: {
      std::optional<std::string> parent = dn_parent_of(be->suffixes, e->dn);
      if (!parent) return base.empty();
      dn_normalize(*parent);
      return ascii_caseeq(*parent, base);
    }
    case SCOPE_SUBTREE:
      return dn_in_subtree(e->dn, base);
    default:
      return false;
  }
}

bool is_referral_entry(const Entry* e) {
  return e->dn.size() >= 4 && ascii_caseeq(std::string_view(e->dn).substr(0, 4), "ref=") &&
         entry_find_attr(*e, "ref");
}

IdListPtr candidates_base(Backend* be, const SearchRequest& request,
                          std::optional<std::string>* matched, int* err) {
  const std::string& base = request.base;
  *err = LDAP_SUCCESS;
  CachedEntry e(&ldbm_private(be)->entry_cache, dn_lookup_entry(be, base, matched));
  if (!e) {
    *err = LDAP_NO_SUCH_OBJECT;
    return nullptr;
  }
  IdListPtr list = idlist_new(1);
  list->ids[0] = e->id;
  list->count = 1;
  return list;
}

IdListPtr candidates_one_level(Backend* be, const SearchRequest& request,
                               std::optional<std::string>* matched, int* err) {
  const std::string& base = request.base;
  *err = LDAP_SUCCESS;
  CachedEntry base_entry;
  if (!base.empty()) {
    base_entry = CachedEntry(&ldbm_private(be)->entry_cache, dn_lookup_entry(be, base, matched));
    if (!base_entry) {
      *err = LDAP_NO_SUCH_OBJECT;
      return nullptr;
    }
  }
  std::unique_ptr<Filter> children = list_filter(FILTER_AND);
  children->members.push_back(
      equality_filter("id2children", std::to_string(base_entry ? base_entry->id : 0)));
  BorrowedMember borrowed(children.get(), request.filter);
  // The base entry's reference stays here and goes back on return.
  return candidates_subtree(be, request, children.get(), matched, err, nullptr, false);
}

IdListPtr candidates_subtree(Backend* be, const SearchRequest& request, Filter* filter,
                             std::optional<std::string>* matched, int* err, Entry* base_entry,
                             bool lookup_base) {
  const std::string& base = request.base;
  *err = LDAP_SUCCESS;
  EntryCache* cache = &ldbm_private(be)->entry_cache;
  CachedEntry base_ref(cache, base_entry);  // the caller's reference, given back on return
  if (!lookup_base) return candidates_for_filter(be, filter);
  if (!base.empty()) {
    base_ref = CachedEntry(cache, dn_lookup_entry(be, base, matched));
    if (!base_ref) {
      *err = LDAP_NO_SUCH_OBJECT;
      return nullptr;
    }
  }
  // Referral entries are candidates whatever the filter, so that they can be collected.
  std::unique_ptr<Filter> top = list_filter(FILTER_OR);
  Filter* with_referrals = top.get();
  with_referrals->members.push_back(equality_filter("objectclass", referral_class_value(be)));
  IdListPtr list;
  {
    BorrowedMember borrowed(with_referrals, filter);
    list = candidates_for_filter(be, top.get());
  }
  // Below a suffix, the dn index narrows the candidates to DNs ending with the base.
  // Candidates are a superset (each one is tested against the filter and the scope),
  // so a few are not narrowed: reading the keys of the base's DN pieces, which hold
  // every entry of the subtree, would cost more than testing them.
  if (list != nullptr && !backend_has_suffix(be, base) &&
      (list->is_all_ids() || list->count > kFewSubtreeCandidates)) {
    auto ends_with = std::make_unique<Filter>();
    ends_with->choice = FILTER_SUBSTRINGS;
    ends_with->substr_type = "dn";
    OctetString final_piece = base;
    value_canonicalize(&final_piece, ValueSyntax::CaseIgnore);
    ends_with->substr_final = std::move(final_piece);
    IdListPtr below = candidates_for_filter(be, ends_with.get());
    list = below == nullptr ? nullptr : idlist_and(be, list.get(), below.get());
  }
  return list;
}

namespace {

// What an ldbm search keeps between pages: the candidate list and the first id not yet
// examined, or for a sorted search the matches in order and the index of the next.
class LdbmResumeState final : public SearchResumeState {
 public:
  IdListPtr candidates;  // unsorted
  EntryId next_id = NO_ENTRY_ID;
  std::vector<EntryId> sorted;  // sorted
  size_t next_index = 0;
  bool is_sorted = false;
  bool sort_tried = false;  // a sort that could not be done is not tried on a later page

  size_t memory_size() const override {
    size_t bytes = sizeof(*this) + sorted.capacity() * sizeof(EntryId);
    if (candidates) bytes += sizeof(IdList) + candidates->ids.capacity() * sizeof(EntryId);
    return bytes;
  }
};

// The ids a search walks: the candidate list in id order, or the sorted matches.
class IdWalk {
 public:
  explicit IdWalk(LdbmResumeState* state) : state_(state) {}
  // The id at the walk's position (NO_ENTRY_ID at the end).
  EntryId current() const {
    if (state_->is_sorted) {
      return state_->next_index < state_->sorted.size() ? state_->sorted[state_->next_index]
                                                        : NO_ENTRY_ID;
    }
    return state_->next_id;
  }
  void advance() {
    if (state_->is_sorted) {
      ++state_->next_index;
    } else {
      state_->next_id = idlist_next(state_->candidates.get(), state_->next_id);
    }
  }

 private:
  LdbmResumeState* state_;
};

// One entry's sort keys, in canonical form: for each key the least value (the greatest
// with reverse) the requester may search, or none.
struct SortItem {
  EntryId id = NO_ENTRY_ID;
  std::vector<std::optional<OctetString>> keys;
};

// The sort key of one value: its canonical form, or for the two time types a text
// that orders by the instant named (either stored form), before any value that names
// none.
OctetString sort_key_of(std::string_view v, const SortKey& key, int syntax) {
  if (is_timestamp_type(key.type)) {
    if (std::optional<TimeInstant> t = timestamp_instant(v)) {
      char digits[32];
      // Seconds shifted to stay positive, in fixed width, then the fraction's digits.
      snprintf(digits, sizeof digits, "0%020llu.",
               static_cast<unsigned long long>(t->seconds) ^ (1ULL << 63));
      return OctetString(std::string(digits) + t->fraction);
    }
    OctetString other = "1" + std::string(v);
    value_canonicalize(&other, syntax);
    return other;
  }
  OctetString canonical(v);
  value_canonicalize(&canonical, syntax);
  return canonical;
}

SortItem sort_item_of(Entry* e, const std::vector<SortKey>& sort, const std::vector<int>& syntaxes,
                      const SearchAccess& access) {
  SortItem item;
  item.id = e->id;
  item.keys.resize(sort.size());
  for (size_t k = 0; k < sort.size(); ++k) {
    const std::optional<AttrRef> a = entry_find_attr(*e, sort[k].type);
    if (!a || a->values.empty() || !access.may_search(e, sort[k].type, nullptr)) continue;
    std::optional<OctetString>& best = item.keys[k];
    for (std::string_view v : a->values) {
      OctetString key = sort_key_of(v, sort[k], syntaxes[k]);
      if (!best) {
        best = std::move(key);
        continue;
      }
      int c = value_compare(key, *best, syntaxes[k], 0);
      if (sort[k].reverse ? c > 0 : c < 0) best = std::move(key);
    }
  }
  return item;
}

// Orders two entries by the keys; an entry without a value of a key sorts after those
// with one (before them in reverse order), and equal keys keep the id order.
bool sort_item_before(const SortItem& a, const SortItem& b, const std::vector<SortKey>& sort,
                      const std::vector<int>& syntaxes) {
  for (size_t k = 0; k < sort.size(); ++k) {
    const std::optional<OctetString>& x = a.keys[k];
    const std::optional<OctetString>& y = b.keys[k];
    if (!x && !y) continue;
    int c = !x ? 1 : !y ? -1 : value_compare(*x, *y, syntaxes[k], 0);
    if (sort[k].reverse) c = -c;
    if (c != 0) return c < 0;
  }
  return a.id < b.id;
}

}  // namespace

int ldbm_search(Backend* be, Responder& reply, const SearchRequest& request) {
  EntryCache* cache = &ldbm_private(be)->entry_cache;
  const std::string& base = request.base;
  const int scope = request.scope;
  SearchPaging* paging = request.paging;
  const bool paged = paging != nullptr && paging->page_size > 0;
  bool is_root = backend_is_root_dn(be, request.requester.dn) != 0;
  int tlimit = search_effective_limit(request.time_limit, be->time_limit, is_root);
  time_t stop_time = reply.request_time() + tlimit;  // used only when tlimit >= 0 (-1: no limit)
  int slimit = search_effective_limit(request.size_limit, be->size_limit, is_root);
  const RuleSearchAccess access(be, request.requester);

  // The walk: a resumed page goes on where the earlier one stopped.
  std::unique_ptr<LdbmResumeState> state;
  if (paging != nullptr && paging->state != nullptr) {
    state.reset(dynamic_cast<LdbmResumeState*>(paging->state.release()));
    if (state == nullptr) {
      reply.send_search_result(LDAP_OPERATIONS_ERROR, nullptr, "paged search state lost", 0);
      return -1;
    }
  } else {
    std::optional<std::string> matched;
    int err = LDAP_SUCCESS;
    IdListPtr candidates;
    switch (scope) {
      case SCOPE_BASE:
        candidates = candidates_base(be, request, &matched, &err);
        break;
      case SCOPE_ONE_LEVEL:
        candidates = candidates_one_level(be, request, &matched, &err);
        break;
      case SCOPE_SUBTREE:
        candidates = candidates_subtree(be, request, request.filter, &matched, &err, nullptr, true);
        break;
      default:
        reply.send_result(LDAP_PROTOCOL_ERROR, "", "Bad scope");
        return -1;
    }
    if (candidates == nullptr) {
      reply.send_result(err, matched ? matched->c_str() : nullptr, "");
      return -1;
    }
    state = std::make_unique<LdbmResumeState>();
    state->candidates = std::move(candidates);
    state->next_id = idlist_first(state->candidates.get());
  }

  std::string referrals = "Referral:";
  bool have_referrals = false;
  int sent = 0;
  auto time_is_up = [&] { return current_time_refresh() > stop_time && tlimit >= 0; };
  auto end_with = [&](int err) {
    reply.send_search_result(err, nullptr, have_referrals ? referrals.c_str() : nullptr, sent);
    return 0;
  };

  // Sorting, on the first page only: every match is fetched, tested and keyed, then
  // only the ordered ids are kept. Past kSortMaxEntries matches a critical sort ends
  // the search with adminLimitExceeded; a non-critical one goes on unsorted.
  if (paging != nullptr && !paging->sort.empty() && !state->sort_tried) {
    state->sort_tried = true;
    std::vector<int> syntaxes;
    for (const SortKey& k : paging->sort) syntaxes.push_back(attr_type_syntax(k.type));
    std::vector<SortItem> items;
    bool too_many = false;
    const size_t sort_bound =
        paging->sort_max_entries > 0 ? paging->sort_max_entries : kSortMaxEntries;
    for (EntryId id = state->next_id; id != NO_ENTRY_ID;
         id = idlist_next(state->candidates.get(), id)) {
      if (reply.abandoned()) return 0;
      if (time_is_up()) {
        paging->sort_result = LDAP_TIMELIMIT_EXCEEDED;
        return end_with(LDAP_TIMELIMIT_EXCEEDED);
      }
      CachedEntry held(cache, id2entry_fetch(be, id));
      if (!held) continue;
      Entry* e = held.get();
      if (scope == SCOPE_SUBTREE && is_referral_entry(e)) {
        items.push_back(SortItem{e->id, {}});  // sent as a reference in its place
        items.back().keys.resize(paging->sort.size());
        continue;
      }
      if (test_filter(&access, e, request.filter) != 0 || !entry_in_scope(be, e, base, scope)) {
        continue;
      }
      if (items.size() >= sort_bound) {
        too_many = true;
        break;
      }
      items.push_back(sort_item_of(e, paging->sort, syntaxes, access));
    }
    if (too_many) {
      paging->sort_result = LDAP_ADMINLIMIT_EXCEEDED;
      if (paging->sort_critical) return end_with(LDAP_ADMINLIMIT_EXCEEDED);
    } else {
      std::stable_sort(items.begin(), items.end(), [&](const SortItem& a, const SortItem& b) {
        return sort_item_before(a, b, paging->sort, syntaxes);
      });
      state->sorted.reserve(items.size());
      for (const SortItem& item : items) state->sorted.push_back(item.id);
      state->candidates.reset();
      state->is_sorted = true;
      state->next_index = 0;
      paging->total_estimate = static_cast<int>(items.size());
    }
  }

  // Paged: a page holds page_size entries at most, and no more than the database's size
  // limit; the whole search no more than total_limit. Not paged: the size limit.
  int page_limit = slimit;
  int total_left = -1;
  if (paged) {
    page_limit = slimit >= 0 && slimit < paging->page_size ? slimit : paging->page_size;
    if (paging->total_limit >= 0) total_left = std::max(0, paging->total_limit - paging->returned);
    if (page_limit == 0) total_left = 0;  // a size limit of 0 lets no entry through
  }
  int matched_here = 0;  // entries of this page that matched (sent or refused by access)
  IdWalk walk(state.get());
  for (EntryId id = walk.current(); id != NO_ENTRY_ID; walk.advance(), id = walk.current()) {
    if (reply.abandoned()) return 0;
    if (time_is_up()) return end_with(LDAP_TIMELIMIT_EXCEEDED);
    CachedEntry held(cache, id2entry_fetch(be, id));
    if (!held) continue;
    Entry* e = held.get();

    if (scope == SCOPE_SUBTREE && is_referral_entry(e)) {
      // Only referrals inside the searched subtree are passed on: to a version 3
      // client as a search result reference each, else in the final result's text.
      int rc = 0;
      if (dn_in_subtree(e->dn, base)) {
        if (reply.ldap_version() == 3) {
          rc = reply.send_reference(entry_find_attr(*e, "ref")->values.to_array());
        } else if (collect_referrals(e, &referrals) > 0) {
          have_referrals = true;
        }
      }
      held.release();
      if (rc == -1) return 0;
      continue;
    }

    if (test_filter(&access, e, request.filter) == 0 && entry_in_scope(be, e, base, scope)) {
      if (paged) {
        if (total_left == 0) {
          held.release();
          paging->returned += matched_here;
          return end_with(LDAP_SIZELIMIT_EXCEEDED);
        }
        if (matched_here == page_limit) {
          // The page is full and this match begins the next one.
          held.release();
          paging->returned += matched_here;
          paging->state = std::move(state);
          return end_with(LDAP_SUCCESS);
        }
        if (total_left > 0) --total_left;
      } else if (page_limit >= 0 && matched_here == page_limit) {
        held.release();
        return end_with(LDAP_SIZELIMIT_EXCEEDED);
      }
      ++matched_here;
      int rc = reply.send_entry(be, e, request.attrs, request.attrs_only);
      if (rc == -1) return 0;
      if (rc == 0) sent++;
    }
  }
  if (paging != nullptr) paging->returned += matched_here;
  return end_with(have_referrals ? LDAP_PARTIAL_RESULTS : LDAP_SUCCESS);
}

}  // namespace quarvel
