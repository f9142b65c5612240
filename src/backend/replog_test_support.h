// A piece of the replication log that only the log itself and its tests call: the
// server's updates write their records through the hand-over of backend/replog.h
// (replog_pending_set and the calls of the database around its answer).
#pragma once

#include <string>

namespace quarvel {

struct Backend;

// Appends one record with the given change lines: the backend's replica lines, the
// time, the DN and change_lines, and syncs the log to disk before it returns. Returns
// 0 (also when no log file is configured), or -1 when the record could not be written
// whole and synced (logged; a record cut short is cut off again, so that the next one
// starts where it would have).
int replog_append_lines(Backend* be, const std::string& dn, const std::string& change_lines);

}  // namespace quarvel
