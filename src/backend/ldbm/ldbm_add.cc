// The add operation of the ldbm database: a new entry is checked, given an id, cached
// invisibly while its records are written (id2children, indexes, dn2id, id2entry),
// then made visible.
#include <optional>
#include <string>

#include "backend/ldbm/entry_cache.h"
#include "backend/ldbm/entry_store.h"
#include "backend/ldbm/index.h"
#include "backend/ldbm/ldbm.h"
#include "backend/ldbm/ldbm_private.h"
#include "backend/ldbm/ldbm_update.h"
#include "backend/backend.h"
#include "model/settings.h"
#include "frontend/operation.h"
#include "model/acl.h"
#include "model/dn.h"
#include "model/schema.h"

namespace quarvel {

namespace {

// Checks that the requester may create the entry below its parent. Returns success
// with *parent set (null for an entry without a parent in this database), or the
// result to send (*parent is then given back by the caller when set).
UpdateResult check_parent(Backend* be, Connection* conn, Operation* op, const std::string& ndn,
                          Entry** parent) {
  *parent = nullptr;
  std::optional<std::string> parent_dn = dn_parent_of(be->suffixes, ndn);
  if (!parent_dn) {
    // A suffix entry (or one without a parent) only the root DN may create.
    if (backend_is_root_dn(be, &op->dn)) return UpdateResult{};
    return ldbm_result(LDAP_INSUFFICIENT_ACCESS, "", "");
  }
  std::optional<std::string> matched;
  *parent = dn_lookup_entry(be, *parent_dn, &matched);
  if (*parent == nullptr) return ldbm_result(LDAP_NO_SUCH_OBJECT, std::move(matched), "");
  if (!access_permitted(be, conn, op, *parent, "children", nullptr, ACL_WRITE)) {
    return ldbm_result(LDAP_INSUFFICIENT_ACCESS, "", "");
  }
  return UpdateResult{};
}

UpdateResult failure(int code) { return ldbm_result(code, "", ""); }

UpdateResult add_locked(Backend* be, Connection* conn, Operation* op, Entry* e) {
  EntryCache* cache = &ldbm_private(be)->entry_cache;
  std::string ndn = e->dn;
  dn_normalize(ndn);

  if (CachedEntry(cache, dn_lookup_entry(be, ndn, nullptr))) {
    entry_destroy(e);
    return failure(LDAP_ALREADY_EXISTS);
  }
  if (schema_check && schema_check_entry(e) != 0) {
    entry_destroy(e);
    return failure(LDAP_OBJECT_CLASS_VIOLATION);
  }

  e->id = nextid_allocate(be);
  if (e->id == NO_ENTRY_ID) {
    entry_destroy(e);
    return failure(LDAP_OPERATIONS_ERROR);
  }
  if (entry_cache_add(cache, e, CACHE_CREATING) != 0) {
    nextid_give_back(be, e->id);
    entry_destroy(e);
    return failure(LDAP_ALREADY_EXISTS);
  }
  // The reference the cache's add gave; once removed, its release destroys the entry.
  CachedEntry added(cache, e);

  Entry* parent_found = nullptr;
  UpdateResult r = check_parent(be, conn, op, ndn, &parent_found);
  CachedEntry parent(cache, parent_found);
  // Once a record has been written under the id, the id is not handed out again:
  // its stale children and index entries would otherwise count for another entry.
  bool wrote = false;
  if (r.code == LDAP_SUCCESS) {
    wrote = true;
    if (children_add(be, parent.get(), e) != 0 || index_write_entry(be, e) != 0 ||
        dn2id_store(be, ndn, e->id) != 0) {
      r = failure(LDAP_OPERATIONS_ERROR);
    } else if (id2entry_store(be, e) != 0) {
      dn2id_remove(be, ndn);
      r = failure(LDAP_OPERATIONS_ERROR);
    }
  }

  // Committed before the entry becomes visible: the cache never shows an add undone.
  if (r.code == LDAP_SUCCESS && ldbm_update_commit(be) != 0) r = failure(LDAP_OPERATIONS_ERROR);
  if (r.code == LDAP_SUCCESS) {
    r = ldbm_result(LDAP_SUCCESS, "", "");
    entry_cache_set_state(cache, e, CACHE_READY);
  } else {
    if (!wrote) nextid_give_back(be, e->id);
    entry_cache_remove(cache, e);
  }
  added.release();
  parent.release();
  return r;
}

}  // namespace

// The entry is handed over: on success it belongs to the entry cache (and may be
// evicted and freed as soon as this returns), on failure it is destroyed.
int ldbm_add(Backend* be, Connection* conn, Operation* op, Entry* entry) {
  return ldbm_run_update(be, conn, op, [&] { return add_locked(be, conn, op, entry); });
}

}  // namespace quarvel
