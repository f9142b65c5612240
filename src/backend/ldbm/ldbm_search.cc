// The search operation of the ldbm database: candidates by scope and filter, then each
// candidate fetched, tested against the filter and the scope and sent, with referral
// collection, the size and time limits and abandon.
#include "backend/ldbm/ldbm_search.h"

#include <memory>
#include <utility>

#include "backend/ldbm/candidates.h"
#include "backend/ldbm/entry_cache.h"
#include "backend/ldbm/entry_store.h"
#include "backend/ldbm/index.h"
#include "backend/ldbm/ldbm.h"
#include "backend/ldbm/ldbm_private.h"
#include "backend/backend.h"
#include "frontend/connection.h"
#include "frontend/operation.h"
#include "frontend/result.h"
#include "model/result_codes.h"
#include "model/attr.h"
#include "model/dn.h"
#include "model/text_case.h"
#include "model/value.h"
#include "platform/startup_state.h"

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

bool operation_abandoned(Operation* op) {
  MutexGuard guard(op->abandon_lock);
  return op->abandoned != 0;
}

// Appends the entry's ref values to the referral text, one line each. Returns how
// many were appended.
size_t collect_referrals(const Entry* e, std::string* text) {
  const Attribute* ref = attr_lookup(e->attrs.get(), "ref");
  if (ref == nullptr) return 0;
  for (const OctetString& v : ref->values) {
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
  if (norm.size() < base.size()) return false;
  size_t start = norm.size() - base.size();
  if (!ascii_caseeq(std::string_view(norm).substr(start), base)) return false;
  if (start == 0) return true;
  char sep = norm[start - 1];
  if (sep != ',' && sep != ';') return false;
  // The separator must not be escaped: an odd run of backslashes escapes it.
  size_t backslashes = 0;
  for (size_t i = start - 1; i > 0 && norm[i - 1] == '\\'; i--) backslashes++;
  return backslashes % 2 == 0;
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
         attr_lookup(e->attrs.get(), "ref") != nullptr;
}

IdListPtr candidates_base(Backend* be, Connection*, Operation*, const std::string& base, Filter*,
                          const std::vector<std::string>*, int, std::optional<std::string>* matched,
                          int* err) {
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

IdListPtr candidates_one_level(Backend* be, Connection* conn, Operation* op,
                               const std::string& base, Filter* filter,
                               const std::vector<std::string>* attrs, int attrs_only,
                               std::optional<std::string>* matched, int* err) {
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
  BorrowedMember borrowed(children.get(), filter);
  // The base entry's reference stays here and goes back on return.
  return candidates_subtree(be, conn, op, base, children.get(), attrs, attrs_only, matched, err,
                            nullptr, false);
}

IdListPtr candidates_subtree(Backend* be, Connection*, Operation*, const std::string& base,
                             Filter* filter, const std::vector<std::string>*, int,
                             std::optional<std::string>* matched, int* err, Entry* base_entry,
                             bool lookup_base) {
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

int ldbm_search(Backend* be, Connection* conn, Operation* op, const std::string& base, int scope,
                int /*deref*/, int size_limit, int time_limit, Filter* filter,
                const std::string& /*filter_text*/, const std::vector<std::string>* attrs,
                int attrs_only) {
  EntryCache* cache = &ldbm_private(be)->entry_cache;
  bool is_root = backend_is_root_dn(be, &op->dn) != 0;
  int tlimit = search_effective_limit(time_limit, be->time_limit, is_root);
  time_t stop_time = op->time + tlimit;  // used only when tlimit >= 0 (-1: no limit)
  int slimit = search_effective_limit(size_limit, be->size_limit, is_root);

  std::optional<std::string> matched;
  int err = LDAP_SUCCESS;
  IdListPtr candidates;
  switch (scope) {
    case SCOPE_BASE:
      candidates = candidates_base(be, conn, op, base, filter, attrs, attrs_only, &matched, &err);
      break;
    case SCOPE_ONE_LEVEL:
      candidates =
          candidates_one_level(be, conn, op, base, filter, attrs, attrs_only, &matched, &err);
      break;
    case SCOPE_SUBTREE:
      candidates = candidates_subtree(be, conn, op, base, filter, attrs, attrs_only, &matched, &err,
                                      nullptr, true);
      break;
    default:
      send_ldap_result(conn, op, LDAP_PROTOCOL_ERROR, "", "Bad scope");
      return -1;
  }
  if (candidates == nullptr) {
    send_ldap_result(conn, op, err, matched ? matched->c_str() : nullptr, "");
    return -1;
  }

  std::string referrals = "Referral:";
  bool have_referrals = false;
  int sent = 0;
  for (EntryId id = idlist_first(candidates.get()); id != NO_ENTRY_ID;
       id = idlist_next(candidates.get(), id)) {
    if (operation_abandoned(op)) return 0;
    if (current_time_refresh() > stop_time && tlimit >= 0) {
      send_search_result(conn, op, LDAP_TIMELIMIT_EXCEEDED, nullptr,
                         have_referrals ? referrals.c_str() : nullptr, sent);
      return 0;
    }
    CachedEntry held(cache, id2entry_fetch(be, id));
    if (!held) continue;
    Entry* e = held.get();

    if (scope == SCOPE_SUBTREE && is_referral_entry(e)) {
      // Only referrals inside the searched subtree are passed on: to a version 3
      // client as a search result reference each, else in the final result's text.
      int rc = 0;
      if (dn_in_subtree(e->dn, base)) {
        if (conn->ldap_version == 3) {
          rc = send_search_reference(conn, op, attr_lookup(e->attrs.get(), "ref")->values);
        } else if (collect_referrals(e, &referrals) > 0) {
          have_referrals = true;
        }
      }
      held.release();
      if (rc == -1) return 0;
      continue;
    }

    if (test_filter(be, conn, op, e, filter) == 0 && entry_in_scope(be, e, base, scope)) {
      if (slimit >= 0 && slimit-- == 0) {
        held.release();
        send_search_result(conn, op, LDAP_SIZELIMIT_EXCEEDED, nullptr,
                           have_referrals ? referrals.c_str() : nullptr, sent);
        return 0;
      }
      int rc = send_search_entry(be, conn, op, e, attrs, attrs_only);
      if (rc == -1) return 0;
      if (rc == 0) sent++;
    }
  }

  if (have_referrals) {
    send_search_result(conn, op, LDAP_PARTIAL_RESULTS, nullptr, referrals.c_str(), sent);
  } else {
    send_search_result(conn, op, LDAP_SUCCESS, nullptr, nullptr, sent);
  }
  return 0;
}

}  // namespace quarvel
