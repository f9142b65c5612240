// The pieces shared by the ldbm updates and compare: modification items applied to
// an entry, entry copies, RDN assertions, the update lock, transaction and answer.
#include "backend/ldbm/ldbm_update.h"

#include "backend/ldbm/dbcache.h"
#include "backend/ldbm/dbenv.h"
#include "backend/ldbm/entry_cache.h"
#include "backend/ldbm/ldbm_private.h"
#include "frontend/operation.h"
#include "frontend/result.h"
#include "model/attr.h"
#include "model/dn.h"
#include "model/text_case.h"
#include "model/value.h"
#include "service/debug_log.h"

namespace quarvel {

LdbmResultHook ldbm_result_hook = nullptr;

namespace {

constexpr int kCanonBoth = VALUE_CANON_A | VALUE_CANON_B;

bool has_nonempty_value(const std::optional<ValueArray>& values) {
  if (!values) return false;
  for (const OctetString& v : *values) {
    if (!v.empty()) return true;
  }
  return false;
}

// Merges the item's values into the entry, unless it has no value to add (a merge
// would leave an attribute without values).
void merge_values(Entry* e, const Modification& mod) {
  if (has_nonempty_value(mod.values)) attr_merge(e, mod.type, *mod.values);
}

// The end of one RDN value starting at *pos (quoted or not); the value's bytes,
// unescaped, go to *out. Leaves *pos at the separator after it or at the end.
void read_rdn_value(const std::string& dn, size_t* pos, OctetString* out) {
  size_t i = *pos;
  while (i < dn.size() && ascii_isspace(dn[i])) ++i;
  if (i < dn.size() && dn[i] == '"') {
    for (++i; i < dn.size() && dn[i] != '"'; ++i) {
      if (dn[i] == '\\' && i + 1 < dn.size()) ++i;
      out->push_back(dn[i]);
    }
    while (i < dn.size() && dn[i] != ',' && dn[i] != ';' && dn[i] != '+') ++i;
  } else {
    size_t kept = 0;  // length without trailing unescaped white space
    for (; i < dn.size() && dn[i] != ',' && dn[i] != ';' && dn[i] != '+'; ++i) {
      if (dn[i] == '\\' && i + 1 < dn.size()) {
        out->push_back(dn[++i]);
        kept = out->size();
        continue;
      }
      out->push_back(dn[i]);
      if (!ascii_isspace(dn[i])) kept = out->size();
    }
    out->resize(kept);
  }
  *pos = i;
}

}  // namespace

int apply_add_values(Entry* e, const Modification& mod) {
  if (const Attribute* a = attr_lookup(e->attrs.get(), mod.type); a != nullptr && mod.values) {
    for (const OctetString& v : *mod.values) {
      if (value_lookup(a->values, v, a->syntax, kCanonBoth) == 0) {
        return LDAP_TYPE_OR_VALUE_EXISTS;
      }
    }
  }
  merge_values(e, mod);
  return LDAP_SUCCESS;
}

int apply_delete_values(Entry* e, const Modification& mod) {
  if (!mod.values || mod.values->empty()) {
    return attr_remove(&e->attrs, mod.type) == 0 ? LDAP_SUCCESS : LDAP_NO_SUCH_ATTRIBUTE;
  }
  Attribute* a = attr_lookup(e->attrs.get(), mod.type);
  if (a == nullptr) return LDAP_NO_SUCH_ATTRIBUTE;
  int rc = LDAP_SUCCESS;
  for (const OctetString& v : *mod.values) {
    auto found = a->values.begin();
    while (found != a->values.end() && value_compare(*found, v, a->syntax, kCanonBoth) != 0) {
      ++found;
    }
    if (found == a->values.end()) {
      rc = LDAP_NO_SUCH_ATTRIBUTE;
      break;
    }
    a->values.erase(found);
  }
  if (a->values.empty()) attr_remove(&e->attrs, mod.type);
  return rc;
}

int apply_replace_values(Entry* e, const Modification& mod) {
  attr_remove(&e->attrs, mod.type);
  merge_values(e, mod);
  return LDAP_SUCCESS;
}

std::unique_ptr<Entry> entry_dup(const Entry& e) {
  auto copy = std::make_unique<Entry>();
  copy->dn = e.dn;
  copy->id = e.id;
  std::unique_ptr<Attribute>* link = &copy->attrs;
  for (const Attribute* a = e.attrs.get(); a != nullptr; a = a->next.get()) {
    *link = std::make_unique<Attribute>();
    (*link)->type = a->type;
    (*link)->values = a->values;
    (*link)->syntax = a->syntax;
    link = &(*link)->next;
  }
  return copy;
}

std::vector<std::pair<std::string, OctetString>> rdn_assertions(const std::string& dn) {
  std::vector<std::pair<std::string, OctetString>> out;
  if (!dn_has_type(dn)) return out;
  size_t pos = 0;
  while (pos < dn.size()) {
    size_t eq = pos;
    while (eq < dn.size() && dn[eq] != '=' && dn[eq] != ',' && dn[eq] != ';' && dn[eq] != '+') {
      ++eq;
    }
    if (eq >= dn.size() || dn[eq] != '=') break;  // an assertion without "="
    std::string type = dn.substr(pos, eq - pos);
    while (!type.empty() && ascii_isspace(type.back())) type.pop_back();
    size_t start = type.find_first_not_of(" \t\n\r");
    type.erase(0, start == std::string::npos ? type.size() : start);
    pos = eq + 1;
    OctetString value;
    read_rdn_value(dn, &pos, &value);
    if (!type.empty()) out.emplace_back(attr_type_canonicalize(type), std::move(value));
    if (pos >= dn.size() || dn[pos] != '+') break;  // "," or ";" ends the first RDN
    ++pos;
  }
  return out;
}

void ldbm_send_result(Connection* conn, Operation* op, const UpdateResult& r) {
  if (!r.send) return;
  const char* matched = r.matched ? r.matched->c_str() : nullptr;
  if (ldbm_result_hook != nullptr) {
    ldbm_result_hook(op, r.code, matched, r.text);
    return;
  }
  send_ldap_result(conn, op, r.code, matched, r.text);
}

UpdateResult ldbm_update_locked(Backend* be, UpdateResult (*body)(void*), void* arg) {
  LdbmPrivate* li = ldbm_private(be);
  UpdateResult r;
  bool committed = false;
  std::uint64_t seq = 0;
  {
    // Begun before the lock: nothing of it needs serialising.
    if (ldbm_txn_begin(be) != 0) return ldbm_result(LDAP_OPERATIONS_ERROR, std::nullopt, nullptr);
    MutexGuard guard(li->update_lock);
    r = body(arg);
    if (ldbm_txn_active()) {
      // A body that did not commit before making its change visible commits here when
      // it succeeded; anything else is undone as a whole.
      if (r.send && r.code == LDAP_SUCCESS) {
        committed = ldbm_update_commit(be) == 0;
        if (!committed) r = ldbm_result(LDAP_OPERATIONS_ERROR, std::nullopt, nullptr);
      } else {
        ldbm_txn_abort(be);
      }
    } else {
      committed = r.send && r.code == LDAP_SUCCESS;
    }
    if (committed) seq = li->commit_flush.note_change();
  }
  // The commit reaches the disk before the answer; the next updates run meanwhile and
  // one flush of the log serves every commit numbered before it began.
  if (committed && li->commit_flush.wait_flushed(seq, [be] { return ldbm_log_flush(be); }) != 0) {
    r = ldbm_result(LDAP_OPERATIONS_ERROR, std::nullopt, nullptr);
  }
  return r;
}

int ldbm_update_commit(Backend* be) { return ldbm_txn_commit(be); }

bool ldbm_op_abandoned(Operation* op) {
  if (op == nullptr) return false;
  MutexGuard guard(op->abandon_lock);
  return op->abandoned != 0;
}

void ldbm_install_copy(Backend* be, Entry* old, std::unique_ptr<Entry> copy) {
  EntryCache* cache = &ldbm_private(be)->entry_cache;
  MutexGuard guard(cache->lock);
  // id2entry_store offers the copy to the cache itself; that succeeds only when old
  // was no longer cached (its id or DN would be refused), and then the copy holds the
  // reference the store's add gave it.
  if (copy->ref_count == 0) {
    entry_cache_remove(cache, old);
    if (entry_cache_add(cache, copy.get(), CACHE_READY) != 0) {
      // Cannot happen while updates are serialised; the next reader loads the record.
      return;  // copy is destroyed here
    }
  }
  entry_cache_release(cache, copy.release());
}

}  // namespace quarvel
