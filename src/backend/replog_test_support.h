// A piece of the replication log that only the log itself and its tests call: the
// server's updates write their records through the hand-over of backend/replog.h
// (replog_pending_set and the calls of the database around its answer).
#pragma once

#include <string>

namespace quarvel {

struct Backend;

// A test setting of the server's environment that stops the process at once (as a
// kill -9 would), with exit status REPLOG_CRASH_EXIT, at one record written to the
// replication log: "before-append:N" right before the Nth record is appended (its
// change committed and on disk), "after-append:N" right after the Nth record is in
// the file and synced (before its database lets it go).
inline constexpr const char* REPLOG_CRASH_VARIABLE = "QUARVEL_TEST_REPLOG_CRASH";
inline constexpr int REPLOG_CRASH_EXIT = 86;

// Appends one record with the given change lines: the backend's replica lines, the
// time, the DN and change_lines, and syncs the log to disk before it returns. Returns
// 0 (also when no log file is configured), or -1 when the record could not be written
// whole and synced (logged; a record cut short is cut off again, so that the next one
// starts where it would have).
int replog_append_lines(Backend* be, const std::string& dn, const std::string& change_lines);

}  // namespace quarvel
