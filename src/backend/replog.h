// The replication log: every successful add, delete, modify and modify RDN appended as
// a text record to the file named by "replogfile" (the database's own, else the global
// one), for a separate reader that brings the replicas up to date.
//
// A record is a run of lines, each ended by a line feed, and ends with an empty line:
//   replica: <host[:port]>      once per "replica" line of the database, in order
//   time: <seconds since 1970>  the server's cached clock
//   dn: <DN>                    plain and unfolded when every byte is printable ASCII
//                               and the first is neither white space nor ":"; else
//                               "dn:: " and the base64 text, folded
//   changetype: add | delete | modify | modrdn, then the change:
//     add     one line per attribute value, in the stored entry text form
//     delete  nothing more
//     modify  per item "add: T", "delete: T" or "replace: T", one line per value in
//             the entry text form (plain or base64, folded), then "-"
//     modrdn  "newrdn: <RDN as received>" (or "newrdn:: " and base64, as for the DN),
//             "deleteoldrdn: 0|1", and for an entry moved below another parent
//             "newsuperior: <its DN, normalised>" (or base64, as for the DN)
//
// No byte a client sends can end a line or a record early: a DN, an RDN and a value
// holding a line feed (or any byte outside printable ASCII) are written in base64.
// The reader (replog_parse_record) takes exactly these lines in exactly this order
// and refuses anything else. The server reads each record back before it makes the
// change (replog_check_change) and refuses a change whose record would not read back
// or whose request to a replica would be longer than REPLOG_REQUEST_MAX, so that every
// change it accepts can be sent.
//
// The log is shared with its reader through a companion file, the log's path with
// ".lock" appended: an exclusive record lock on its first byte means the log is in
// use. The server holds it for the whole of one record, and replog_lock keeps the
// records of its own threads from interleaving.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/update_context.h"
#include "ber/ber_buffer.h"
#include "ber/octet_string.h"
#include "model/modification.h"

