// Storing a new entry in an ldbm database: the one way both the add operation and the
// import tool put an entry into the files and the entry cache.
//
// The steps, in order: the entry goes into the cache invisibly (CACHE_CREATING) under
// the id it carries; the caller's parent check runs; the parent's id2children list, the
// index keys, dn2id and id2entry are written in the caller's transaction (ldbm_txn.h),
// which is committed; only then the entry becomes visible (CACHE_READY).
// A failure at any step takes the entry out of the cache and destroys it; the caller
// aborts its transaction, which undoes every write of the failed store.
#pragma once

#include <memory>
#include <string>
#include <type_traits>

#include "model/entry.h"

namespace quarvel {

struct Backend;
struct LdbmTxn;

// Where storing a new entry stopped.
enum class NewEntryStep {
  kStored,    // done: the entry is visible
  kCached,    // an entry with the same DN (ignoring case) or id is cached
  kParent,    // the caller's parent check refused
  kIndex,     // an index could not be written
  kChildren,  // the parent's id2children list could not be written
  kDnTaken,   // dn2id already holds the DN
  kDn2id,     // dn2id could not be written
  kId2entry,  // id2entry could not be written (its dn2id key is removed again)
  kCommit,    // the transaction could not be committed (it is aborted)
  kBegin,     // (ldbm_test_store_new_entry only) no transaction could be begun
};

// Finds the parent of the entry being stored, after the entry is cached and before
// anything is written: sets *parent to the parent entry with one cache reference
// (given back by store_new_entry), or leaves it null for an entry without a parent in
// this database; returns false to refuse the entry.
class NewEntryParent {
 public:
  // Refers to find, which must outlive the call it is passed to.
  template <typename F, typename = std::enable_if_t<std::is_invocable_r_v<bool, F&, Entry**>>>
  NewEntryParent(F& find)
      : fn_([](void* f, Entry** parent) { return (*static_cast<F*>(f))(parent); }), arg_(&find) {}
  bool operator()(Entry** parent) const { return fn_(arg_, parent); }

 private:
  bool (*fn_)(void*, Entry**);
  void* arg_;
};

// Stores the entry under the id it carries (e->id, already allocated), normalised DN
// ndn, in txn (an active transaction, or null: every write on its own). On kStored the entry
// belongs to the entry cache and may be evicted as soon as this returns. On any other result it has
// been destroyed; its id is given back (nextid_give_back: reused when it is the last one handed
// out) unless something was written under it that stays: every write inside the caller's
// transaction is undone by the caller's abort, so only writes made without a transaction count.
NewEntryStep store_new_entry(Backend* be, LdbmTxn* txn, std::unique_ptr<Entry> e,
                             const std::string& ndn, NewEntryParent find_parent);

// Test seam: when set, asked before each write step (kIndex, kChildren, kDn2id,
// kId2entry); true makes that step fail without writing, as a failed write would.
using NewEntryFaultHook = bool (*)(NewEntryStep step);
extern NewEntryFaultHook new_entry_fault_hook;

}  // namespace quarvel
