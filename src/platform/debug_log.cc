// The diagnostic log: file choice, time stamps, line continuation, and the per-thread
// buffers with their writer thread.
#include "platform/debug_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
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
#include <limits>
#include <memory>
#include <queue>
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
// Files dropped so far (rotations and resets): the same rule for buffered lines, whose
// file is chosen only when the writer writes them.
std::atomic<uint64_t> log_drops{0};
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
  log_drops.fetch_add(1);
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

// ---- The buffered way: one buffer per thread, one writer.

// A buffer holds records in the order its thread made them, each a header (the
// monotonic clock in nanoseconds when it was made, then its length) and its bytes.
struct RecordHeader {
  uint64_t made_ns;
  uint32_t length;
};
constexpr size_t kNoRecord = std::numeric_limits<size_t>::max();

// Held by whoever writes a round out (the writer thread, a flush, a rotation, a thread
// whose buffer is full): the writer's side of every buffer. Never taken by a message
// in the ordinary way; taken before log_mutex.
Mutex round_mutex ACQUIRED_BEFORE(log_mutex);

// One thread's buffer. Its lock is taken by that thread for each message and by a round
// for an instant (to take what the buffer holds); no other thread ever takes it.
struct ThreadLog {
  Mutex lock;
  std::string records GUARDED_BY(lock);
  // The offset of the last record while its line is open and the record is still here,
  // so that the line's next piece joins it; kNoRecord otherwise.
  size_t open_record GUARDED_BY(lock) = kNoRecord;
  bool finished GUARDED_BY(lock) = false;  // its thread has ended
  // Taken by a round and not written yet: records made at or after the round's cut.
  std::string pending GUARDED_BY(round_mutex);
  size_t pending_pos GUARDED_BY(round_mutex) = 0;
};

// Every thread's buffer, from its first message until a round finds it ended and
// empty. Taken once per thread (at its first message) and once per round. Never
// freed: threads may still log while the process exits.
Mutex registry_lock;
std::vector<std::shared_ptr<ThreadLog>>* const registry PT_GUARDED_BY(registry_lock) =
    new std::vector<std::shared_ptr<ThreadLog>>();

// Which way messages go: written by their caller, or buffered for the writer.
std::atomic<bool> buffered{false};

// The writer thread and how it is woken: it sleeps without a limit only when it found
// nothing to write (writer_idle), and then the next message wakes it.
Mutex writer_control_lock;  // start and stop
ThreadHandle writer_thread GUARDED_BY(writer_control_lock);
bool writer_running GUARDED_BY(writer_control_lock) = false;
bool exit_flush_registered GUARDED_BY(writer_control_lock) = false;
Mutex wake_mutex;
CondVar wake_cv;
std::atomic<bool> writer_idle{false};
std::atomic<bool> writer_stop{false};

uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

// The calling thread's buffer (kept alive by the registry), and the key whose destructor
// marks it ended when the thread ends; a round then writes what is left and lets it go.
// A key rather than a thread_local object with a destructor: registering one of those
// allocates in the C library for every thread, which a thread still running at exit
// shows as a leak.
thread_local ThreadLog* own_thread_log = nullptr;
pthread_key_t thread_log_key;
pthread_once_t thread_log_key_once = PTHREAD_ONCE_INIT;

void thread_log_ended(void* p) {
  auto* log = static_cast<ThreadLog*>(p);
  {
    MutexGuard guard(log->lock);
    log->finished = true;
  }
  // A message from a later destructor of this thread starts a buffer of its own.
  own_thread_log = nullptr;
}

void make_thread_log_key() { pthread_key_create(&thread_log_key, thread_log_ended); }

ThreadLog* thread_log() {
  if (own_thread_log == nullptr) {
    pthread_once(&thread_log_key_once, make_thread_log_key);
    auto log = std::make_shared<ThreadLog>();
    {
      MutexGuard guard(registry_lock);
      registry->push_back(log);
    }
    own_thread_log = log.get();
    pthread_setspecific(thread_log_key, own_thread_log);
  }
  return own_thread_log;
}

std::vector<std::shared_ptr<ThreadLog>> registry_copy() {
  MutexGuard guard(registry_lock);
  return *registry;
}

