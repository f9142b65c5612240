// Process-wide state set up at start: run mode, folders, start time, and the eight
// process-wide locks (objects from process start: nothing creates them).
#pragma once

#include <ctime>
#include <string>

#include "platform/thread.h"

namespace quarvel {

inline constexpr const char* SERVICE_NAME = "KOVARA.IDS";
inline constexpr const char* SERVICE_DISPLAY_NAME = "Kovara Silvabel Directory Service";
inline constexpr const char* PROGRAM_NAME = "quarvel";
inline constexpr const char* VERSION_BANNER = "Kovara quarvel 3.4\n";
inline constexpr const char* CONFIG_FILE_NAME = "quarvel.conf";
inline constexpr const char* LOG_FOLDER_NAME = "log/";

// Set by the "debug" keyword: no service reports or events, log to standard error.
extern bool console_mode;
// The program's folder (ends with '/'), the configuration file path, and the log
// folder (ends with '/').
extern std::string program_folder;
extern std::string config_path;
extern std::string log_folder;
// Seconds since 1970 at which the listener was started.
extern time_t start_time;

extern Mutex active_threads_lock;
extern Mutex connections_lock;
extern Mutex current_time_lock;
extern Mutex entry_text_lock;
extern Mutex replog_lock;
extern Mutex op_counters_lock;
extern Mutex sent_counters_lock;
extern Mutex regex_lock;

// The process's cached clock, guarded by current_time_lock; refreshed by the listener
// after every wake-up and by the backend search once per candidate.
extern time_t current_time GUARDED_BY(current_time_lock);
// Reads current_time under its lock.
time_t current_time_get() EXCLUDES(current_time_lock);
// Sets current_time from the system clock under its lock and returns it.
time_t current_time_refresh() EXCLUDES(current_time_lock);

}  // namespace quarvel
