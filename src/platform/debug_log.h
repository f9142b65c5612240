// The diagnostic log: a printf-style call with a level bit mask.
//
// A message is written only when its level shares a bit with log_mask. Output goes to
// one file per run in log_folder (named id<yymmdd>.NNN, a counter of the day above every
// one in use, renamed copies such as id<yymmdd>.NNN.1.gz included), or to
// standard error in console mode. Each line starts with a UTC time stamp and a tab; a
// message that does not end with a newline is continued by the same thread's next call.
//
// Two ways of writing. Until debug_log_start_writer (tools, tests, the server's start)
// each message is written by its caller, one write per message. Once the server has
// started the writer, a message goes into its thread's own buffer (a lock only that
// thread and the writer take) and the writer thread writes every thread's lines with
// one write per round, merged in the order they were made (each line keeps its place
// among the others, so the lines of one connection stay in order whichever threads
// made them). The writer writes as soon as a line comes when it was idle, and at most
// every LOG_FLUSH_INTERVAL while lines keep coming: a crash loses at most the lines of
// the last interval. debug_log_flush, a rotation, fatal_exit, exit() and the stop of
// the writer write out everything first, so a clean stop loses none.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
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

// The longest a line waits in a buffer while lines keep coming (and so what a crash can
// cost the log): the writer's pause between two rounds of writing.
inline constexpr std::chrono::milliseconds LOG_FLUSH_INTERVAL{10};
// A thread whose buffer holds more than this (the writer cannot keep up, a disk that
// stalls) writes out a round itself, so memory stays bounded and no line is dropped.
inline constexpr std::size_t LOG_THREAD_BUFFER_LIMIT = 1 << 20;

// Writes one message; errno is left as it was. The time stamp (at a line start) and the
// text are kept together, so lines of different threads never interleave inside a
// message. No lock shared between request threads is taken while the message is
// formatted or buffered.
void debug_log_write(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Starts the writer thread (see above); true when it runs (also when it ran already).
// Every message still buffered is written at exit().
bool debug_log_start_writer();
// Writes out every message buffered so far, on the caller's thread.
void debug_log_flush();
// Writes out everything and stops the writer thread; later messages are written by
// their callers again. Part of the server's clean stop, after its last lines.
void debug_log_stop_writer();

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
// overwritten); what was buffered before is written into the closed file first.
// Nothing changes in console mode.
void debug_log_rotate();

// Called once (until a log file opens again) when the log file cannot be opened, with
// its path and the errno of the failure; the service reports it as an event. errno is
// still the failure's when it is called.
using LogOpenFailureFn = void (*)(const char* path, int error);
void debug_log_set_open_failure_reporter(LogOpenFailureFn report);

// Writes out what is buffered, closes a log file opened by this process and forgets the
// chosen name, so that the next message picks a file again. For tests.
void debug_log_reset();

}  // namespace quarvel
