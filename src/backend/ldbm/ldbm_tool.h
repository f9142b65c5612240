// What the offline administrator tools (quarvel-ldif) use of an ldbm database: open the
// database of a definition for a bulk run, build its files from many new entries
// (ldbm_bulk.h), read the stored entries, and close it again. Nothing else of backend/ldbm is meant
// for them.
//
// A tool works on a database while the server is not running on it: opening takes the
// folder's lock file, so a server using the folder (or another tool) ends the run.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "model/entry.h"

namespace quarvel {

struct Backend;

// How a tool opens a database: the entry cache and the page cache raised to at least
// these sizes for a pass over many entries (0: as configured), and, for an import,
// the files' writes not logged (an unfinished import is started over; see
// ldbm_mark_unfinished) with one checkpoint at the end.
struct LdbmToolOpen {
  int min_entry_cache = 0;
  int min_db_cache_bytes = 0;  // an import's page cache is ten times this
  bool bulk_load = false;
};

// True when the database is of type ldbm and its definition has been read.
bool ldbm_is_ldbm(const Backend* be);

// The folder holding the database's files.
const std::string& ldbm_directory(Backend* be);

// Opens the database's environment for a tool: the folder's lock, a check for an
// unfinished import and recovery, before anything is read. Returns 0, or -1 with a
// message naming the folder in *error.
int ldbm_tool_open(Backend* be, const LdbmToolOpen& how, std::string* error);

// Writes every open file of the database to disk, closes them, closes the environment
// and empties the entry cache, as a tool does at its end. False when a file could not
// be written or closed.
bool ldbm_tool_close(Backend* be);

// Checkpoints the database (every file written to disk). Returns 0, or -1 with the
// library's text in *error.
int ldbm_checkpoint(Backend* be, std::string* error);

// Creates (on) or removes (off) the folder's unfinished-import marker and waits until
// the change is on disk. While the marker is there, the server and the tools refuse
// the folder. Returns 0, or -1 with *error set.
int ldbm_mark_unfinished(Backend* be, bool on, std::string* error);

// The id the next allocation would hand out.
EntryId ldbm_next_id(Backend* be);

// Reserves count entry ids in one step and returns the first, or NO_ENTRY_ID when
// NEXTID cannot be written (logged): the file then already holds the id after the
// last one, so a run cut short never leaves ids in use that a later add is handed.
EntryId ldbm_reserve_ids(Backend* be, std::size_t count);

// Writes a copy of the database into the new folder target, an absolute path (see
// ldbm_env_backup in dbenv.h: a consistent state, complete or absent): by itself when
// no process uses the folder, or, while a server uses it, by asking that server
// through the folder's request file and waiting up to timeout_seconds for its answer
// (*online then says so). Returns 0, or -1 with the reason in *error.
int ldbm_backup(Backend* be, const std::string& target, int timeout_seconds, bool* online,
                std::string* error);

// Every id that has a record in id2entry, in ascending order (whatever NEXTID says).
// Returns 0, or -1 with the reason in *error when the file cannot be read.
int ldbm_entry_ids(Backend* be, std::vector<EntryId>* ids, std::string* error);

// The id of the DN (dn2id), or NO_ENTRY_ID.
EntryId ldbm_entry_id(Backend* be, const std::string& dn);

// True when the DN names a stored entry.
bool ldbm_entry_exists(Backend* be, const std::string& dn);

// Calls use with the stored entry of the id (read through the entry cache) and returns
// true; false, without a call, when the id has no entry.
bool ldbm_read_entry(Backend* be, EntryId id, const std::function<void(const Entry&)>& use);

}  // namespace quarvel
