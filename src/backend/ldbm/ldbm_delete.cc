// The delete operation of the ldbm database: a leaf entry loses its dn2id key and its
// id2entry record (its id stays in its parent's children list and in the indexes).
#include <optional>
#include <string>

#include "access/acl.h"
#include "backend/ldbm/entry_cache.h"
#include "backend/ldbm/entry_store.h"
#include "backend/ldbm/ldbm.h"
#include "backend/ldbm/ldbm_private.h"
#include "backend/ldbm/ldbm_txn.h"
#include "backend/ldbm/ldbm_update.h"

namespace quarvel {

namespace {

UpdateResult delete_locked(Backend* be, Responder& reply, LdbmTxn* txn, const std::string& dn) {
  std::optional<std::string> matched;
  // Once removed from the cache, the entry is destroyed when this reference goes.
  CachedEntry e(&ldbm_private(be)->entry_cache, dn_lookup_entry(be, dn, &matched));
  if (!e) return ldbm_result(LDAP_NO_SUCH_OBJECT, std::move(matched), "");

  UpdateResult r = ldbm_result(LDAP_SUCCESS, "", "");
  if (children_exist(be, e.get())) {
    r.code = LDAP_NOT_ALLOWED_ON_NONLEAF;
  } else if (!access_permitted(be, reply.requester(), e.get(), "entry", nullptr, ACL_WRITE)) {
    r.code = LDAP_INSUFFICIENT_ACCESS;
  } else if (dn2id_remove(be, txn, e->dn) != 0) {
    r.code = LDAP_OPERATIONS_ERROR;
  } else if (id2entry_remove(be, txn, e.get()) != 0) {
    // Keep the entry reachable by its DN while its record stays; the cache reloads it.
    dn2id_store(be, txn, e->dn, e->id);
    r.code = LDAP_OPERATIONS_ERROR;
  }
  return r;
}

}  // namespace

int ldbm_delete(Backend* be, Responder& reply, const std::string& dn) {
  return ldbm_run_update(be, reply, UpdateNames{{dn}, {}},
                         [&](LdbmTxn* txn) { return delete_locked(be, reply, txn, dn); });
}

}  // namespace quarvel
