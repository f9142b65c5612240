// The private record of one "ldbm" database, hung off Backend::private_data.
//
// Created with its defaults when the database definition is read, changed only by the
// configuration lines of that definition, and never freed.
#pragma once

#include <cstdint>
#include <string>

#include "backend/ldbm/dbcache.h"
#include "config/backend.h"
#include "platform/thread.h"

namespace quarvel {

struct LdbmPrivate {
  // The next entry id to hand out; -1 until the NEXTID file has been read.
  std::int32_t next_id = -1;
  Mutex next_id_lock;  // over next_id and the NEXTID file
  // Permission bits of newly created database files.
  int file_mode = 0600;
  // Folder holding every file of this database.
  std::string directory = ".";

  // entry_cache: the database's EntryCache (added with the entry cache).

  // index_specs: AvlTree of IndexSpec ordered by attribute name, case-insensitive
  // (added with the index definitions).

  // Page cache size in bytes given to the B-tree library for each opened file.
  int db_cache_bytes = 100000;
  // The open-file cache: its slots, the lock over their path, ref_count and opened_at,
  // and the signal given whenever a slot's ref_count drops to zero.
  DbCacheSlot db_slots[DB_CACHE_SLOTS];
  Mutex db_slots_lock;
  Condition db_slot_freed;
};

// The ldbm record of a database of type "ldbm".
inline LdbmPrivate* ldbm_private(Backend* be) {
  return static_cast<LdbmPrivate*>(be->private_data);
}

}  // namespace quarvel
