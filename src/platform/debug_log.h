// The diagnostic log: a printf-style call with a level bit mask.
//
// A message is written only when its level shares a bit with log_mask. Output goes to
// one file per run in log_folder (named id<yymmdd>.NNN, a counter of the day above every
// one in use, renamed copies such as id<yymmdd>.NNN.1.gz included), or to
// standard error in console mode. Each line starts with a UTC time stamp and a tab; a
// message that does not end with a newline is continued by the same thread's next call.
#pragma once

#include <atomic>
#include <cstdint>

namespace quarvel {

inline constexpr int LOG_ANY = 0xffff;
inline constexpr int LOG_TRACE = 0x1;
inline constexpr int LOG_ARGS = 0x4;
inline constexpr int LOG_CONNECTIONS = 0x8;
inline constexpr int LOG_FILTER = 0x20;
inline constexpr int LOG_CONFIG = 0x40;
inline constexpr int LOG_ACL = 0x80;
inline constexpr int LOG_STATS = 0x100;
inline constexpr int LOG_STATS_ENTRIES = 0x200;

// The active mask (256 until the configuration has been read) and the level that the
// "loglevel" directive sets, copied into log_mask once the configuration is read. The
// mask is read by every thread, also by the control thread while the start sets it.
extern std::atomic<int32_t> log_mask;
extern int32_t configured_log_level;

// Writes one message; errno is left as it was. The time stamp (at a line start) and the text go out
// in one write to a file opened for appending, so lines of different threads never interleave
// inside a message. No lock is held while the message is formatted or written.
void debug_log_write(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// True when a message of this level would be written; lets callers skip building
// expensive arguments.
inline bool debug_log_enabled(int level) { return (level & log_mask) != 0; }

// debug_log(level, format, ...): debug_log_write when the level is on. The arguments
// are evaluated only then, so a caller may pass escaped or formatted text (log_escape,
// a DN's printable form) without paying for it on every request while that level is
// off.
#define debug_log(level, ...)                                    \
  do {                                                           \
    const int debug_log_level_ = (level);                        \
    if (::quarvel::debug_log_enabled(debug_log_level_)) {        \
      ::quarvel::debug_log_write(debug_log_level_, __VA_ARGS__); \
    }                                                            \
  } while (0)

// Closes the log file (SIGHUP in service mode), so that the next message opens a name of
// the day never used before and goes on there (a copy that logrotate renamed is never
// overwritten). Nothing changes in console mode.
void debug_log_rotate();

// Called once (until a log file opens again) when the log file cannot be opened, with
// its path and the errno of the failure; the service reports it as an event. errno is
// still the failure's when it is called.
using LogOpenFailureFn = void (*)(const char* path, int error);
void debug_log_set_open_failure_reporter(LogOpenFailureFn report);

// Closes a log file opened by this process and forgets the chosen name, so that the
// next message picks a file again. For tests.
void debug_log_reset();

}  // namespace quarvel
