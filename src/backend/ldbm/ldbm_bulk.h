// Building the files of an ldbm database in one pass over many new entries, as the
// import does, instead of storing them one by one.
//
// Each new entry is encoded by whichever thread holds its batch (LdbmBulkBatch): its
// entry text, its dn2id key, the id2children key of its parent and every index key,
// exactly the records store_new_entry would write. A sealed batch holds one sorted run
// per file: each key once, with the batch's ids under it in ascending order. The load
// (LdbmBulkLoad) takes the batches in id order and keeps their runs; beyond its memory
// budget it merges the runs of the largest file into one run in an unlinked temporary
// file of the database folder (keys that have grown past what an ID list can hold keep
// only as many ids as decide their layout). At the end every file is written by one
// thread, merging its runs, in key order: each key once, its value the ID list the adds
// would have left (idlist_layout_of_added), the entry texts in the order of their ids'
// key bytes. The stored records are byte for byte those of the entry-by-entry path.
//
// A file that already holds records (an import on top of an earlier one) gets the same
// records: a key it already has is given the new ids one by one (idlist_add_to_key),
// dn2id refuses a DN it holds, and new keys are written as in an empty file.
//
// The writes are the caller's unfinished import: made in unlogged transactions of a few
// thousand records each (the files are opened for bulk loading), durable only through
// the caller's checkpoint.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "model/entry_id.h"

namespace quarvel {

struct Backend;
struct Entry;

// The records of new entries with consecutive ids, filled by one thread.
class LdbmBulkBatch {
 public:
  LdbmBulkBatch();
  ~LdbmBulkBatch();
  LdbmBulkBatch(LdbmBulkBatch&&) noexcept;
  LdbmBulkBatch& operator=(LdbmBulkBatch&&) noexcept;

  // Adds the entry, whose id (e.id) follows the batch's last one, below the parent with
  // id parent (0: the entry has no parent in the database). Returns 0, or -1 when the
  // entry's text cannot be stored (entry_to_text refuses it); the batch is unchanged then.
  int add(Backend* be, const Entry& e, EntryId parent);

  // Sorts the keys of every file into its run. Called once, after the last add.
  void seal();

  std::size_t entries() const;

 private:
  friend class LdbmBulkLoad;
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

// Test seam: when set, asked before each file is written, with the file's base name;
// true makes writing that file fail as a failed write would.
using LdbmBulkFaultHook = bool (*)(std::string_view file);
extern LdbmBulkFaultHook ldbm_bulk_fault_hook;

class LdbmBulkLoad {
 public:
  // A load into the database be, keeping at most about memory_bytes of runs in memory.
  LdbmBulkLoad(Backend* be, std::size_t memory_bytes);
  ~LdbmBulkLoad();
  LdbmBulkLoad(const LdbmBulkLoad&) = delete;
  LdbmBulkLoad& operator=(const LdbmBulkLoad&) = delete;

  // Takes the next sealed batch; its first id follows the last one taken. Returns 0, or
  // -1 with *error set when a temporary file cannot be written.
  int add(LdbmBulkBatch batch, std::string* error);

  // Entries taken so far.
  std::size_t entries() const;
  // Runs moved to temporary files so far (how often the memory budget was reached).
  std::size_t spills() const;

  // Writes every file, up to threads files at once. progress is called with the number
  // of entries written into id2entry so far, by one thread at a time. Returns 0, or -1
  // with *error naming the file that could not be written.
  int write(int threads, const std::function<void(std::size_t)>& progress, std::string* error);

  // Entries written into id2entry.
  std::size_t stored() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quarvel
