// The feeder's reader of a replication log: the records from an offset on, read under
// the log's companion lock, each read back by the server's strict parser.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backend/replog.h"
#include "tools/replicate_window.h"

namespace quarvel {

// One complete record of the log.
struct FeedRecord {
  uint64_t start = 0;  // offset of its first byte
  uint64_t end = 0;    // offset just past its empty line
  std::string text;    // without the empty line
  bool parsed = false;
  std::string why;  // what the parser refused, when not parsed
  ReplogRecord rec;
  ChangeScope scope;
};

// Reads the log from offset from on, under its companion lock: about 4 MiB at most,
// more when a record is longer. Returns false when nothing was read. The companion
// lock is a record lock of the process: the caller lets one thread at a time use it.
bool feed_log_read(const std::string& path, uint64_t from, std::string* text);

// The complete records of text, read at offset base of the log, in order.
std::vector<FeedRecord> feed_log_records(std::string_view text, uint64_t base);

// The complete records in the log after offset from (counted by their empty lines).
uint64_t feed_log_records_after(const std::string& path, uint64_t from);

}  // namespace quarvel
