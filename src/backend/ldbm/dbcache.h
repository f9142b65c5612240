// The open-file cache of one ldbm database: at most DB_CACHE_SLOTS B-tree files of the
// database's environment open at once, one shared free-threaded handle per file. Reads
// and writes take no lock of the cache: the library's page locks order the writes of
// concurrent transactions (an ID list's read-modify-write outside any transaction holds
// the file's own lock, see idlist.h).
//
// Use: dbcache_open; any number of fetch, store and delete calls on the slot;
// dbcache_release. A slot must not be used after its release, and no code path holds
// two slots at once. Callers hold the reference through a DbSlotRef (dbcache_hold),
// which gives it back when it goes out of scope.
//
// Durability: every write belongs to the transaction its caller passes (ldbm_txn.h),
// made durable by the environment's log; dbcache_sync_dirty flushes the log,
// dbcache_sync_all checkpoints. A file a transaction used stays open (referenced)
// until the transaction ends.
//
// Lock order: db_slots_lock may be held while a slot's lock is taken, never the
// reverse.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "backend/ldbm/dbfile.h"
#include "platform/thread.h"

namespace quarvel {

struct Backend;
struct LdbmTxn;

// More than the ten of old: one update keeps every file it wrote open until it ends.
inline constexpr int DB_CACHE_SLOTS = 32;
// The longest full path ("directory/name suffix") a file may have.
inline constexpr std::size_t DB_MAX_PATH = 259;
// The longest a caller whose transaction keeps files pinned waits for a free slot
// before its transaction is refused as a deadlock (see dbcache_open).
inline constexpr std::chrono::milliseconds DB_SLOT_PINNED_WAIT{50};
// ID-list limits given to every opened file.
inline constexpr std::int32_t DB_SLOT_MAX_IDS = 1022;
inline constexpr std::int32_t DB_SLOT_MAX_BLOCKS = 4;

// One slot of the open-file cache.
struct DbCacheSlot {
  // Guarded by the database's db_slots_lock:
  std::string path;            // full path of the open file; empty when the slot is free
  std::int32_t ref_count = 0;  // current users of the slot
  time_t opened_at = 0;        // cached clock when the file was opened
  // Held across an ID list's read-modify-write made outside any transaction, and while
  // the file is closed or written out; never around a read, nor by a transaction.
  Mutex lock;
  std::int32_t max_ids = 0;        // most ids in one ID-list block of this file
  std::int32_t max_blocks = 0;     // most continuation blocks of one key of this file
  DbFile* db = nullptr;            // the open file, or null
  std::atomic<bool> dirty{false};  // written since its last sync
};

// Returns the slot of the file directory/name+suffix with one more reference, opening
// (and creating) the file when it is not open. When all slots are occupied, the idle
// one opened longest ago is closed and reused; when all are in use, waits until one is
// released. Returns null when the path is longer than DB_MAX_PATH or the file cannot
// be opened. A transaction given (null: none) pins the slot until it ends.
//
// A caller whose transaction already keeps files pinned must not wait for ever: the
// holders of the other slots may be waiting for the very files it keeps. It waits at
// most DB_SLOT_PINNED_WAIT, and not at all when another such caller is waiting
// already; then the transaction is refused as in a deadlock (marked deadlocked, null
// returned), so that the update is undone, its files released, and run again. A
// caller without pins (a reader, a transaction's first file) waits as long as it
// takes: every holder it waits for ends without it.
DbCacheSlot* dbcache_open(Backend* be, std::string_view name, std::string_view suffix,
                          int open_flags, LdbmTxn* txn = nullptr);

// Gives back one reference to the slot. The file stays open for later reuse.
void dbcache_release(Backend* be, DbCacheSlot* slot);

// One reference to an open-file slot, given back with dbcache_release when the handle
// goes out of scope. Move-only; a moved-from or empty handle gives nothing back.
class DbSlotRef {
 public:
  DbSlotRef() = default;
  // Adopts the reference dbcache_open gave; a null slot makes an empty handle.
  DbSlotRef(Backend* be, DbCacheSlot* slot) : be_(be), slot_(slot) {}
  DbSlotRef(DbSlotRef&& other) noexcept : be_(other.be_), slot_(other.slot_) {
    other.slot_ = nullptr;
  }
  DbSlotRef& operator=(DbSlotRef&& other) noexcept {
    if (this != &other) {
      release();
      be_ = other.be_;
      slot_ = other.slot_;
      other.slot_ = nullptr;
    }
    return *this;
  }
  DbSlotRef(const DbSlotRef&) = delete;
  DbSlotRef& operator=(const DbSlotRef&) = delete;
  ~DbSlotRef() { release(); }

  // Gives the reference back now; the handle is empty afterwards. Safe to repeat.
  void release() {
    if (slot_ != nullptr) dbcache_release(be_, slot_);
    slot_ = nullptr;
  }

  DbCacheSlot* get() const { return slot_; }
  DbCacheSlot* operator->() const { return slot_; }
  explicit operator bool() const { return slot_ != nullptr; }

 private:
  Backend* be_ = nullptr;
  DbCacheSlot* slot_ = nullptr;
};

// dbcache_open held by a handle: empty when the file cannot be opened.
inline DbSlotRef dbcache_hold(Backend* be, std::string_view name, std::string_view suffix,
                              int open_flags, LdbmTxn* txn = nullptr) {
  return DbSlotRef(be, dbcache_open(be, name, suffix, open_flags, txn));
}

// dbfile_fetch on the slot's file, inside txn when one is given (fetch_flags: see
// dbfile.h).
DbDatum dbcache_fetch(DbCacheSlot* slot, const void* key, std::uint32_t key_len,
                      DbTxn* txn = nullptr, std::uint32_t fetch_flags = 0);

// dbfile_store on the slot's file in txn (null: on its own); marks the slot dirty.
// DB_STORE_SYNC is ignored: the environment's log makes writes durable. Returns the
// dbfile_store result.
int dbcache_store(DbCacheSlot* slot, DbTxn* txn, const void* key, std::uint32_t key_len,
                  const void* value, std::uint32_t value_len, std::uint32_t flags);

// dbfile_store_part on the slot's file in txn; marks the slot dirty.
int dbcache_store_part(DbCacheSlot* slot, DbTxn* txn, const void* key, std::uint32_t key_len,
                       std::uint32_t offset, const void* bytes, std::uint32_t len);

// dbfile_delete on the slot's file in txn; marks the slot dirty.
// Returns 0 deleted, 1 no such key, -1 error.
int dbcache_delete(DbCacheSlot* slot, DbTxn* txn, const void* key, std::uint32_t key_len);

// Makes every committed write of the database durable (flushes the environment's log).
// Returns 0, or -1 when the flush failed.
int dbcache_sync_dirty(Backend* be);

// Checkpoints the database's environment (every file written); files stay open.
// Returns 0, or -1 when the checkpoint failed.
int dbcache_sync_all(Backend* be);

// The database's close operation: checkpoints and writes NEXTID exactly; returns 0.
int ldbm_close(Backend* be);

}  // namespace quarvel
