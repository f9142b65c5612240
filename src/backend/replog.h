// The replication log: every successful add, delete, modify and modify RDN appended as
// a text record to the file named by "replogfile" (the database's own, else the global
// one), for a separate reader that brings the replicas up to date.
//
// A record is a run of lines, each ended by a line feed, and ends with an empty line:
//   replica: <host[:port]>      once per "replica" line of the database, in order
//   time: <seconds since 1970>  the server's cached clock
//   dn: <DN>                    always plain text
//   changetype: add | delete | modify | modrdn, then the change:
//     add     one line per attribute value, in the stored entry text form
//     delete  nothing more
//     modify  per item "add: T", "delete: T" or "replace: T", one line per value in
//             the entry text form (plain or base64, folded), then "-"
//     modrdn  "newrdn: <RDN as received>", "deleteoldrdn: 0|1", and for an entry
//             moved below another parent "newsuperior: <its DN, normalised>"
//
// The log is shared with its reader through a companion file, the log's path with
// ".lock" appended: an exclusive record lock on its first byte means the log is in
// use. The server holds it for the whole of one record, and replog_lock keeps the
// records of its own threads from interleaving.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace quarvel {

struct Backend;
struct Entry;
struct Modification;

// The LDAP request tags that select the change lines of a record.
inline constexpr uint32_t REPLOG_TAG_DELETE = 0x4a;  // 74
inline constexpr uint32_t REPLOG_TAG_MODIFY = 0x66;  // 102
inline constexpr uint32_t REPLOG_TAG_ADD = 0x68;     // 104
inline constexpr uint32_t REPLOG_TAG_MODRDN = 0x6c;  // 108

// The longest lock-file name (log path plus ".lock"); a longer one cannot be opened.
inline constexpr size_t REPLOG_LOCK_NAME_MAX = 259;

// True when records of this backend go to a file (its own "replogfile" or the global
// one).
bool replog_configured(const Backend* be);

// The change lines of each kind of record, from "changetype:" on (without the
// empty line that ends the record).
std::string replog_delete_lines();
// The entry's attribute values in the stored text form; the entry's own DN line is
// not part of it.
std::string replog_add_lines(const Entry& entry);
std::string replog_modify_lines(const std::vector<Modification>& mods);
// delete_old_rdn: any non-zero value is written as 1; a new superior (an entry moved
// below another parent) adds its line.
std::string replog_modrdn_lines(const std::string& new_rdn, int delete_old_rdn,
                                const std::string* new_superior = nullptr);

// Appends one record with the given change lines: the backend's replica lines, the
// time, the DN and change_lines, and syncs the log to disk before it returns. Does
// nothing when no log file is configured; when a file cannot be opened the record is
// lost (and logged); a failed write or sync is logged.
void replog_append_lines(Backend* be, const std::string& dn, const std::string& change_lines);

// The record of one request, by tag (a tag other than the four above writes the
// header lines only).
void replog_append(Backend* be, uint32_t tag, const std::string& dn);  // delete
void replog_append(Backend* be, uint32_t tag, const std::string& dn, const Entry& entry);
void replog_append(Backend* be, uint32_t tag, const std::string& dn,
                   const std::vector<Modification>& mods);
void replog_append(Backend* be, uint32_t tag, const std::string& dn, const std::string& new_rdn,
                   int delete_old_rdn);

// The record of an update waiting for its success answer. The update handler sets it
// on its own thread before it hands the request to the database; the database calls
// replog_before_success right before it sends a success answer, which writes and
// syncs the record, so that no client holds an acknowledgement of a change the log
// lacks. replog_pending_finish ends the hand-over: after a success whose record was
// not written yet (a database without the call) it writes it, and it drops the record
// of a failed update.
//
// The database calls replog_take_turn under its update lock right after a change
// succeeded, and replog_before_answer (from where it sends its answer, success or
// not) once per turn taken: the records are then written in the order in which the
// database applied the changes, whatever order the answers go out in.
void replog_pending_set(Backend* be, const std::string& dn, std::string change_lines);
void replog_take_turn();
void replog_before_answer(bool succeeded);
void replog_before_success();
void replog_pending_finish(bool succeeded);

// Takes the companion lock of path (waiting while another process holds it) and opens
// path with the fopen mode. Returns the opened file with *lock_file set to the open,
// locked companion file; or null, with nothing held, after logging
// "could not open \"<name>\"" for the file that failed (the lock file, also when its
// name would be longer than REPLOG_LOCK_NAME_MAX, or the log).
FILE* open_locked(const std::string& path, const char* mode, FILE** lock_file);

// Closes fp (so the whole record is in the file), then releases the lock and closes
// the lock file.
void close_locked(FILE* fp, FILE* lock_file);

}  // namespace quarvel
