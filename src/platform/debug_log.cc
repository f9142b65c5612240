// The diagnostic log: file choice, time stamps and line continuation.
#include "platform/debug_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "platform/program_folders.h"
#include "platform/thread.h"

namespace quarvel {

namespace {
std::atomic<LogOpenFailureFn> open_failure_reporter{nullptr};
// Counters 000 to 998 of the names of one day.
constexpr int kLogNamesPerDay = 999;
}  // namespace

void debug_log_set_open_failure_reporter(LogOpenFailureFn report) {
  open_failure_reporter.store(report);
}

std::atomic<int32_t> log_mask{256};
int32_t configured_log_level = 256;

namespace {

// An open log file (or standard error in console mode). Writers hold a reference
// while they write, so a rotation that drops the file never closes a descriptor
// under a write in progress (nor lets a new file of the process take its number).
struct LogFile {
  int fd;
  bool owned;           // false for standard error
  uint64_t generation;  // which file of the run this is
  LogFile(int f, bool own, uint64_t g) : fd(f), owned(own), generation(g) {}
  ~LogFile() {
    if (owned) close(fd);
  }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
};

// The file messages go to; null until the first message and after a rotation. Read
// without a lock by every message.
std::atomic<std::shared_ptr<LogFile>> log_file;

// Serialises opening and dropping the file and guards the state below; never held
// while a message is formatted or written.
Mutex log_mutex;
// Files opened or dropped so far: a line a thread left open in an earlier file is not
// continued in the next one.
uint64_t log_generation GUARDED_BY(log_mutex) = 0;
// All 999 names of the day were taken.
bool names_exhausted GUARDED_BY(log_mutex) = false;
// The event for a log file that cannot be made was written.
bool open_failure_reported GUARDED_BY(log_mutex) = false;
// The date and counter of the last file this process opened: a later file of the same
// day gets a higher counter.
std::string last_opened_date GUARDED_BY(log_mutex);
int last_opened_counter GUARDED_BY(log_mutex) = -1;

// Each thread continues its own open line: a message without a final newline is
// continued by the same thread's next message (in the same file), and pieces of
// different threads never share a time stamp.
thread_local bool open_line = false;
thread_local uint64_t open_line_generation = 0;

// The formatted stamp of the last second this thread wrote in, so that a thread
// formats the clock once a second at most.
thread_local time_t stamp_second = static_cast<time_t>(-1);
thread_local char stamp_text[32];
thread_local size_t stamp_length = 0;

// The counters of the day's names that are in use in the log folder: a live file
// (id<date>.NNN) and every name made from one by renaming it (a logrotate copy such as
// id<date>.NNN.1 or id<date>.NNN.1.gz, or a dated copy id<date>.NNN-20270101). Fills
// used and returns the highest counter found, -1 when none is; false when the folder
// cannot be read.
bool counters_in_use(const std::string& folder, const char* date, std::vector<bool>* used,
                     int* highest) {
  *highest = -1;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return false;
  std::string prefix = std::string("id") + date + ".";
  while (struct dirent* ent = readdir(dir)) {
    const char* name = ent->d_name;
    if (strncmp(name, prefix.c_str(), prefix.size()) != 0) continue;
    const char* digits = name + prefix.size();
    if (!isdigit(static_cast<unsigned char>(digits[0])) ||
        !isdigit(static_cast<unsigned char>(digits[1])) ||
        !isdigit(static_cast<unsigned char>(digits[2])) ||
        isdigit(static_cast<unsigned char>(digits[3]))) {
      continue;
    }
    int counter = (digits[0] - '0') * 100 + (digits[1] - '0') * 10 + (digits[2] - '0');
    if (counter >= kLogNamesPerDay) continue;
    (*used)[static_cast<size_t>(counter)] = true;
    *highest = std::max(*highest, counter);
  }
  closedir(dir);
  return true;
}

bool file_exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Opens the log file for this run. Returns false (and writes nothing) when no file
// can be chosen; a later message tries again, except once every name of the day is
// taken, which is reported once on standard error. REQUIRES: log_mutex held.
//
// The name is one never used before: one above the highest counter of the day in the
// folder, renamed copies included, and above every file of the day this process has
// opened (a rotation whose renamed copy has gone since still gets a new name). Only when
// the counters of the day have run out is a gap taken, a counter without any file.
bool open_log_file() REQUIRES(log_mutex) {
  if (console_mode) {
    log_file.store(std::make_shared<LogFile>(STDERR_FILENO, false, ++log_generation));
    return true;
  }
  if (names_exhausted) return false;
  time_t now = time(nullptr);
  if (now == static_cast<time_t>(-1)) return false;
  struct tm tm_utc;
  if (gmtime_r(&now, &tm_utc) == nullptr) return false;
  char date[16];
  strftime(date, sizeof date, "%y%m%d", &tm_utc);
  std::vector<bool> used(kLogNamesPerDay, false);
  int highest = -1;
  if (!counters_in_use(log_folder, date, &used, &highest)) highest = -1;
  if (last_opened_date == date) {
    highest = std::max(highest, last_opened_counter);
    for (int c = 0; c <= last_opened_counter; ++c) used[static_cast<size_t>(c)] = true;
  }
  std::vector<int> order;
  for (int c = highest + 1; c < kLogNamesPerDay; ++c) order.push_back(c);
  for (int c = 0; c < highest; ++c) {
    if (!used[static_cast<size_t>(c)]) order.push_back(c);
  }
  for (int counter : order) {
    char name[32];
    snprintf(name, sizeof name, "id%s.%3.3d", date, counter);
    std::string path = log_folder + name;
    // A folder that cannot be listed still shows which plain names exist.
    if (file_exists(path)) continue;
    // Appending: each line's single write lands whole at the end, whichever thread
    // writes it. Never an existing file: another process may have made it just now.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd >= 0) {
      log_file.store(std::make_shared<LogFile>(fd, true, ++log_generation));
      last_opened_date = date;
      last_opened_counter = counter;
      open_failure_reported = false;
      return true;
    }
    // Without a log file every message of the run would be lost without a word: say
    // so once in the event log.
    if (!open_failure_reported) {
      open_failure_reported = true;
      if (LogOpenFailureFn report = open_failure_reporter.load()) report(path.c_str(), errno);
    }
    return false;
  }
  names_exhausted = true;
  fprintf(stderr, "quarvel: all log file names of %s in %s are taken; not logging\n", date,
          log_folder.c_str());
  return false;
}

// The current log file, opened on first use; null when none can be opened.
std::shared_ptr<LogFile> current_log_file() {
  std::shared_ptr<LogFile> file = log_file.load();
  if (file) return file;
  MutexGuard lock(log_mutex);
  file = log_file.load();
  if (!file && open_log_file()) file = log_file.load();
  return file;
}

// Drops the current file; it is closed once no write uses it any more. REQUIRES:
// log_mutex held.
void drop_log_file_locked() REQUIRES(log_mutex) {
  log_file.store(nullptr);
  ++log_generation;
}

// The UTC time stamp and tab that start a line, in this thread's cache; false when the
// clock cannot be read.
bool refresh_stamp() {
  time_t now = time(nullptr);
  if (now == static_cast<time_t>(-1)) return false;
  if (now == stamp_second) return true;
  struct tm tm_utc;
  if (gmtime_r(&now, &tm_utc) == nullptr) return false;
  size_t n = strftime(stamp_text, sizeof stamp_text - 1, "%Y%m%d  %H:%M:%S", &tm_utc);
  stamp_text[n] = '\t';
  stamp_length = n + 1;
  stamp_second = now;
  return true;
}

// Writes all of data with one write (a file or pipe takes it whole); a short write
// (a full disk, a signal) goes on with the rest.
void write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Puts errno back as it was when the guard was made.
class ErrnoGuard {
 public:
  ErrnoGuard() : saved_(errno) {}
  ~ErrnoGuard() { errno = saved_; }
  ErrnoGuard(const ErrnoGuard&) = delete;
  ErrnoGuard& operator=(const ErrnoGuard&) = delete;

