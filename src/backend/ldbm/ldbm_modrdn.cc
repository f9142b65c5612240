// The modify-RDN (rename) operation of the ldbm database. A leaf entry gets its new DN
// and, as RFC 1777 has it, the values of its new RDN (the old RDN's values go when
// delete-old-RDN is set); a private copy is indexed (new RDN values and the new DN's
// keys), given its new dn2id key, stored, and then replaces the cached entry. With a
// new superior the leaf moves below that entry too, in the same transaction.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "access/acl.h"
#include "backend/backend.h"
#include "backend/ldbm/entry_cache.h"
#include "backend/ldbm/entry_store.h"
#include "backend/ldbm/index.h"
#include "backend/ldbm/ldbm.h"
#include "backend/ldbm/ldbm_private.h"
#include "backend/ldbm/ldbm_txn.h"
#include "backend/ldbm/ldbm_update.h"
#include "model/attr.h"
#include "model/dn.h"
#include "model/schema.h"
#include "model/settings.h"
#include "model/syntax.h"
#include "model/text_case.h"
#include "model/value.h"

namespace quarvel {

namespace {

// The normalised DN the entry of dn has after taking new_rdn: the new RDN and the
// parent (new_superior when the entry moves), joined by ", " for typed names, or for
// the dotted and at-sign forms by the old DN's first "." or "@" (unless the new RDN
// ends with one). Without a parent, the new RDN alone.
std::string renamed_dn(Backend* be, const std::string& dn, const std::string& new_rdn,
                       const std::string* new_superior) {
  std::string out = new_rdn;
  std::optional<std::string> parent = new_superior != nullptr
                                          ? std::optional<std::string>(*new_superior)
                                          : dn_parent_of(be->suffixes, dn);
  if (parent) {
    if (dn_has_type(dn) || new_superior != nullptr) {
      out += ", ";
    } else if (new_rdn.empty() || (new_rdn.back() != '.' && new_rdn.back() != '@')) {
      if (size_t sep = dn.find_first_of(".@"); sep != std::string::npos) out += dn[sep];
    }
    out += *parent;
  }
  dn_normalize(out);
  return out;
}

bool same_assertion(const std::pair<std::string, OctetString>& a,
                    const std::pair<std::string, OctetString>& b) {
  return ascii_caseeq(a.first, b.first) &&
         value_compare(a.second, b.second, attr_type_syntax(a.first),
                       VALUE_CANON_A | VALUE_CANON_B) == 0;
}

// Gives the renamed copy the values of its new RDN that it lacks and, with
// delete_old, takes away the old RDN's values that the new RDN does not repeat.
// Returns the values added, as add items for the index.
std::vector<Modification> apply_rdn_values(Entry* copy, const std::string& old_dn, int delete_old) {
  std::vector<Modification> added;
  const auto new_rdn = rdn_assertions(copy->dn);
  for (const auto& [type, value] : new_rdn) {
    if (value.empty()) continue;
    const Attribute* a = attr_lookup(copy->attrs.get(), type);
    if (a != nullptr &&
        value_lookup(a->values, value, a->syntax, VALUE_CANON_A | VALUE_CANON_B) == 0) {
      continue;
    }
    Modification mod;
    mod.op = MOD_ADD;
    mod.type = type;
    mod.values = ValueArray{value};
    attr_merge(copy, type, *mod.values);
    added.push_back(std::move(mod));
  }
  if (delete_old) {
    for (const auto& old : rdn_assertions(old_dn)) {
      bool kept = false;
      for (const auto& now : new_rdn) kept = kept || same_assertion(old, now);
      if (kept) continue;
      Modification mod;
      mod.op = MOD_DELETE;
      mod.type = old.first;
      mod.values = ValueArray{old.second};
      apply_delete_values(copy, mod);  // a value the entry lacks is no error
    }
  }
  return added;
}

// Writes the index keys of the added values and of the new DN (as the pseudo-attribute
// dn). Returns 0, or -1 when an index file cannot be opened.
int index_renamed(Backend* be, LdbmTxn* txn, const Entry* copy,
                  const std::vector<Modification>& added) {
  std::vector<Modification> keys = added;
  Modification dn;
  dn.op = MOD_ADD;
  dn.type = "dn";
  dn.values = ValueArray{copy->dn};
  dn_normalize_upper(dn.values->front());
  keys.push_back(std::move(dn));
  return index_write_mods(be, txn, keys, copy->id);
}

// For a move: checks that the requester may take the entry from below its parent and
// put it below the new one, which must exist and not be the entry. Success sets
// *new_parent (a reference the caller holds); otherwise the result to send.
UpdateResult check_move(Backend* be, Responder& reply, const std::string& dn, Entry* e,
                        const std::string& new_superior, CachedEntry* new_parent) {
  EntryCache* cache = &ldbm_private(be)->entry_cache;
  std::optional<std::string> matched;
  *new_parent = CachedEntry(cache, dn_lookup_entry(be, new_superior, &matched));
  if (!*new_parent) return ldbm_result(LDAP_NO_SUCH_OBJECT, std::move(matched), "");
  if (new_parent->get()->id == e->id) {
    return ldbm_result(LDAP_UNWILLING_TO_PERFORM, "", "an entry cannot move below itself");
  }
  const Requester& who = reply.requester();
  if (!access_permitted(be, who, new_parent->get(), "children", nullptr, ACL_WRITE)) {
    return ldbm_result(LDAP_INSUFFICIENT_ACCESS, "", "");
  }
  if (std::optional<std::string> old_parent_dn = dn_parent_of(be->suffixes, dn)) {
    CachedEntry old_parent(cache, dn_lookup_entry(be, *old_parent_dn, nullptr));
    if (old_parent &&
        !access_permitted(be, who, old_parent.get(), "children", nullptr, ACL_WRITE)) {
      return ldbm_result(LDAP_INSUFFICIENT_ACCESS, "", "");
    }
  } else if (!backend_is_root_dn(be, who.dn)) {
    // An entry without a parent here (a suffix entry) only the root DN may move.
    return ldbm_result(LDAP_INSUFFICIENT_ACCESS, "", "");
  }
  return UpdateResult{};
}

UpdateResult rename_entry(Backend* be, Responder& reply, LdbmTxn* txn, const std::string& dn,
                          Entry* e, const std::string& new_dn, int delete_old,
                          const std::string* new_superior) {
  // The stored DNs of children name their parent, so only a leaf may be renamed.
  if (children_exist(be, e)) return ldbm_result(LDAP_NOT_ALLOWED_ON_NONLEAF, "", "");
  if (!access_permitted(be, reply.requester(), e, "entry", nullptr, ACL_WRITE)) {
    return ldbm_result(LDAP_INSUFFICIENT_ACCESS, "", "");
  }
  CachedEntry new_parent;
  if (new_superior != nullptr) {
    UpdateResult checked = check_move(be, reply, dn, e, *new_superior, &new_parent);
    if (checked.code != LDAP_SUCCESS) return checked;
  }
  if (CachedEntry(&ldbm_private(be)->entry_cache, dn_lookup_entry(be, new_dn, nullptr))) {
    return ldbm_result(LDAP_ALREADY_EXISTS, std::nullopt, nullptr);
  }
  if (reply.abandoned()) return ldbm_no_result();

  std::unique_ptr<Entry> copy = entry_dup(*e);
  copy->dn = new_dn;
  std::vector<Modification> added = apply_rdn_values(copy.get(), dn, delete_old);
  if (schema_check && schema_check_entry(copy.get()) != 0) {
    return ldbm_result(LDAP_OBJECT_CLASS_VIOLATION, std::nullopt, nullptr);
  }

  const UpdateResult failed = ldbm_result(LDAP_OPERATIONS_ERROR, std::nullopt, nullptr);
  // The files in the order every update writes them (the index files, id2children,
  // dn2id, id2entry), so that a rename and an add below the same parent do not meet in
  // a deadlock. A moved entry joins the children of its new parent; the old parent's
  // list keeps its id, which no longer counts there (children_exist).
  if (index_renamed(be, txn, copy.get(), added) != 0) return failed;
  if (new_parent && children_add(be, txn, new_parent.get(), copy.get()) != 0) return failed;
  if (dn2id_store(be, txn, new_dn, e->id) != 0) return failed;
  if (dn2id_remove(be, txn, dn) != 0) {
    dn2id_remove(be, txn, new_dn);
    return failed;
  }
  if (id2entry_store(be, txn, copy.get()) != 0) {
    // Back to the old name: the stored record and the cached entry still carry it.
    dn2id_remove(be, txn, new_dn);
    dn2id_store(be, txn, dn, e->id);
    return ldbm_result(LDAP_OPERATIONS_ERROR, "", "");
  }
  if (ldbm_commit_installing(be, txn, e, std::move(copy)) != 0) return failed;
  return ldbm_result(LDAP_SUCCESS, std::nullopt, nullptr);
}

UpdateResult modrdn_locked(Backend* be, Responder& reply, LdbmTxn* txn, const std::string& dn,
                           const std::string& new_dn, int delete_old,
                           const std::string* new_superior) {
  std::optional<std::string> matched;
  CachedEntry e(&ldbm_private(be)->entry_cache, dn_lookup_entry(be, dn, &matched));
  if (!e) return ldbm_result(LDAP_NO_SUCH_OBJECT, std::move(matched), "");
  return rename_entry(be, reply, txn, dn, e.get(), new_dn, delete_old, new_superior);
}

}  // namespace

int ldbm_modrdn(Backend* be, Responder& reply, const std::string& dn, const std::string& new_rdn,
                int delete_old_rdn, const std::string* new_superior) {
  // The entry and its new name change; a new parent gains a child.
  const std::string new_dn = renamed_dn(be, dn, new_rdn, new_superior);
  UpdateNames names{{dn, new_dn}, {}};
  if (new_superior != nullptr) names.parents.push_back(*new_superior);
  return ldbm_run_update(be, reply, names, [&](LdbmTxn* txn) {
    return modrdn_locked(be, reply, txn, dn, new_dn, delete_old_rdn, new_superior);
  });
}

}  // namespace quarvel
