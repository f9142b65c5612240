// The replication outbox of one ldbm database folder: the record of each committed
// change (the text the replication log will hold, replog.h) is written inside the
// change's own transaction into a small B-tree file of the folder's environment, so
// that the commit and its record reach the disk in the same log flush, or neither does.
//
// Keys are numbers handed out right before each commit under the lock that orders the
// commits (LdbmPrivate::publish_lock), so key order is commit order. After the log
// flush the record is appended to the replication log file and synced as before, in
// the same order; the outbox then lets it go (appended), in a transaction that waits
// for no flush of its own: a later flush, or the close, carries the removal. Removals
// are made in key order, each of every key up to its own, so what a crash leaves in the
// file is always the records from some key on, in order; those of them already in the
// log are the first few, and the log's end tells which (replog_recover).
//
// When the database opens, records left by a run that stopped are put into the log
// (ldbm_outbox_recover) before anything else is written. A database without a
// replication log writes nothing here.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/update_context.h"
#include "platform/thread.h"

namespace quarvel {

struct Backend;
struct DbFile;
struct DbTxn;

// The outbox's file in the folder (with DB_FILE_SUFFIX); "_" keeps it apart from the
// index files, which are named by attribute types.
inline constexpr const char* LDBM_OUTBOX_FILE = "replog_outbox";

class LdbmOutbox final : public ReplogOutbox {
 public:
  LdbmOutbox() = default;
  ~LdbmOutbox() { close(); }
  LdbmOutbox(const LdbmOutbox&) = delete;
  LdbmOutbox& operator=(const LdbmOutbox&) = delete;

  // Opens the file in the environment env (a DB_ENV*), creating it with the mode bits
  // when it is missing. Returns 0, or -1 with the library's text in *error.
  int open(void* env, int mode, std::string* error);
  // Closes the file (nothing when it is not open).
  void close();
  bool is_open() const { return file_ != nullptr; }

  // Writes text in txn under the next key (*key). Called right before the commit,
  // under the lock that orders the commits. Returns 0, or -1 when the write failed
  // (txn notes why: a deadlock, a full disk).
  int put(DbTxn* txn, std::string_view text, std::uint64_t* key);
  // The commit that wrote key succeeded (under the same lock, right after it).
  void committed(std::uint64_t key);
  // Removes key and every smaller key still held (ReplogOutbox). A removal that fails
  // is logged, and tried again with the next one.
  void appended(std::uint64_t key) override;

  // The records the file holds (left from an earlier run: call before the first put),
  // in key order; the next key follows the last. Returns 0, or -1 with *error.
  int leftovers(std::vector<std::pair<std::uint64_t, std::string>>* records, std::string* error);
  // Removes the keys in one transaction and writes the environment's log to disk.
  // Returns 0, or -1 with *error.
  int remove(const std::vector<std::uint64_t>& keys, std::string* error);

  // The keys committed and not let go yet (for tests).
  std::size_t held();

 private:
  // Deletes keys in one transaction (not flushed). Returns 0, or the library's code.
  int delete_keys(const std::vector<std::uint64_t>& keys);

  void* env_ = nullptr;
  DbFile* file_ = nullptr;
  std::atomic<std::uint64_t> next_key_{1};
  Mutex lock_;
  std::deque<std::uint64_t> held_ GUARDED_BY(lock_);
  // One removal at a time, so that removals commit in key order.
  Mutex remove_lock_;
};

// Puts the records left in be's outbox into its replication log (replog_recover) and
// removes them: the database's open calls it before the first update. Records stay
// when the database has no replication log (logged). Returns 0, or -1 with *error.
int ldbm_outbox_recover(Backend* be, LdbmOutbox* outbox, std::string* error);

}  // namespace quarvel