 private:
  int saved_;
};

}  // namespace

void debug_log_write(int level, const char* format, ...) {
  if ((level & log_mask) == 0) return;
  // Callers log a failure and then act on its errno.
  ErrnoGuard errno_guard;

  // The text is formatted behind room for the stamp (on the stack for the usual short
  // line), so that stamp and text go out in one write.
  constexpr size_t kStampRoom = sizeof stamp_text;
  char small[512];
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(small + kStampRoom, sizeof small - kStampRoom, format, copy);
  va_end(copy);
  if (n <= 0) {
    va_end(args);
    return;
  }
  std::string large;
  char* text = small + kStampRoom;
  if (static_cast<size_t>(n) >= sizeof small - kStampRoom) {
    large.resize(kStampRoom + static_cast<size_t>(n));
    text = large.data() + kStampRoom;
    vsnprintf(text, static_cast<size_t>(n) + 1, format, args);
  }
  va_end(args);

  std::shared_ptr<LogFile> file = current_log_file();
  if (!file) return;
  size_t prefix = 0;
  if (!open_line || open_line_generation != file->generation) {
    if (!refresh_stamp()) return;
    prefix = stamp_length;
    memcpy(text - prefix, stamp_text, prefix);
  }
  write_all(file->fd, text - prefix, prefix + static_cast<size_t>(n));
  open_line = text[n - 1] != '\n';
  open_line_generation = file->generation;
}

void debug_log_rotate() {
  MutexGuard lock(log_mutex);
  std::shared_ptr<LogFile> file = log_file.load();
  if (!file || !file->owned) return;
  drop_log_file_locked();
}

void debug_log_reset() {
  MutexGuard lock(log_mutex);
  drop_log_file_locked();
  names_exhausted = false;
  open_failure_reported = false;
  last_opened_date.clear();
  last_opened_counter = -1;
}

}  // namespace quarvel
