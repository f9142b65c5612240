// The open-file cache of one ldbm database (see dbcache.h).
#include "backend/ldbm/dbcache.h"

#include <chrono>
#include <vector>

#include "backend/ldbm/dbenv.h"
#include "backend/ldbm/entry_store.h"
#include "backend/ldbm/idlist.h"
#include "backend/ldbm/ldbm_private.h"
#include "backend/ldbm/ldbm_txn.h"
#include "platform/clock.h"
#include "platform/debug_log.h"
#include "platform/thread.h"

namespace quarvel {

namespace {

// True when some slot is free or idle, so a thread waiting for a slot can go on.
// REQUIRES: db_slots_lock held.
bool slot_available(LdbmPrivate* li) REQUIRES(li->db_slots_lock) {
  for (DbCacheSlot& s : li->db_slots) {
    if (s.path.empty() || s.ref_count == 0) return true;
  }
  return false;
}

// Closes the file of an idle slot (no transaction keeps it: each holds a reference to
// the files it used) and leaves the slot free. REQUIRES: db_slots_lock held, slot idle.
void slot_evict(DbCacheSlot* slot) {
  MutexGuard guard(slot->lock);
  dbfile_close(slot->db);
  slot->db = nullptr;
  slot->dirty = false;
  slot->path.clear();
}

// A file an update needs and cannot have dooms the update: its commit refuses, so no
// update is made with some of its writes left out. Readers (no transaction) just fail.
void doom(LdbmTxn* txn) {
  if (txn != nullptr && txn->active()) txn->failed = true;
}

}  // namespace

DbCacheSlot* dbcache_open(Backend* be, std::string_view name, std::string_view suffix,
                          int open_flags, LdbmTxn* txn) {
  LdbmPrivate* li = ldbm_private(be);
  std::string path = li->directory;
  path += '/';
  path += name;
  path += suffix;
  if (path.size() > DB_MAX_PATH) return nullptr;
  const time_t now = current_time_get();

  mutex_lock(li->db_slots_lock);
  if (!li->env) {
    std::string error;
    if (ldbm_env_open_private(li, &error) != 0) {
      mutex_unlock(li->db_slots_lock);
      debug_log(LOG_ANY, "ldbm: %s\n", error.c_str());
      return nullptr;
    }
  }
  bool waited = false;
  // When a caller with pinned files gives up waiting (set at its first wait).
  bool pinned_deadline_set = false;
  std::chrono::steady_clock::time_point pinned_deadline;
  const bool pinned = ldbm_txn_pinned_count(txn) > 0;
  DbCacheSlot* chosen = nullptr;
  for (;;) {
    // A caller with pins that has waited is the one waiter the reserved slot is kept
    // for: it takes that slot, or leaves it to the others when it goes on.
    const bool reserver = pinned && waited;
    DbCacheSlot* reserved = reserver ? nullptr : li->db_slot_reserved;
    if (reserver) li->db_slot_reserved = nullptr;
    bool path_reserved = false;
    DbCacheSlot* empty = nullptr;
    DbCacheSlot* lowest_idle = nullptr;
    // The idle slot opened longest ago, strictly before now; slot 0 when none is.
    DbCacheSlot* candidate = &li->db_slots[0];
    time_t reference = now;
    for (DbCacheSlot& s : li->db_slots) {
      if (s.path.empty()) {
        if (empty == nullptr) empty = &s;
        continue;
      }
      if (s.path == path) {
        if (&s == reserved) {
          // Kept for the waiter with pins; no other slot holds the path.
          path_reserved = true;
          break;
        }
        s.ref_count++;
        ldbm_txn_pin(txn, &s);
        // Another waiter may be able to use a slot released at the same time.
        if (waited && slot_available(li)) li->db_slot_freed.set();
        mutex_unlock(li->db_slots_lock);
        return &s;
      }
      if (s.ref_count == 0 && &s != reserved) {
        if (lowest_idle == nullptr) lowest_idle = &s;
        if (s.opened_at < reference) {
          candidate = &s;
          reference = s.opened_at;
        }
      }
    }
    if (!path_reserved) {
      if (empty != nullptr) {
        chosen = empty;
        break;
      }
      // An idle slot is used at once even when the candidate is busy.
      chosen =
          (!waited && candidate->ref_count == 0 && candidate != reserved) ? candidate : lowest_idle;
      if (chosen != nullptr) {
        slot_evict(chosen);
        break;
      }
    }
    if (ldbm_txn_pinned_count(txn) >= DB_CACHE_SLOTS) {
      // The caller's own transaction keeps every slot: no release can come.
      mutex_unlock(li->db_slots_lock);
      debug_log(LOG_ANY, "ldbm: an update of %s needs more than %d files\n", li->directory.c_str(),
                DB_CACHE_SLOTS);
      doom(txn);
      return nullptr;
    }
    // Every slot is in use: wait for a release. The releasing thread needs
    // db_slots_lock, and the signal keeps a release given before the wait starts.
    // After the wait everything is scanned again, since another thread may have
    // opened this very path meanwhile.
    if (pinned) {
      // The slots may be held by transactions that wait for the files this one keeps
      // (a wait no deadlock detector sees): bounded, and none beside another such
      // waiter, which this refusal then lets on (the first slot released while it
      // waits is kept for it, see dbcache_release).
      const auto now_steady = std::chrono::steady_clock::now();
      if (!pinned_deadline_set) {
        pinned_deadline = now_steady + DB_SLOT_PINNED_WAIT;
        pinned_deadline_set = true;
      }
      if (li->db_slot_pinned_waiters > 0 || now_steady >= pinned_deadline) {
        if (waited && slot_available(li)) li->db_slot_freed.set();
        mutex_unlock(li->db_slots_lock);
        debug_log(LOG_TRACE, "ldbm: an update of %s waits for a file slot and is undone\n",
                  li->directory.c_str());
        txn->failed = true;
        txn->deadlocked = true;
        return nullptr;
      }
    }
    ++li->db_slot_waiters;
    if (pinned) ++li->db_slot_pinned_waiters;
    mutex_unlock(li->db_slots_lock);
    if (pinned) {
      li->db_slot_freed.wait_for(std::chrono::ceil<std::chrono::milliseconds>(
          pinned_deadline - std::chrono::steady_clock::now()));
    } else {
      li->db_slot_freed.wait();
    }
    mutex_lock(li->db_slots_lock);
    if (pinned) --li->db_slot_pinned_waiters;
    --li->db_slot_waiters;
    waited = true;
  }

  std::string file_name(name);
  file_name += suffix;
  int open_error = 0;
  chosen->db = dbfile_open_in_env(ldbm_env_handle(li), file_name, open_flags, li->file_mode,
                                  !li->bulk_load, &open_error);
  if (chosen->db != nullptr) {
    chosen->path = path;
    chosen->ref_count = 1;
    chosen->opened_at = now;
    chosen->max_ids = DB_SLOT_MAX_IDS;
    chosen->max_blocks = DB_SLOT_MAX_BLOCKS;
    chosen->dirty = false;
    ldbm_txn_pin(txn, chosen);
  } else {
    debug_log(LOG_ANY, "ldbm: cannot open %s: %s\n", path.c_str(),
              dbfile_error_text(open_error).c_str());
    doom(txn);
  }
  if (waited && slot_available(li)) li->db_slot_freed.set();
  mutex_unlock(li->db_slots_lock);
  return chosen->db != nullptr ? chosen : nullptr;
}

void dbcache_release(Backend* be, DbCacheSlot* slot) {
  LdbmPrivate* li = ldbm_private(be);
  MutexGuard guard(li->db_slots_lock);
  if (--slot->ref_count == 0) {
    // A waiter whose transaction keeps files pinned must not lose the slot to one that
    // comes later (a refused update run again, say): it is kept for it.
    if (li->db_slot_pinned_waiters > 0 && li->db_slot_reserved == nullptr) {
      li->db_slot_reserved = slot;
    }
    li->db_slot_freed.set();
  }
}

DbDatum dbcache_fetch(DbCacheSlot* slot, const void* key, std::uint32_t key_len, DbTxn* txn,
                      std::uint32_t fetch_flags) {
  // The handle is free-threaded and a read may wait for an update's transaction: no
  // lock here.
  return dbfile_fetch(slot->db, std::string_view(static_cast<const char*>(key), key_len), txn,
                      fetch_flags);
}

int dbcache_store(DbCacheSlot* slot, DbTxn* txn, const void* key, std::uint32_t key_len,
                  const void* value, std::uint32_t value_len, std::uint32_t flags) {
  int rc = dbfile_store(slot->db, std::string_view(static_cast<const char*>(key), key_len),
                        std::string_view(static_cast<const char*>(value), value_len),
                        flags & ~DB_STORE_SYNC, txn);
  // The environment's log makes the write durable; the flag only says it happened.
  slot->dirty = true;
  return rc;
}

int dbcache_store_part(DbCacheSlot* slot, DbTxn* txn, const void* key, std::uint32_t key_len,
                       std::uint32_t offset, const void* bytes, std::uint32_t len) {
  int rc = dbfile_store_part(slot->db, std::string_view(static_cast<const char*>(key), key_len),
                             offset, std::string_view(static_cast<const char*>(bytes), len), txn);
  slot->dirty = true;
  return rc;
}

int dbcache_delete(DbCacheSlot* slot, DbTxn* txn, const void* key, std::uint32_t key_len) {
  int rc = dbfile_delete(slot->db, std::string_view(static_cast<const char*>(key), key_len), txn);
  slot->dirty = true;
  return rc;
}

namespace {

// Marks every open file as written out. REQUIRES: nothing held.
void mark_clean(LdbmPrivate* li) EXCLUDES(li->db_slots_lock) {
  MutexGuard slots_guard(li->db_slots_lock);
  for (DbCacheSlot& s : li->db_slots) s.dirty = false;
}

}  // namespace

int dbcache_sync_dirty(Backend* be) {
  if (ldbm_log_flush(be) != 0) return -1;
  mark_clean(ldbm_private(be));
  return 0;
}

int dbcache_sync_all(Backend* be) {
  LdbmPrivate* li = ldbm_private(be);
  int rc = ldbm_env_checkpoint(li);
  // Each open file is also written out on its own: the files of an import are not
  // logged, and only their own sync is sure to put every page of them on disk.
  {
    MutexGuard slots_guard(li->db_slots_lock);
    for (DbCacheSlot& s : li->db_slots) {
      if (s.db == nullptr) continue;
      MutexGuard guard(s.lock);
      if (int code = dbfile_write_out(s.db); code != 0) {
        debug_log(LOG_ANY, "ldbm: writing %s to disk failed: %s\n", s.path.c_str(),
                  dbfile_error_text(code).c_str());
        rc = -1;
      }
    }
  }
  if (rc != 0) return -1;
  mark_clean(li);
  return 0;
}

int ldbm_close(Backend* be) {
  LdbmPrivate* li = ldbm_private(be);
  if (std::uint64_t commits = li->commit_flush.changes(); commits > 0) {
    debug_log(LOG_STATS, "ldbm: %s: %llu updates committed, %llu log flushes\n",
              li->directory.c_str(), static_cast<unsigned long long>(commits),
              static_cast<unsigned long long>(li->commit_flush.flushes()));
    if (std::string counts = dbfile_env_counts(ldbm_env_handle(li)); !counts.empty()) {
      debug_log(LOG_STATS, "ldbm: %s: %s\n", li->directory.c_str(), counts.c_str());
    }
  }
  nextid_close(be);
  dbcache_sync_all(be);
  idlist_forget_all_ids(be);
  return 0;
}

}  // namespace quarvel
