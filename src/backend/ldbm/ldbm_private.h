// The private record of one "ldbm" database, hung off Backend::private_data.
//
// Created with its defaults when the database definition is read, changed only by the
// configuration lines of that definition, and freed (ldbm_private_free) when the
// database table is cleared at shutdown.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "algo/avl.h"
#include "backend/ldbm/dbcache.h"
#include "backend/ldbm/entry_cache_record.h"
#include "platform/group_flush.h"
#include "platform/thread.h"

namespace quarvel {

struct Backend;
struct LdbmEnv;

// The "diskreserve" default: free bytes the database's file system must keep for an
// update to be taken. Room for the largest request (16 MiB) written to the log and
// then to its file twice over, and for the checkpoint that follows.
inline constexpr std::int64_t LDBM_DEFAULT_DISK_RESERVE = 64LL * 1024 * 1024;

// The names running updates hold (see UpdateNames in ldbm_update.h), by their
// upper-case normal form: a name is held exclusively by one update, or shared by any
// number. An update takes all of its names at once, when every one is free for it, so
// no update waits for a name while it holds another; a name an update waits to hold
// exclusively is not given shared to updates that come after it. Names no update holds
// or waits for are not kept.
struct UpdateNameTable {
  struct Holders {
    int shared = 0;
    bool exclusive = false;
    int exclusive_waiting = 0;
  };
  Mutex lock;
  CondVar released;  // notified when an update gives its names back
  std::unordered_map<std::string, Holders> names GUARDED_BY(lock);
  int waiting GUARDED_BY(lock) = 0;  // updates waiting for their names
};

struct LdbmPrivate {
  // The next entry id to hand out; -1 until the NEXTID file has been read.
  std::int32_t next_id GUARDED_BY(next_id_lock) = -1;
  // The number the NEXTID file holds on disk (-1 until written): never below next_id,
  // so no id handed out is ever handed out again after a crash.
  std::int32_t next_id_on_disk GUARDED_BY(next_id_lock) = -1;
  Mutex next_id_lock;  // over next_id, next_id_on_disk and the NEXTID file
  // Permission bits of newly created database files.
  int file_mode = 0600;
  // Folder holding every file of this database.
  std::string directory = ".";
  // Below this many free bytes on the folder's file system updates are refused (the
  // "diskreserve" directive; 0 turns the check off), and the state while they are.
  std::int64_t disk_reserve_bytes = LDBM_DEFAULT_DISK_RESERVE;
  std::atomic<bool> disk_full{false};

  EntryCache entry_cache;
  // Held shared by every add, delete, modify and rename of this database for its whole
  // run (not while it waits for the log to reach the disk or sends its result), and
  // exclusively by an online backup, which so waits for the running updates and holds
  // off new ones. Taken before any other lock of the database.
  SharedMutex update_lock;
  // The names an update touches (its entry, the entry's parent, a rename's new name and
  // new parent), held for the update's whole run: updates of different entries run at
  // the same time, those that share an entry or a parent one after another (see
  // UpdateNames in ldbm_update.h). Taken after update_lock.
  UpdateNameTable update_names;
  // The log flushes that committed updates wait for before they answer: an update is
  // numbered when its commit succeeds (under publish_lock), and one flush covers every
  // update numbered before it began (see ldbm_update_locked).
  GroupFlush commit_flush;
  // Held around each update's commit, its turn in the replication log and its number
  // for commit_flush (ldbm_txn_commit): a few microseconds, no disk wait.
  Mutex publish_lock;
  // ID-list keys known to stand for every entry (all-IDs), each as its file's path, a
  // NUL and the key: committed so, and a key never leaves that state, so an addition to
  // one needs neither a read nor a lock (see idlist_add_in_txn). As many as the index
  // files have such keys; emptied when the database closes.
  SharedMutex all_ids_lock;
  std::unordered_set<std::string> all_ids_keys GUARDED_BY(all_ids_lock);
  // IndexSpec records (index_spec.h) ordered by attribute name, case-insensitive.
  AvlTree index_specs = nullptr;

  // The "dbcachesize" value: the environment's page cache holds the index files and a
  // share of the entry file, at most ten times this (the ten per-file caches it used to
  // size together); see environment_cache_bytes in dbenv.cc.
  int db_cache_bytes = 100000;
  // The folder's transactional environment (dbenv.h); null until opened. Opened under
  // db_slots_lock (by the server before it serves, or by the first file a test or tool
  // opens) and reset at close; read without a lock, as nothing serves meanwhile.
  std::shared_ptr<LdbmEnv> env;
  // Set by the import tool: the files' writes are not logged (an unfinished import is
  // started over, see dbenv.h), and the tool checkpoints once at its end.
  bool bulk_load = false;
  // The open-file cache: its slots, the lock over their path, ref_count and opened_at,
  // and the signal given whenever a slot's ref_count drops to zero.
  DbCacheSlot db_slots[DB_CACHE_SLOTS];
  Mutex db_slots_lock;
  AutoResetEvent db_slot_freed;
  // Threads waiting in dbcache_open for a slot because every slot is in use (what a
  // test of the waiting waits for before it releases one).
  int db_slot_waiters GUARDED_BY(db_slots_lock) = 0;
  // Those of them whose transaction keeps files of its own pinned meanwhile: another
  // such caller gives up at once rather than wait beside them (see dbcache_open).
  int db_slot_pinned_waiters GUARDED_BY(db_slots_lock) = 0;
  // The idle slot kept for that waiter (at most one waits so), or null: the others
  // neither take it nor share its file until the waiter has gone on.
  DbCacheSlot* db_slot_reserved GUARDED_BY(db_slots_lock) = nullptr;
};

// The ldbm record of a database of type "ldbm" (its Backend::private_data).
LdbmPrivate* ldbm_private(Backend* be);

}  // namespace quarvel
