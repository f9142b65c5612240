// Storing a new entry in an ldbm database (see entry_add.h).
#include "backend/ldbm/entry_add.h"

#include "backend/ldbm/entry_cache.h"
#include "backend/ldbm/entry_store.h"
#include "backend/ldbm/index.h"
#include "backend/ldbm/ldbm_private.h"
#include "backend/ldbm/ldbm_txn.h"

namespace quarvel {

NewEntryFaultHook new_entry_fault_hook = nullptr;

namespace {

// What a committed add makes visible.
struct NewEntry {
  EntryCache* cache;
  Entry* e;
};

void set_ready(void* arg) {
  auto* added = static_cast<NewEntry*>(arg);
  entry_cache_set_state(added->cache, added->e, CACHE_READY);
}

// The records of the new entry, in their fixed order: the index keys, the parent's
// children list, dn2id, id2entry. Returns kStored or the step that failed. *lasting is
// set once a write is made that no abort undoes (the thread has no transaction).
//
// Concurrent adds below one parent all write the parent's children list and the last
// page of id2entry (ids are handed out in order), and a page a transaction writes stays
// locked until it ends: those come last, and the entry's text is made before the first
// write, so that another add waits for them only for the last few writes and the
// commit.
NewEntryStep write_records(Backend* be, LdbmTxn* txn, const Entry* parent, Entry* e,
                           const std::string& ndn, bool* lasting) {
  const std::string text = id2entry_text(*e);
  const bool undone_by_abort = txn != nullptr && txn->active();
  auto may_write = [&](NewEntryStep step) {
    if (NewEntryFaultHook hook = new_entry_fault_hook; hook != nullptr && hook(step)) return false;
    if (!undone_by_abort) *lasting = true;
    return true;
  };
  if (!may_write(NewEntryStep::kIndex) || index_write_entry(be, txn, e) != 0) {
    return NewEntryStep::kIndex;
  }
  if (!may_write(NewEntryStep::kChildren) || children_add(be, txn, parent, e, true) != 0) {
    return NewEntryStep::kChildren;
  }
  if (!may_write(NewEntryStep::kDn2id)) return NewEntryStep::kDn2id;
  if (int rc = dn2id_store(be, txn, ndn, e->id); rc != 0) {
    return rc == 1 ? NewEntryStep::kDnTaken : NewEntryStep::kDn2id;
  }
  if (!may_write(NewEntryStep::kId2entry) || id2entry_store(be, txn, e, &text) != 0) {
    dn2id_remove(be, txn, ndn);
    return NewEntryStep::kId2entry;
  }
  return NewEntryStep::kStored;
}

}  // namespace

NewEntryStep store_new_entry(Backend* be, LdbmTxn* txn, std::unique_ptr<Entry> owned,
                             const std::string& ndn, NewEntryParent find_parent) {
  EntryCache* cache = &ldbm_private(be)->entry_cache;
  const EntryId id = owned->id;
  if (entry_cache_add(cache, owned.get(), CACHE_CREATING) != 0) {
    nextid_give_back(be, id);
    return NewEntryStep::kCached;  // the entry is destroyed with owned
  }
  // From here the cache holds the entry; this function holds the one reference the
  // cache's add gave it (once removed from the cache, its release destroys the entry).
  CachedEntry added(cache, owned.release());
  Entry* e = added.get();
  Entry* parent_found = nullptr;
  const bool parent_ok = find_parent(&parent_found);
  CachedEntry parent(cache, parent_found);
  bool lasting = false;
  NewEntryStep step =
      parent_ok ? write_records(be, txn, parent.get(), e, ndn, &lasting) : NewEntryStep::kParent;
  if (step == NewEntryStep::kStored) {
    // Packed before it becomes visible: until then no other thread reads its
    // attributes (look-ups skip an entry being created). The import leaves it as it is.
    if (!ldbm_private(be)->bulk_load) entry_pack(e);
    if (txn != nullptr && txn->active()) {
      // Visible once committed, in the commit's turn: the cache never shows an add
      // undone, nor one before an update committed earlier.
      NewEntry added_entry{cache, e};
      txn->on_commit = &set_ready;
      txn->on_commit_arg = &added_entry;
      if (ldbm_txn_commit(txn) != 0) step = NewEntryStep::kCommit;
      txn->on_commit = nullptr;
    } else {
      entry_cache_set_state(cache, e, CACHE_READY);
    }
  }
  if (step != NewEntryStep::kStored) {
    // An id whose records the abort takes back is free again; one with records that
    // stay is not handed out again, as they would count for the next entry.
    if (!lasting) nextid_give_back(be, id);
    entry_cache_remove(cache, e);
  }
  return step;
}

}  // namespace quarvel