// The next record of a buffer's pending bytes that is due (made before cut).
bool next_due(const ThreadLog& log, uint64_t cut, RecordHeader* header) REQUIRES(round_mutex) {
  if (log.pending_pos + sizeof(RecordHeader) > log.pending.size()) return false;
  std::memcpy(header, log.pending.data() + log.pending_pos, sizeof(RecordHeader));
  return header->made_ns < cut;
}

// One round: takes what every buffer holds and writes, in one write, every record
// made before the cut (all of them when everything is set), merged by the time each
// was made. A record made at or after the cut waits for the next round: a buffer looked
// at later in the round may still get records made before the cut but none made after
// it, so what is written is a prefix of the merged order of all lines. True when
// something was written or is left waiting.
bool write_round(bool everything) REQUIRES(round_mutex) {
  // Read before any buffer is looked at: a record made after its buffer was taken was
  // made after this instant too.
  const uint64_t cut = everything ? std::numeric_limits<uint64_t>::max() : monotonic_ns();
  std::vector<std::shared_ptr<ThreadLog>> logs = registry_copy();
  std::vector<bool> ended(logs.size(), false);
  for (size_t i = 0; i < logs.size(); ++i) {
    ThreadLog& log = *logs[i];
    MutexGuard guard(log.lock);
    if (!log.records.empty()) {
      if (log.pending.empty()) {
        log.pending.swap(log.records);  // the thread keeps the emptied storage
        log.pending_pos = 0;
      } else {
        log.pending.append(log.records);
      }
      log.records.clear();
    }
    log.open_record = kNoRecord;
    ended[i] = log.finished;
  }

  using Head = std::pair<uint64_t, size_t>;  // made_ns, buffer index
  std::priority_queue<Head, std::vector<Head>, std::greater<Head>> heads;
  for (size_t i = 0; i < logs.size(); ++i) {
    RecordHeader h;
    if (next_due(*logs[i], cut, &h)) heads.emplace(h.made_ns, i);
  }
  std::string out;
  while (!heads.empty()) {
    ThreadLog& log = *logs[heads.top().second];
    const size_t index = heads.top().second;
    heads.pop();
    RecordHeader h;
    std::memcpy(&h, log.pending.data() + log.pending_pos, sizeof h);
    out.append(log.pending, log.pending_pos + sizeof h, h.length);
    log.pending_pos += sizeof h + h.length;
    if (next_due(log, cut, &h)) heads.emplace(h.made_ns, index);
  }
  bool waiting = false;
  for (const auto& log : logs) {
    if (log->pending_pos >= log->pending.size()) {
      log->pending.clear();
      log->pending_pos = 0;
    } else {
      log->pending.erase(0, log->pending_pos);
      log->pending_pos = 0;
      waiting = true;
    }
  }
  if (!out.empty()) {
    if (std::shared_ptr<LogFile> file = current_log_file())
      write_all(file->fd, out.data(), out.size());
  }

  // A buffer whose thread has ended and that holds nothing more is let go.
  bool any_ended = false;
  for (size_t i = 0; i < logs.size(); ++i)
    any_ended = any_ended || (ended[i] && logs[i]->pending.empty());
  if (any_ended) {
    MutexGuard guard(registry_lock);
    for (size_t i = 0; i < logs.size(); ++i) {
      if (!ended[i] || !logs[i]->pending.empty()) continue;
      bool empty;
      {
        MutexGuard log_guard(logs[i]->lock);
        empty = logs[i]->records.empty();
      }
      if (!empty) continue;
      auto it = std::find(registry->begin(), registry->end(), logs[i]);
      if (it != registry->end()) registry->erase(it);
    }
  }
  return waiting || !out.empty();
}

// True when some buffer holds a record no round has taken.
bool anything_buffered() {
  for (const auto& log : registry_copy()) {
    MutexGuard guard(log->lock);
    if (!log->records.empty()) return true;
  }
  return false;
}

void wake_writer() {
  if (writer_idle.load(std::memory_order_acquire) && writer_idle.exchange(false)) {
    MutexGuard guard(wake_mutex);
    wake_cv.notify_one();
  }
}

