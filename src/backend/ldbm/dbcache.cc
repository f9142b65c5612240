// The open-file cache of one ldbm database (see dbcache.h).
#include "backend/ldbm/dbcache.h"

#include <vector>

#include "backend/ldbm/entry_store.h"
#include "backend/ldbm/ldbm_private.h"
#include "platform/worker_pool.h"
#include "service/startup_state.h"

namespace quarvel {

namespace {

// True when some slot is free or idle, so a thread waiting for a slot can go on.
// REQUIRES: db_slots_lock held.
bool slot_available(LdbmPrivate* li) {
  for (DbCacheSlot& s : li->db_slots) {
    if (s.path.empty() || s.ref_count == 0) return true;
  }
  return false;
}

// Closes the file of an idle slot, writing it out first when it is dirty, and leaves
// the slot free. REQUIRES: db_slots_lock held, slot idle.
void slot_evict(DbCacheSlot* slot) {
  MutexGuard guard(slot->lock);
  if (slot->dirty) dbfile_sync(slot->db);
  dbfile_close(slot->db);
  slot->db = nullptr;
  slot->dirty = false;
  slot->path.clear();
}

}  // namespace

DbCacheSlot* dbcache_open(Backend* be, std::string_view name, std::string_view suffix,
                          int open_flags) {
  LdbmPrivate* li = ldbm_private(be);
  std::string path = li->directory;
  path += '/';
  path += name;
  path += suffix;
  if (path.size() > DB_MAX_PATH) return nullptr;
  const time_t now = current_time_get();

  mutex_lock(li->db_slots_lock);
  bool waited = false;
  DbCacheSlot* chosen = nullptr;
  for (;;) {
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
        s.ref_count++;
        // Another waiter may be able to use a slot released at the same time.
        if (waited && slot_available(li)) cond_signal(li->db_slot_freed);
        mutex_unlock(li->db_slots_lock);
        return &s;
      }
      if (s.ref_count == 0) {
        if (lowest_idle == nullptr) lowest_idle = &s;
        if (s.opened_at < reference) {
          candidate = &s;
          reference = s.opened_at;
        }
      }
    }
    if (empty != nullptr) {
      chosen = empty;
      break;
    }
    // An idle slot is used at once even when the candidate is busy.
    chosen = (!waited && candidate->ref_count == 0) ? candidate : lowest_idle;
    if (chosen != nullptr) {
      slot_evict(chosen);
      break;
    }
    // Every slot is in use: wait for a release. The releasing thread needs
    // db_slots_lock, and the signal keeps a release given before the wait starts.
    // After the wait everything is scanned again, since another thread may have
    // opened this very path meanwhile.
    mutex_unlock(li->db_slots_lock);
    cond_wait(li->db_slot_freed, li->db_slots_lock);
    mutex_lock(li->db_slots_lock);
    waited = true;
  }

  chosen->db = dbfile_open(path, open_flags, li->file_mode, li->db_cache_bytes);
  if (chosen->db != nullptr) {
    chosen->path = path;
    chosen->ref_count = 1;
    chosen->opened_at = now;
    chosen->max_ids = DB_SLOT_MAX_IDS;
    chosen->max_blocks = DB_SLOT_MAX_BLOCKS;
    chosen->dirty = false;
  }
  if (waited && slot_available(li)) cond_signal(li->db_slot_freed);
  mutex_unlock(li->db_slots_lock);
  return chosen->db != nullptr ? chosen : nullptr;
}

void dbcache_release(Backend* be, DbCacheSlot* slot) {
  LdbmPrivate* li = ldbm_private(be);
  MutexGuard guard(li->db_slots_lock);
  if (--slot->ref_count == 0) cond_signal(li->db_slot_freed);
}

DbDatum dbcache_fetch(DbCacheSlot* slot, const void* key, std::uint32_t key_len) {
  MutexGuard guard(slot->lock);
  return dbfile_fetch(slot->db, std::string_view(static_cast<const char*>(key), key_len));
}

int dbcache_store(DbCacheSlot* slot, const void* key, std::uint32_t key_len, const void* value,
                  std::uint32_t value_len, std::uint32_t flags) {
  MutexGuard guard(slot->lock);
  int rc = dbfile_store(slot->db, std::string_view(static_cast<const char*>(key), key_len),
                        std::string_view(static_cast<const char*>(value), value_len),
                        flags & ~DB_STORE_SYNC);
  // A failed sync leaves the slot dirty, so the next sync of dirty files retries it.
  slot->dirty = !(flags & DB_STORE_SYNC) || dbfile_sync(slot->db) != 0;
  return rc;
}

int dbcache_delete(DbCacheSlot* slot, const void* key, std::uint32_t key_len) {
  MutexGuard guard(slot->lock);
  int rc = dbfile_delete(slot->db, std::string_view(static_cast<const char*>(key), key_len));
  slot->dirty = true;
  return rc;
}

namespace {

// The files of one sync and the outcome of each.
struct SyncBatch {
  std::vector<DbCacheSlot*> slots;
  std::vector<int> results;
};

void sync_one(void* arg, int i) {
  auto* batch = static_cast<SyncBatch*>(arg);
  DbCacheSlot& s = *batch->slots[static_cast<size_t>(i)];
  // The cached pages are written into the file under the slot's lock (the library's
  // calls on a handle are serialised), the wait for the disk comes after it, so the
  // next updates write meanwhile. Every write that ended before this sync is in the
  // file before the flush begins; a later one marks the slot again for the next sync.
  int rc;
  {
    MutexGuard guard(s.lock);
    s.dirty = false;
    rc = dbfile_write_out(s.db);
    if (rc != 0) s.dirty = true;
  }
  if (rc == 0 && dbfile_flush(s.db) != 0) {
    rc = -1;
    MutexGuard guard(s.lock);
    s.dirty = true;
  }
  batch->results[static_cast<size_t>(i)] = rc == 0 ? 0 : -1;
}

// Syncs the open files of the database (only the dirty ones when `only_dirty`). The
// files are synced at the same time, each on a thread of its own: what an update
// waits for is the disk's flushes, and these overlap.
int sync_slots(Backend* be, bool only_dirty) {
  LdbmPrivate* li = ldbm_private(be);
  SyncBatch batch;
  {
    MutexGuard slots_guard(li->db_slots_lock);
    for (DbCacheSlot& s : li->db_slots) {
      if (s.path.empty()) continue;
      MutexGuard guard(s.lock);
      if (only_dirty && !s.dirty) continue;
      // A reference keeps the file open (not evicted) while it is synced; the
      // table's lock is not held meanwhile, so updates can go on with other files.
      s.ref_count++;
      batch.slots.push_back(&s);
    }
  }
  batch.results.assign(batch.slots.size(), 0);
  worker_run_all(static_cast<int>(batch.slots.size()), sync_one, &batch);
  for (DbCacheSlot* s : batch.slots) dbcache_release(be, s);
  int result = 0;
  for (int rc : batch.results) {
    if (rc != 0) result = -1;
  }
  return result;
}

}  // namespace

int dbcache_sync_dirty(Backend* be) { return sync_slots(be, true); }

int dbcache_sync_all(Backend* be) { return sync_slots(be, false); }

int ldbm_close(Backend* be) {
  dbcache_sync_all(be);
  nextid_close(be);
  return 0;
}

}  // namespace quarvel
