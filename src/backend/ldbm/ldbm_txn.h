// The transaction of one ldbm update (or of one imported entry): an object its owner
// makes and passes to every write it makes, in place of any per-thread state, so that
// the update may run on whichever thread serves it and beside other updates.
//
// Use: ldbm_txn_begin; the writes of the entry store, the indexes and the ID lists,
// each given the LdbmTxn; then ldbm_txn_commit or ldbm_txn_abort. Files the
// transaction writes stay open (pinned in the open-file cache) until it ends. The
// commit is not flushed: ldbm_log_flush (dbenv.h) makes it durable, and one flush
// serves every commit made before it.
//
// A call refused to break a deadlock with another update (Berkeley DB's page locks)
// marks the transaction deadlocked: its commit then fails and aborts it, and the
// update may run its body again in a new transaction (see ldbm_update.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "backend/ldbm/dbcache.h"
#include "backend/ldbm/dbfile.h"
#include "model/entry_id.h"
#include "platform/thread.h"

namespace quarvel {

struct Backend;
struct LdbmPrivate;
struct ReplogPending;

struct LdbmTxn : DbTxn {
  // An update writes the record of one entry, the import one per transaction; more
  // than kMaxEntries are not noted.
  static constexpr int kMaxEntries = 16;

  Backend* be = nullptr;
  // The update's replication record (replog.h), or null: written into the database's
  // outbox inside this transaction right before the commit (outbox.h), and its turn in
  // the log taken when the commit succeeds, so that records follow the order of the
  // commits.
  ReplogPending* record = nullptr;
  DbCacheSlot* pinned[DB_CACHE_SLOTS] = {};
  int pinned_count = 0;
  EntryId entries[kMaxEntries] = {};
  int entry_count = 0;
  // Set by ldbm_run_update (ldbm_update.h) while the body may run once more after a
  // deadlock.
  bool may_retry = false;
  // Set by an update that waits for its commit to reach the disk: the commit is then
  // numbered for the database's log flush (commit_flush), and must be waited for.
  bool wants_flush = false;
  // Set by a successful commit, with the number the log flush knows it by (GroupFlush)
  // when it wants one.
  bool committed = false;
  std::uint64_t flush_seq = 0;
  // Called by a successful commit under the database's publish lock, right after the
  // commit and its turn in the replication log (then cleared): the body's change becomes
  // visible in the entry cache there, so that the cache shows the updates in the order of
  // their commits and records, never a later one without an earlier one. It takes no
  // lock but the entry cache's own.
  void (*on_commit)(void* arg) = nullptr;
  void* on_commit_arg = nullptr;
  // ID-list keys the body found to stand for every entry (see idlist_add_in_txn): the
  // database learns them once the commit has succeeded.
  std::vector<std::string> all_ids_found;

  bool active() const { return handle != nullptr; }
};

// Begins txn (which must not be active) in be's environment, opening it when needed.
// A run of an update after a deadlock passes its attempt (2, 3, ...): the library then
// refuses another transaction before this one when it breaks a deadlock, so that a body
// run again is not chosen over and over. Returns 0, or -1 (logged).
int ldbm_txn_begin(Backend* be, LdbmTxn* txn, int attempt = 1);
// Commits without waiting for the disk, the record (when the database has an outbox)
// written into the outbox first, in the transaction; on success takes the record's turn and, when
// the txn wants a flush, numbers the commit for it (txn->committed, txn->flush_seq). Returns 0, or
// -1 (logged with the library's text, except for a deadlock, which the update retries) when the
// commit failed or a call of the transaction failed: it is then aborted. An inactive txn commits
// nothing and returns 0.
int ldbm_txn_commit(LdbmTxn* txn);
// Aborts; entries the transaction stored or removed leave the entry cache. Nothing for
// an inactive txn.
void ldbm_txn_abort(LdbmTxn* txn);
// Notes that the transaction wrote the record of an entry id (its cached entry is
// dropped when the transaction aborts). Nothing for a null or inactive txn.
void ldbm_txn_note_entry(LdbmTxn* txn, EntryId id);
// Keeps the slot open until the transaction ends (one reference per transaction).
// Nothing for a null or inactive txn. REQUIRES: db_slots_lock held.
void ldbm_txn_pin(LdbmTxn* txn, DbCacheSlot* slot);
// Number of slots the transaction keeps open (0 for null).
int ldbm_txn_pinned_count(const LdbmTxn* txn);

// A read-only transaction for a few reads that must see one state (the header and the
// blocks of an ID list).
class LdbmReadTxn {
 public:
  explicit LdbmReadTxn(LdbmPrivate* li);
  ~LdbmReadTxn();
  LdbmReadTxn(const LdbmReadTxn&) = delete;
  LdbmReadTxn& operator=(const LdbmReadTxn&) = delete;
  // What the reads inside pass to the file calls (null when none could be begun).
  DbTxn* get() { return txn_.handle != nullptr ? &txn_ : nullptr; }
  // True when a read inside was refused to break a deadlock: read again.
  bool retry() const { return txn_.deadlocked; }

 private:
  DbTxn txn_;
};

}  // namespace quarvel
