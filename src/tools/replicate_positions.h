// How far each replica of one log has been sent, and the truncation of the log once
// every replica has everything.
//
// The positions live beside the log in <log>.state, one fixed-width line per replica,
// "<position in 20 digits> <host[:port]>\n", rewritten in place. A replica's position
// is the end of the longest run of records from the start of the log that it has
// (acknowledged, refused for good, or not meant for it); it is synced before the
// feeder waits for the replica's next answers or for new records, so that a crash
// sends records again but never skips one.
//
// When every replica has everything (and the log has grown to kTruncateBytes or been
// idle for kTruncateIdleSeconds, or the feeder stops), the log is truncated under its
// lock and the positions start again at 0 (positions first, so that a crash in between
// only sends records again). Before that the log's last record is kept, synced, in
// <log>.last (REPLOG_LAST_SUFFIX, replog.h), for the server's start.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "platform/thread.h"

namespace quarvel {

inline constexpr off_t kTruncateBytes = 64 * 1024;
inline constexpr time_t kTruncateIdleSeconds = 2;

class FeedPositions {
 public:
  // names: the replicas of the log, in order; replica i below is names[i].
  FeedPositions(std::string log_path, std::vector<std::string> names);
  ~FeedPositions();
  FeedPositions(const FeedPositions&) = delete;
  FeedPositions& operator=(const FeedPositions&) = delete;

  // Opens (making it) and reads the state file, then writes it back whole and synced.
  // A position past the end of the log starts again at 0. Returns 0 or -1 (logged).
  int load();

  uint64_t position(size_t i);

  // Moves replica i's position to end (written, not synced; see sync). Only replica
  // i's own thread calls advance and sync for it.
  void advance(size_t i, uint64_t end);

  // Syncs the state file when replica i's position moved since its last sync.
  void sync(size_t i);

  // Reads the log for replica i (feed_log_read): from its position when from_position
  // (*from is set to it), else from *from. Under the positions' lock, so that no
  // truncation comes between the offset and the read.
  bool read(size_t i, bool from_position, uint64_t* from, std::string* text);

  // Truncates the log when every replica has everything, and the log has grown to
  // kTruncateBytes or has been idle for kTruncateIdleSeconds (or force): records that
  // trickle in are cut off in batches, not one by one. Called now and then.
  void maybe_truncate(bool force = false);

 private:
  std::string state_text() const REQUIRES(mu_);
  int write_locked() REQUIRES(mu_);

  const std::string log_path_;
  const std::string state_path_;
  const std::vector<std::string> names_;
  int state_fd_ = -1;
  // Guards the positions and every use of the log's companion lock: it is a record
  // lock of this process, so any close of the lock file by one thread would release
  // it for all.
  Mutex mu_;
  std::vector<uint64_t> positions_ GUARDED_BY(mu_);
  std::vector<char> unsynced_;  // by replica: moved since the last sync (its thread only)
};

}  // namespace quarvel
