// The diagnostic log: file choice, time stamps and line continuation.
#include "service/debug_log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "service/server_main.h"
#include "service/service_commands.h"
#include "service/startup_state.h"

namespace quarvel {

int32_t log_mask = 256;
int32_t configured_log_level = 256;

namespace {

std::mutex log_mutex;          // guards the stream, the flag and the exhausted notice
FILE* log_stream = nullptr;    // stderr in console mode, else the chosen file
bool at_line_start = true;
bool names_exhausted = false;  // all 999 names of the day were taken
bool open_failure_reported = false;  // the event for a log file that cannot be made

bool file_exists(const std::string& path) {
  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) return false;
  fclose(f);
  return true;
}

// Opens the log stream for this run. Returns false (and writes nothing) when no file
// can be chosen; a later message tries again, except once every name of the day is
// taken, which is reported once on standard error.
bool open_log_stream() {
  if (console_mode) {
    log_stream = stderr;
    return true;
  }
  if (names_exhausted) return false;
  time_t now = time(nullptr);
  if (now == static_cast<time_t>(-1)) return false;
  struct tm tm_utc;
  if (gmtime_r(&now, &tm_utc) == nullptr) return false;
  char date[16];
  strftime(date, sizeof date, "%y%m%d", &tm_utc);
  for (int counter = 0; counter < 999; ++counter) {
    char name[32];
    snprintf(name, sizeof name, "id%s.%3.3d", date, counter);
    std::string path = log_folder + name;
    if (file_exists(path)) continue;
    log_stream = fopen(path.c_str(), "w+");
    if (log_stream != nullptr) {
      open_failure_reported = false;
      return true;
    }
    // Without a log file every message of the run would be lost without a word: say
    // so once in the event log.
    if (!open_failure_reported) {
      open_failure_reported = true;
      char text[sizeof error_text];
      format_last_error(text, sizeof text);
      std::string message = "Could not open log file " + path + " - " + text;
      report_event(message.c_str());
    }
    return false;
  }
  names_exhausted = true;
  fprintf(stderr, "quarvel: all log file names of %s in %s are taken; not logging\n", date,
          log_folder.c_str());
  return false;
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

void debug_log(int level, const char* format, ...) {
  if ((level & log_mask) == 0) return;
  // Callers log a failure and then act on its errno.
  ErrnoGuard errno_guard;

  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text;
  if (n > 0) {
    text.resize(static_cast<size_t>(n));
    vsnprintf(text.data(), text.size() + 1, format, args);
  }
  va_end(args);

  if (text.empty()) return;

  std::lock_guard<std::mutex> lock(log_mutex);
  if (log_stream == nullptr && !open_log_stream()) return;

  std::string line;
  if (at_line_start) {
    time_t now = time(nullptr);
    struct tm tm_utc;
    if (now == static_cast<time_t>(-1) || gmtime_r(&now, &tm_utc) == nullptr) return;
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y%m%d  %H:%M:%S", &tm_utc);
    line = stamp;
    line += '\t';
  }
  line += text;
  fwrite(line.data(), 1, line.size(), log_stream);
  at_line_start = text.back() == '\n';
}

void debug_log_rotate() {
  std::lock_guard<std::mutex> lock(log_mutex);
  if (log_stream == nullptr || log_stream == stderr) return;
  fclose(log_stream);
  log_stream = nullptr;
  at_line_start = true;
}

void debug_log_reset() {
  std::lock_guard<std::mutex> lock(log_mutex);
  if (log_stream != nullptr && log_stream != stderr) fclose(log_stream);
  log_stream = nullptr;
  at_line_start = true;
  names_exhausted = false;
  open_failure_reported = false;
}

}  // namespace quarvel
