// The pieces shared by the ldbm updates and compare: modification items applied to
// an entry, entry copies, RDN assertions, the update lock, transaction and answer.
#include "backend/ldbm/ldbm_update.h"

#include <deque>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backend/backend.h"
#include "backend/ldbm/dbcache.h"
#include "backend/ldbm/dbenv.h"
#include "backend/ldbm/entry_cache.h"
#include "backend/ldbm/idlist.h"
#include "backend/ldbm/ldbm_private.h"
#include "backend/ldbm/ldbm_txn.h"
#include "backend/replog.h"
#include "model/attr.h"
#include "model/dn.h"
#include "model/text_case.h"
#include "model/value.h"
#include "platform/debug_log.h"

namespace quarvel {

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
void merge_values(AttrIndex* attrs, const Modification& mod) {
  if (has_nonempty_value(mod.values)) attrs->merge(mod.type, *mod.values);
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

// Deleting more values than this from an attribute holding more than this goes
// through their equality keys rather than a walk over the values per value.
constexpr size_t kDirectValues = 8;

// Removes, for each value of remove in order, the first stored value equal to it;
// 16 at the first value not found (those before it stay removed), else 0.
int delete_many_values(Attribute* a, const ValueArray& remove) {
  std::unordered_map<OctetString, std::deque<size_t>> stored;
  for (size_t i = 0; i < a->values.size(); ++i) {
    stored[value_equality_key(a->values[i], a->syntax)].push_back(i);
  }
  std::vector<bool> gone(a->values.size(), false);
  int rc = LDAP_SUCCESS;
  for (const OctetString& v : remove) {
    auto it = stored.find(value_equality_key(v, a->syntax));
    if (it == stored.end() || it->second.empty()) {
      rc = LDAP_NO_SUCH_ATTRIBUTE;
      break;
    }
    gone[it->second.front()] = true;
    it->second.pop_front();
  }
  size_t kept = 0;
  for (size_t i = 0; i < a->values.size(); ++i) {
    if (gone[i]) continue;
    if (kept != i) a->values[kept] = std::move(a->values[i]);
    ++kept;
  }
  a->values.resize(kept);
  return rc;
}

}  // namespace

int apply_add_values(AttrIndex* attrs, const Modification& mod) {
  if (const Attribute* a = attrs->lookup(mod.type); a != nullptr && mod.values) {
    for (const OctetString& v : *mod.values) {
      if (attrs->value_lookup(a, v) == 0) {
        return LDAP_TYPE_OR_VALUE_EXISTS;
      }
    }
  }
  merge_values(attrs, mod);
  return LDAP_SUCCESS;
}

int apply_delete_values(AttrIndex* attrs, const Modification& mod) {
  if (!mod.values || mod.values->empty()) {
    return attrs->remove(mod.type) == 0 ? LDAP_SUCCESS : LDAP_NO_SUCH_ATTRIBUTE;
  }
  Attribute* a = attrs->lookup(mod.type);
  if (a == nullptr) return LDAP_NO_SUCH_ATTRIBUTE;
  int rc = LDAP_SUCCESS;
  if (mod.values->size() > kDirectValues && a->values.size() > kDirectValues) {
    rc = delete_many_values(a, *mod.values);
    attrs->values_changed(a);
    if (a->values.empty()) attrs->remove(mod.type);
    return rc;
  }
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
    attrs->values_changed(a);
  }
  if (a->values.empty()) attrs->remove(mod.type);
  return rc;
}

int apply_replace_values(AttrIndex* attrs, const Modification& mod) {
  attrs->remove(mod.type);
  merge_values(attrs, mod);
  return LDAP_SUCCESS;
}

int apply_add_values(Entry* e, const Modification& mod) {
  AttrIndex attrs(e);
  return apply_add_values(&attrs, mod);
}

int apply_delete_values(Entry* e, const Modification& mod) {
  AttrIndex attrs(e);
  return apply_delete_values(&attrs, mod);
}

