// The feeder's positions and the truncation of the log (see tools/replicate_positions.h).
#include "tools/replicate_positions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "backend/replog.h"
#include "platform/debug_log.h"
#include "tools/replicate_log.h"

namespace quarvel {

namespace {

int sync_parent_dir(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return -1;
  int rc = fsync(fd);
  close(fd);
  return rc;
}

// Keeps the log's last record (the log ends at end) in the log's REPLOG_LAST_SUFFIX
// file, synced, before the log is cut empty: a server that stopped after appending it
// and before its database let it go tells so by it when it starts again
// (replog_recover). Returns 0, or -1 (logged) when it could not be kept: the log is
// then not cut this time.
int keep_last_record(const std::string& log_path, int log_fd, off_t end) {
  std::string last;
  const std::string path = log_path + REPLOG_LAST_SUFFIX;
  if (replog_last_record(log_fd, end, &last) != 0) {
    debug_log(LOG_ANY, "%s: read failed: %s\n", log_path.c_str(), strerror(errno));
    return -1;
  }
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  size_t done = 0;
  while (ok && done < last.size()) {
    ssize_t n = write(fd, last.data() + done, last.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = ok && fdatasync(fd) == 0;
  if (!ok) debug_log(LOG_ANY, "%s: write failed: %s\n", path.c_str(), strerror(errno));
  if (fd >= 0) close(fd);
  return ok ? 0 : -1;
}

}  // namespace

FeedPositions::FeedPositions(std::string log_path, std::vector<std::string> names)
    : log_path_(std::move(log_path)),
      state_path_(log_path_ + ".state"),
      names_(std::move(names)),
      positions_(names_.size(), 0),
      unsynced_(names_.size(), 0) {}

FeedPositions::~FeedPositions() {
  if (state_fd_ >= 0) close(state_fd_);
}

std::string FeedPositions::state_text() const {
  std::string text;
  for (size_t i = 0; i < names_.size(); ++i) {
    char num[32];
    snprintf(num, sizeof num, "%020llu", static_cast<unsigned long long>(positions_[i]));
    text += num;
    text += ' ';
    text += names_[i];
    text += '\n';
  }
  return text;
}

int FeedPositions::write_locked() {
  std::string text = state_text();
  if (pwrite(state_fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    debug_log(LOG_ANY, "%s: write failed: %s\n", state_path_.c_str(), strerror(errno));
    return -1;
  }
  return 0;
}

int FeedPositions::load() {
  state_fd_ = open(state_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (state_fd_ < 0) {
    debug_log(LOG_ANY, "could not open \"%s\": %s\n", state_path_.c_str(), strerror(errno));
    return -1;
  }
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(state_fd_, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  struct stat st {};
  uint64_t size = stat(log_path_.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  MutexGuard guard(mu_);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) break;
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    size_t sp = line.find(' ');
    if (sp == std::string::npos) continue;
    uint64_t value = strtoull(line.c_str(), nullptr, 10);
    std::string name = line.substr(sp + 1);
    for (size_t i = 0; i < names_.size(); ++i) {
      if (names_[i] != name) continue;
      if (value > size) {
        // The log is shorter than what was sent: it was cut behind the feeder's back.
        debug_log(LOG_ANY, "replica %s: position %llu past the end of %s; starting at 0\n",
                  name.c_str(), static_cast<unsigned long long>(value), log_path_.c_str());
        value = 0;
      }
      positions_[i] = value;
    }
  }
  // The file is rewritten whole: shrink it when the set of replicas changed.
  std::string now = state_text();
  if (now.size() != text.size() && ftruncate(state_fd_, 0) != 0) return -1;
  if (write_locked() != 0 || fdatasync(state_fd_) != 0) return -1;
  sync_parent_dir(state_path_);
  for (size_t i = 0; i < names_.size(); ++i) {
    debug_log(LOG_ANY, "replica %s: starting at position %llu of %s\n", names_[i].c_str(),
              static_cast<unsigned long long>(positions_[i]), log_path_.c_str());
  }
  return 0;
}

uint64_t FeedPositions::position(size_t i) {
  MutexGuard guard(mu_);
  return positions_[i];
}

void FeedPositions::advance(size_t i, uint64_t end) {
  MutexGuard guard(mu_);
  positions_[i] = end;
  write_locked();
  unsynced_[i] = 1;
}

void FeedPositions::sync(size_t i) {
  if (!unsynced_[i]) return;
  // One sync covers every write before it, so it need not hold the lock.
  if (fdatasync(state_fd_) != 0) {
    debug_log(LOG_ANY, "%s: sync failed: %s\n", state_path_.c_str(), strerror(errno));
  }
  unsynced_[i] = 0;
}

bool FeedPositions::read(size_t i, bool from_position, uint64_t* from, std::string* text) {
  MutexGuard guard(mu_);
  if (from_position) *from = positions_[i];
  struct stat st {};
  if (stat(log_path_.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) <= *from) {
    return false;
  }
  return feed_log_read(log_path_, *from, text);
}

void FeedPositions::maybe_truncate(bool force) {
  MutexGuard guard(mu_);
  struct stat st {};
  if (stat(log_path_.c_str(), &st) != 0 || st.st_size == 0) return;
  if (!force && st.st_size < kTruncateBytes && time(nullptr) - st.st_mtime < kTruncateIdleSeconds) {
    return;
  }
  for (uint64_t p : positions_) {
    if (p != static_cast<uint64_t>(st.st_size)) return;
  }
  FILE* lock_file = nullptr;
  FILE* fp = open_locked(log_path_, "r+", &lock_file);
  if (fp == nullptr) return;
  // Under the lock no record can be appended: look again.
  if (fstat(fileno(fp), &st) == 0) {
    bool all = true;
    for (uint64_t p : positions_) all = all && p == static_cast<uint64_t>(st.st_size);
    if (all && keep_last_record(log_path_, fileno(fp), st.st_size) != 0) all = false;
    if (all) {
      uint64_t size = static_cast<uint64_t>(st.st_size);
      for (uint64_t& p : positions_) p = 0;
      if (write_locked() == 0 && fdatasync(state_fd_) == 0) {
        if (ftruncate(fileno(fp), 0) == 0) {
          fsync(fileno(fp));
          debug_log(LOG_ANY, "%s: every replica has every record: log truncated (%llu bytes)\n",
                    log_path_.c_str(), static_cast<unsigned long long>(size));
        } else {
          debug_log(LOG_ANY, "%s: truncate failed: %s\n", log_path_.c_str(), strerror(errno));
        }
      } else {
        for (uint64_t& p : positions_) p = size;
        write_locked();
      }
    }
  }
  close_locked(fp, lock_file);
}

}  // namespace quarvel