void* writer_main(void*) {
  for (;;) {
    bool busy;
    {
      MutexGuard round(round_mutex);
      busy = write_round(false);
    }
    if (writer_stop.load()) return nullptr;
    UniqueLock guard(wake_mutex);
    if (busy) {
      // Lines keep coming: gather them for one interval, then write them in one go.
      if (!writer_stop.load()) wake_cv.wait_for(guard, LOG_FLUSH_INTERVAL);
      continue;
    }
    guard.unlock();
    // Nothing came since the last round: sleep until a message wakes the writer. The
    // flag is set before the buffers are looked at again, and a message looks at the
    // flag after it has let go of its buffer's lock, so one of the two sees the other.
    writer_idle.store(true);
    if (anything_buffered()) {
      writer_idle.store(false);
      continue;
    }
    guard.lock();
    while (writer_idle.load() && !writer_stop.load()) wake_cv.wait(guard);
  }
}

// Appends one message (prefix bytes of stamp, then the text) to the thread's buffer,
// joining the open record of its line when it is still there.
void buffer_message(const char* bytes, size_t size, bool ends_line) {
  ThreadLog* log = thread_log();
  bool full;
  {
    MutexGuard guard(log->lock);
    if (log->open_record != kNoRecord) {
      RecordHeader h;
      std::memcpy(&h, log->records.data() + log->open_record, sizeof h);
      h.length += static_cast<uint32_t>(size);
      std::memcpy(log->records.data() + log->open_record, &h, sizeof h);
      log->records.append(bytes, size);
    } else {
      // The clock is read under the buffer's lock: a round that took the buffer before
      // this record read its cut before this instant.
      RecordHeader h{monotonic_ns(), static_cast<uint32_t>(size)};
      const size_t offset = log->records.size();
      log->records.append(reinterpret_cast<const char*>(&h), sizeof h);
      log->records.append(bytes, size);
      log->open_record = offset;
    }
    if (ends_line) log->open_record = kNoRecord;
    full = log->records.size() > LOG_THREAD_BUFFER_LIMIT;
  }
  wake_writer();
  // The writer stopped meanwhile (its last round may have missed this message), or it
  // cannot keep up: write a round here.
  if (full || !buffered.load()) {
    MutexGuard round(round_mutex);
    write_round(!buffered.load());
  }
}

// At exit() the writer is stopped (its condition variable and locks are static objects
// about to be destroyed) and everything is written.
void flush_at_exit() {
  debug_log_stop_writer();
  debug_log_flush();
}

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

  if (buffered.load(std::memory_order_relaxed)) {
    const uint64_t drops = log_drops.load();
    size_t prefix = 0;
    if (!open_line || open_line_generation != drops) {
      if (!refresh_stamp()) return;
      prefix = stamp_length;
      memcpy(text - prefix, stamp_text, prefix);
    }
    const bool ends_line = text[n - 1] == '\n';
    buffer_message(text - prefix, prefix + static_cast<size_t>(n), ends_line);
    open_line = !ends_line;
    open_line_generation = drops;
    return;
  }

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

bool debug_log_start_writer() {
  MutexGuard control(writer_control_lock);
  if (writer_running) return true;
  writer_stop.store(false);
  writer_idle.store(false);
  buffered.store(true);
  if (thread_create(writer_thread, writer_main, nullptr) != 0) {
    buffered.store(false);
    MutexGuard round(round_mutex);
    write_round(true);
    return false;
  }
  writer_running = true;
  if (!exit_flush_registered) {
    exit_flush_registered = true;
    atexit(flush_at_exit);
  }
  return true;
}

void debug_log_flush() {
  ErrnoGuard errno_guard;
  MutexGuard round(round_mutex);
  write_round(true);
}

void debug_log_stop_writer() {
  MutexGuard control(writer_control_lock);
  if (!writer_running) return;
  // Messages from now on are written by their callers; one that was buffered while
  // this changed is written by the round below or by its own thread.
  buffered.store(false);
  writer_stop.store(true);
  {
    MutexGuard guard(wake_mutex);
    wake_cv.notify_all();
  }
  thread_join(writer_thread);
  writer_running = false;
  MutexGuard round(round_mutex);
  write_round(true);
}

void debug_log_rotate() {
  // What was logged before the rotation goes into the file being closed.
  MutexGuard round(round_mutex);
  write_round(true);
  MutexGuard lock(log_mutex);
  std::shared_ptr<LogFile> file = log_file.load();
  if (!file || !file->owned) return;
  drop_log_file_locked();
}

void debug_log_reset() {
  MutexGuard round(round_mutex);
  write_round(true);
  MutexGuard lock(log_mutex);
  drop_log_file_locked();
  names_exhausted = false;
  open_failure_reported = false;
  last_opened_date.clear();
  last_opened_counter = -1;
}

}  // namespace quarvel