int apply_replace_values(Entry* e, const Modification& mod) {
  AttrIndex attrs(e);
  return apply_replace_values(&attrs, mod);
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

void ldbm_send_result(Responder& reply, const UpdateResult& r) {
  UpdateContext* context = reply.update_context();
  const bool logged =
      replog_before_answer(context ? &context->record : nullptr, r.code == LDAP_SUCCESS);
  if (!r.send) return;
  if (!logged) {
    // Made here, but no replica will get it: not acknowledged as done.
    reply.send_result(LDAP_OPERATIONS_ERROR, nullptr,
                      "the change could not be written to the replication log");
    return;
  }
  const char* matched = r.matched ? r.matched->c_str() : nullptr;
  reply.send_result(r.code, matched, r.text);
}

UpdateNames ldbm_add_names(Backend* be, const std::string& ndn) {
  UpdateNames names;
  names.own.push_back(ndn);
  if (std::optional<std::string> parent = dn_parent_of(be->suffixes, ndn)) {
    names.parents.push_back(std::move(*parent));
  }
  return names;
}

namespace {

// An update's names, held from its creation to its end (see UpdateNameTable): only
// updates that share a name wait for each other, never two that merely hash alike.
class NameLocks {
 public:
  NameLocks(LdbmPrivate* li, const UpdateNames& names) : table_(&li->update_names) {
    for (const std::string& dn : names.own) add(dn, true);
    for (const std::string& dn : names.parents) add(dn, false);
    UniqueLock guard(table_->lock);
    bool counted = false;  // this update is counted among the waiters
    while (!all_free()) {
      if (!counted) {
        count_waiting(+1);
        table_->waiting++;
      }
      counted = true;
      table_->released.wait(guard);
    }
    if (counted) {
      count_waiting(-1);
      table_->waiting--;
    }
    for (const auto& [name, exclusive] : held_) {
      UpdateNameTable::Holders& h = table_->names[name];
      if (exclusive) {
        h.exclusive = true;
      } else {
        h.shared++;
      }
    }
  }
  ~NameLocks() {
    {
      MutexGuard guard(table_->lock);
      for (const auto& [name, exclusive] : held_) {
        auto it = table_->names.find(name);
        if (it == table_->names.end()) continue;  // cannot happen: taken above
        UpdateNameTable::Holders& h = it->second;
        if (exclusive) {
          h.exclusive = false;
        } else {
          h.shared--;
        }
        if (h.shared == 0 && !h.exclusive && h.exclusive_waiting == 0) table_->names.erase(it);
      }
    }
    table_->released.notify_all();
  }
  NameLocks(const NameLocks&) = delete;
  NameLocks& operator=(const NameLocks&) = delete;

 private:
  void add(const std::string& dn, bool exclusive) {
    std::string key = dn;
    dn_normalize_upper(key);
    for (auto& [held, held_exclusive] : held_) {
      if (held == key) {
        held_exclusive = held_exclusive || exclusive;
        return;
      }
    }
    held_.emplace_back(std::move(key), exclusive);
  }

  // Whether every name is free for this update: an exclusive one held by no other, a
  // shared one held exclusively by none and awaited exclusively by none (that waiter
  // would otherwise wait for as long as shared holders keep coming).
  bool all_free() REQUIRES(table_->lock) {
    for (const auto& [name, exclusive] : held_) {
      auto it = table_->names.find(name);
      if (it == table_->names.end()) continue;
      const UpdateNameTable::Holders& h = it->second;
      if (h.exclusive) return false;
      if (exclusive ? h.shared > 0 : h.exclusive_waiting > 0) return false;
    }
    return true;
  }

  // Counts (or uncounts) this update as waiting for its exclusive names.
  void count_waiting(int delta) REQUIRES(table_->lock) {
    for (const auto& [name, exclusive] : held_) {
      if (!exclusive) continue;
      UpdateNameTable::Holders& h = table_->names[name];
      h.exclusive_waiting += delta;
      if (h.shared == 0 && !h.exclusive && h.exclusive_waiting == 0) table_->names.erase(name);
    }
  }

  UpdateNameTable* table_;
  std::vector<std::pair<std::string, bool>> held_;  // normal form, exclusive
};

}  // namespace

UpdateResult ldbm_update_locked(Backend* be, Responder& reply, const UpdateNames& names,
                                UpdateResult (*body)(void*, LdbmTxn*), void* arg) {
  LdbmPrivate* li = ldbm_private(be);
  // Nothing is written for an update the database cannot take now.
  const char* refusal = nullptr;
  if (int code = ldbm_update_refusal(be, &refusal); code != LDAP_SUCCESS) {
    return ldbm_result(code, std::nullopt, refusal);
  }
  UpdateContext* context = reply.update_context();
  LdbmTxn txn;
  UpdateResult r;
  {
    SharedGuard running(li->update_lock);
    NameLocks locked(li, names);
    for (int attempt = 1;; attempt++) {
      if (ldbm_txn_begin(be, &txn, attempt) != 0) {
        return ldbm_result(LDAP_OPERATIONS_ERROR, std::nullopt, nullptr);
      }
      txn.record = context != nullptr ? &context->record : nullptr;
      txn.wants_flush = true;
      txn.may_retry = attempt < LDBM_UPDATE_ATTEMPTS;
      txn.all_ids_found.clear();
      r = body(arg, &txn);
      if (txn.active()) {
        // A body that did not commit before making its change visible commits here when
        // it succeeded; anything else is undone as a whole.
        if (r.send && r.code == LDAP_SUCCESS) {
          if (ldbm_txn_commit(&txn) != 0) {
            r = ldbm_result(LDAP_OPERATIONS_ERROR, std::nullopt, nullptr);
          }
        } else {
          ldbm_txn_abort(&txn);
        }
      }
      if (txn.committed || !txn.deadlocked || !txn.may_retry) break;
      debug_log(LOG_TRACE, "ldbm: an update of %s met a deadlock and runs again (%d)\n",
                li->directory.c_str(), attempt);
    }
    if (txn.committed) idlist_learn_all_ids(be, &txn.all_ids_found);
    if (txn.deadlocked && !txn.committed) {
      debug_log(LOG_ANY, "ldbm: an update of %s met a deadlock %d times and is refused\n",
                li->directory.c_str(), LDBM_UPDATE_ATTEMPTS);
      r = ldbm_result(LDAP_OPERATIONS_ERROR, std::nullopt, nullptr);
    }
  }
  // The commit reaches the disk before the answer; the next updates run meanwhile and
  // one flush of the log serves every commit numbered before it began.
  if (txn.committed &&
      li->commit_flush.wait_flushed(txn.flush_seq, [be] { return ldbm_log_flush(be); }) != 0) {
    r = ldbm_result(LDAP_OPERATIONS_ERROR, std::nullopt, nullptr);
  }
  return r;
}

namespace {

struct Installation {
  Backend* be;
  Entry* old;
  std::unique_ptr<Entry> copy;
};

void install(void* arg) {
  auto* i = static_cast<Installation*>(arg);
  ldbm_install_copy(i->be, i->old, std::move(i->copy));
}

}  // namespace

int ldbm_commit_installing(Backend* be, LdbmTxn* txn, Entry* old, std::unique_ptr<Entry> copy) {
  Installation installation{be, old, std::move(copy)};
  if (!txn->active()) {
    // Nothing to commit: each write was made on its own.
    install(&installation);
    return 0;
  }
  txn->on_commit = &install;
  txn->on_commit_arg = &installation;
  const int rc = ldbm_txn_commit(txn);
  txn->on_commit = nullptr;
  return rc;
}

void ldbm_install_copy(Backend* be, Entry* old, std::unique_ptr<Entry> copy) {
  EntryCache* cache = &ldbm_private(be)->entry_cache;
  // id2entry_store offers the copy to the cache itself; that succeeds only when old
  // was no longer cached (its id or DN would be refused), and then the copy holds the
  // reference the store's add gave it.
  if (copy->ref_count == 0) {
    entry_cache_remove(cache, old);
    if (entry_cache_add(cache, copy.get(), CACHE_READY) != 0) {
      // A reader cached the record in between: it was read after the change was
      // written, so the cached copy is current (a copy read before it is refused by
      // the removal count, see entry_cache_offer).
      return;  // copy is destroyed here
    }
  }
  CachedEntry added(cache, copy.release());  // the add's reference, given back here
}

}  // namespace quarvel
