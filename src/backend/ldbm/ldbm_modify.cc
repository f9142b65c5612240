// The modify operation of the ldbm database: the modification items are applied in
// order to a private copy of the entry, which is checked, indexed and stored, and
// only then replaces the cached entry.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "access/acl.h"
#include "backend/ldbm/entry_cache.h"
#include "backend/ldbm/entry_store.h"
#include "backend/ldbm/index.h"
#include "backend/ldbm/ldbm.h"
#include "backend/ldbm/ldbm_private.h"
#include "backend/ldbm/ldbm_txn.h"
#include "backend/ldbm/ldbm_update.h"
#include "model/schema.h"
#include "model/settings.h"

namespace quarvel {

namespace {

// Applies the items in order; the first non-zero result code ends the work.
int apply_modifications(Entry* e, const std::vector<Modification>& mods) {
  AttrIndex attrs(e);
  for (const Modification& mod : mods) {
    int rc = LDAP_SUCCESS;
    switch (mod.op & ~0x80) {
      case MOD_ADD:
        rc = apply_add_values(&attrs, mod);
        break;
      case MOD_DELETE:
        rc = apply_delete_values(&attrs, mod);
        break;
      case MOD_REPLACE:
        rc = apply_replace_values(&attrs, mod);
        break;
      default:
        break;
    }
    if (rc != LDAP_SUCCESS) return rc;
  }
  return LDAP_SUCCESS;
}

// Works on a copy: the cached entry, which readers share, never changes.
UpdateResult modify_changed(Backend* be, Responder& reply, LdbmTxn* txn, Entry* e,
                            const std::vector<Modification>& mods) {
  if (int rc = acl_check_modifications(be, reply.requester(), e, mods); rc != 0) {
    return ldbm_result(rc, std::nullopt, nullptr);
  }
  std::unique_ptr<Entry> copy = entry_dup(*e);
  if (int rc = apply_modifications(copy.get(), mods); rc != LDAP_SUCCESS) {
    return ldbm_result(rc, std::nullopt, nullptr);
  }
  if (reply.abandoned()) return ldbm_no_result();
  if (schema_check && schema_check_entry(copy.get()) != 0) {
    return ldbm_result(LDAP_OBJECT_CLASS_VIOLATION, std::nullopt, nullptr);
  }
  if (index_write_mods(be, txn, mods, e->id) != 0) {
    return ldbm_result(LDAP_OPERATIONS_ERROR, std::nullopt, nullptr);
  }
  if (reply.abandoned()) return ldbm_no_result();
  if (id2entry_store(be, txn, copy.get()) != 0 ||
      ldbm_commit_installing(be, txn, e, std::move(copy)) != 0) {
    return ldbm_result(LDAP_OPERATIONS_ERROR, std::nullopt, nullptr);
  }
  return ldbm_result(LDAP_SUCCESS, std::nullopt, nullptr);
}

UpdateResult modify_locked(Backend* be, Responder& reply, LdbmTxn* txn, const std::string& dn,
                           const std::vector<Modification>& mods) {
  std::optional<std::string> matched;
  CachedEntry e(&ldbm_private(be)->entry_cache, dn_lookup_entry(be, dn, &matched));
  if (!e) return ldbm_result(LDAP_NO_SUCH_OBJECT, std::move(matched), nullptr);
  return modify_changed(be, reply, txn, e.get(), mods);
}

}  // namespace

int ldbm_modify(Backend* be, Responder& reply, const std::string& dn,
                std::vector<Modification>& mods) {
  return ldbm_run_update(be, reply, UpdateNames{{dn}, {}},
                         [&](LdbmTxn* txn) { return modify_locked(be, reply, txn, dn, mods); });
}

}  // namespace quarvel
