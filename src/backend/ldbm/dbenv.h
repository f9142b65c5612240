// The transactional environment of one ldbm database folder: every B-tree file of the
// database lives in one Berkeley DB environment (locking, logging, transactions and a
// shared page cache), recovered when it is opened, checkpointed in the background and
// held by one process at a time through a lock file.
//
// Updates run in transactions of their own (ldbm_txn.h); the commit is not flushed:
// ldbm_log_flush makes it durable, and one flush serves every commit made before it.
#pragma once

#include <string>

namespace quarvel {

class LdbmOutbox;
struct Backend;
struct LdbmPrivate;

// Files of the database folder besides the B-tree files and NEXTID.
inline constexpr const char* LDBM_LOCK_FILE = "LOCK";
inline constexpr const char* LDBM_UNFINISHED_FILE = "IMPORT-UNFINISHED";
// An online backup asked of the process using the folder: the absolute path of the new
// backup folder and a line feed; the answer, "ok <path>" or "failed <reason>" and a
// line feed, comes in the result file. The request is looked at every two seconds.
inline constexpr const char* LDBM_BACKUP_REQUEST_FILE = "BACKUP-REQUEST";
inline constexpr const char* LDBM_BACKUP_RESULT_FILE = "BACKUP-RESULT";

// Whether folder is a folder this process may read, write and enter. Returns 0, or -1
// with "cannot open database folder <folder>: <reason>" (or "cannot use ...") in *error.
int ldbm_folder_usable(const std::string& folder, std::string* error);

// Opens the environment of the database's folder unless it is open: takes the folder's
// lock file, refuses a folder an import did not finish, removes region files a dead
// process left, runs recovery, and raises the next id above every stored one
// (nextid_repair). Returns 0, or -1 with a message naming the folder and the system's
// or library's error in *error.
//
// The environment's regions (page cache, locks, log buffer) live in the process's
// memory, not in files of the folder: a full file system never faults them, and a
// power loss leaves nothing that blocks the next open.
int ldbm_env_open(Backend* be, std::string* error);

// The same for a database object alone (used by the open-file cache), without the
// next id's repair. REQUIRES: db_slots_lock held.
int ldbm_env_open_private(LdbmPrivate* li, std::string* error);

// Checkpoints (forced) and writes what the log holds to disk. Returns 0, or -1 with the
// library's text in the log.
int ldbm_env_checkpoint(LdbmPrivate* li);

// Checkpoints, closes the environment and gives up the folder's lock. Every file
// handle of the database must have been closed before.
void ldbm_env_close(LdbmPrivate* li);

// Copies the open database into the new folder target (an absolute path that does not
// exist yet, in an existing folder): updates wait (the update lock) while a forced
// checkpoint writes every file and the B-tree files, NEXTID and the log files are
// copied and synced; reads go on. The copy is made as target + ".partial" and renamed
// once whole, so target holds a complete database or does not exist. The server can
// start on it as it is. Returns 0, or -1 with the reason in *error.
int ldbm_env_backup(LdbmPrivate* li, const std::string& target, std::string* error);

// True when a live process holds the lock of the folder (a server, or a tool).
bool ldbm_folder_in_use(const std::string& folder);

// The environment's replication outbox (outbox.h), or null when the environment or
// the outbox is not open (a database without a replication log has none).
LdbmOutbox* ldbm_env_outbox(LdbmPrivate* li);

// The environment's DB_ENV handle, or null when it is not open.
void* ldbm_env_handle(LdbmPrivate* li);

// True when everything the environment's log holds is on disk (nothing committed
// waits for a flush).
bool ldbm_log_on_disk(LdbmPrivate* li);

// Waits until every commit made so far is on disk. Returns 0, or -1 (logged).
int ldbm_log_flush(Backend* be);

// Whether the database takes an update now, asked before anything of it is written:
// LDAP_SUCCESS, or the result code to answer with and its text in *text:
//   - unwillingToPerform "the database disk is full" while the folder's file system
//     has less than the database's disk reserve free (the first refusal is logged and
//     an event; so is the first update accepted again once there is room);
//   - operationsError after a failure the library cannot recover from (logged once
//     with the library's text, and an event), until a restart recovers the folder;
//   - operationsError while the log cannot be written to disk (each call tries again).
int ldbm_update_refusal(Backend* be, const char** text);

}  // namespace quarvel