namespace quarvel {

struct Backend;
struct Entry;
struct Modification;

// The longest LDAP message the feeder sends: the longest a quarvel server reads. The
// server refuses a change whose request to a replica (with the last-modification
// items, the hashed passwords and the message id the feeder adds) would be longer.
inline constexpr size_t REPLOG_REQUEST_MAX = BER_MAX_ELEMENT_LENGTH;

// The most bytes of records that could not be written kept waiting for their log
// (replog_backlog_drained).
inline constexpr size_t REPLOG_BACKLOG_MAX = 16 * 1024 * 1024;

// The longest lock-file name (log path plus ".lock"); a longer one cannot be opened.
inline constexpr size_t REPLOG_LOCK_NAME_MAX = 259;

// Appended to the log's path: the file in which the feeder keeps the last record of
// the log each time it cuts the log empty (written and synced before the cut), so
// that a server that starts after the cut can still tell what it had appended last
// (replog_recover).
inline constexpr const char* REPLOG_LAST_SUFFIX = ".last";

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

// The whole text of one record, with the empty line that ends it.
std::string replog_record_text(const std::vector<std::string>& replicas, long time,
                               std::string_view dn, std::string_view change_lines);

// One record of the log, read back.
struct ReplogRecord {
  std::vector<std::string> replicas;
  long time = 0;
  std::string dn;
  std::string changetype;                                 // add, delete, modify, modrdn
  std::vector<std::pair<std::string, ValueArray>> attrs;  // add
  std::vector<Modification> mods;                         // modify
  std::string new_rdn;                                    // modrdn
  bool delete_old_rdn = false;                            // modrdn
  std::optional<std::string> new_superior;                // modrdn: a move
};

// Reads one record's text (without the empty line that ends it). Returns 0, or -1
// with *why (when given) saying which line is not what a record holds there: every
// line must be one the writer makes, in its place, and complete (a modify item ended
// by "-", values under their item's type, an add with at least one value, a modify
// with at least one item).
int replog_parse_record(std::string_view text, ReplogRecord* rec, std::string* why = nullptr);

// Splits text at record ends (an empty line). Returns the end offsets (just past each
// record's empty line) of the complete records in text.
std::vector<size_t> replog_record_ends(std::string_view text);

// Encodes the LDAP version 2 request of the record's change with message id msgid (a
// move adds the version 3 [0] newSuperior field, which a replica takes from its update
// DN). Returns 0, or -1 when the encoder failed.
int replog_encode_request(const ReplogRecord& rec, int32_t msgid, BerBuffer* ber);

// Checks the record of a change before the change is made: it must read back as one
// record with exactly this DN, and its request to a replica must fit in
// REPLOG_REQUEST_MAX. Returns 0, or an LDAP result code with *why set.
int replog_check_change(const std::string& dn, const std::string& change_lines, std::string* why);

// Opens (creating it) every log the databases write to, with its lock file, as the
// start does before it serves. Returns 0, or -1 with *error set to
// "could not open \"<file>\": <reason>".
int replog_open_all(std::string* error);

// The record of an update waiting for its success answer, kept in the operation's
// UpdateContext (update_context.h). The update handler sets it before it hands the
// request to the database; the database calls replog_before_success right before it
// sends a success answer, which writes and syncs the record, so that no client holds an
// acknowledgement of a change the log lacks. replog_pending_finish ends the hand-over:
// after a success whose record was not written yet (a database without the call) it
// writes it, and it drops the record of a failed update.
//
// The database calls replog_take_turn right after a change was committed, in the order
// of its commits (under the lock that orders them), and replog_before_answer (from
// where it sends its answer, success or not) once per turn taken: the records are then
// written in the order in which the database applied the changes, whatever order the
// answers go out in.
//
// replog_before_answer and replog_before_success return false when a record was due
// and could not be written whole and synced: the database then answers
// operationsError instead of success (the change is made on this server, but no
// replica will get it). Each function takes a null record as "nothing pending".
void replog_pending_set(ReplogPending* record, Backend* be, const std::string& dn,
                        std::string change_lines);
void replog_take_turn(ReplogPending* record);
bool replog_before_answer(ReplogPending* record, bool succeeded);
// A committed change whose record cannot be written is not lost: its record waits (and
// stays in its database's outbox) and goes into the log, in its place, with the next
// record written there. While more than REPLOG_BACKLOG_MAX bytes wait, this tries to
// write them; false when they still cannot be written, and the caller refuses the
// update before it changes anything (so a log that cannot be written holds no more
// than that in memory).
bool replog_backlog_drained();
bool replog_before_success(ReplogPending* record);
void replog_pending_finish(ReplogPending* record, bool succeeded);

// The whole text of a pending record as it is written now (the backend's replicas,
// the current time): what a database keeps with its commit (ReplogPending::text) when
// it holds records until they are in the file. Empty for nothing pending.
//
// Such a database sets the record's outbox: once the record is in the file and
// synced (replog_before_answer), replog_pending_finish tells the outbox
// (ReplogOutbox::appended), after the answer.
std::string replog_pending_text(const ReplogPending& record);

// Puts the records a database held when it last stopped (the texts, in the order they
// were committed) into the backend's log, as the database does when it opens: under
// the companion lock, it cuts off a record left half written at the log's end, leaves
// out the first *already records when the log (or, once the feeder has cut it empty,
// the feeder's REPLOG_LAST_SUFFIX file) already ends with them, appends the others
// and syncs. Returns 0 (also when the backend has no log), or -1 with *error set to
// "could not ... \"<file>\": <reason>".
int replog_recover(const Backend* be, const std::vector<std::string>& texts, size_t* already,
                   std::string* error);

// The last complete record of the log open as fd, whose records end at end (just past
// an empty line), into *text (empty when there is none). Returns 0, or -1 when the
// file could not be read.
int replog_last_record(int fd, off_t end, std::string* text);

// Takes the companion lock of path (waiting while another process holds it) and opens
// path with the fopen mode. Returns the opened file with *lock_file set to the open,
// locked companion file; or null, with nothing held, after logging
// "could not open \"<name>\": <reason>" for the file that failed (the lock file, also
// when its name would be longer than REPLOG_LOCK_NAME_MAX, or the log); *error, when
// given, receives the same text without the line feed.
FILE* open_locked(const std::string& path, const char* mode, FILE** lock_file,
                  std::string* error = nullptr);

// Closes fp (so the whole record is in the file), then releases the lock and closes
// the lock file.
void close_locked(FILE* fp, FILE* lock_file);

}  // namespace quarvel
