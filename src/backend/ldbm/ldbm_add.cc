// The add operation of the ldbm database: a new entry is checked and given an id, then
// stored the way every new entry is (entry_add.h): cached invisibly while its records
// are written (id2children, indexes, dn2id, id2entry), then made visible.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "access/acl.h"
#include "backend/backend.h"
#include "backend/ldbm/entry_add.h"
#include "backend/ldbm/entry_cache.h"
#include "backend/ldbm/entry_store.h"
#include "backend/ldbm/ldbm.h"
#include "backend/ldbm/ldbm_private.h"
#include "backend/ldbm/ldbm_txn.h"
#include "backend/ldbm/ldbm_update.h"
#include "model/dn.h"
#include "model/schema.h"
#include "model/settings.h"

namespace quarvel {

namespace {

// Checks that the requester may create the entry below its parent. Returns success
// with *parent set (null for an entry without a parent in this database), or the
// result to send (a parent found is given back by store_new_entry either way).
UpdateResult check_parent(Backend* be, Responder& reply, const std::string& ndn, Entry** parent) {
  *parent = nullptr;
  std::optional<std::string> parent_dn = dn_parent_of(be->suffixes, ndn);
  if (!parent_dn) {
    // A suffix entry (or one without a parent) only the root DN may create.
    if (backend_is_root_dn(be, reply.requester().dn)) return UpdateResult{};
    return ldbm_result(LDAP_INSUFFICIENT_ACCESS, "", "");
  }
  std::optional<std::string> matched;
  *parent = dn_lookup_entry(be, *parent_dn, &matched);
  if (*parent == nullptr) return ldbm_result(LDAP_NO_SUCH_OBJECT, std::move(matched), "");
  if (!access_permitted(be, reply.requester(), *parent, "children", nullptr, ACL_WRITE)) {
    return ldbm_result(LDAP_INSUFFICIENT_ACCESS, "", "");
  }
  return UpdateResult{};
}

UpdateResult failure(int code) { return ldbm_result(code, "", ""); }

UpdateResult add_locked(Backend* be, Responder& reply, LdbmTxn* txn, const std::string& ndn,
                        std::unique_ptr<Entry> e) {
  if (CachedEntry(&ldbm_private(be)->entry_cache, dn_lookup_entry(be, ndn, nullptr))) {
    return failure(LDAP_ALREADY_EXISTS);
  }
  if (schema_check && schema_check_entry(e.get()) != 0) return failure(LDAP_OBJECT_CLASS_VIOLATION);

  e->id = nextid_allocate(be);
  if (e->id == NO_ENTRY_ID) return failure(LDAP_OPERATIONS_ERROR);

  UpdateResult r;
  auto find_parent = [&](Entry** parent) {
    r = check_parent(be, reply, ndn, parent);
    return r.code == LDAP_SUCCESS;
  };
  switch (store_new_entry(be, txn, std::move(e), ndn, find_parent)) {
    case NewEntryStep::kStored:
      return ldbm_result(LDAP_SUCCESS, "", "");
    case NewEntryStep::kCached:
      return failure(LDAP_ALREADY_EXISTS);
    case NewEntryStep::kParent:
      return r;
    default:
      return failure(LDAP_OPERATIONS_ERROR);
  }
}

}  // namespace

// The entry is handed over: on success it belongs to the entry cache (and may be
// evicted and freed as soon as this returns), on failure it is destroyed.
int ldbm_add(Backend* be, Responder& reply, std::unique_ptr<Entry> entry) {
  std::string ndn = entry->dn;
  dn_normalize(ndn);
  return ldbm_run_update(be, reply, ldbm_add_names(be, ndn), [&](LdbmTxn* txn) {
    // A run that may be followed by another (after a deadlock) stores a copy: the
    // store destroys what it is given when it fails.
    return add_locked(be, reply, txn, ndn, txn->may_retry ? entry_dup(*entry) : std::move(entry));
  });
}

}  // namespace quarvel
