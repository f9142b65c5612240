// Definitions of the process-wide start-up state and locks.
#include "platform/startup_state.h"

namespace quarvel {

bool console_mode = false;
std::string program_folder;
std::string config_path;
std::string log_folder;
time_t start_time = 0;

// Defined in one translation unit so that they are constructed in this order.
Mutex active_threads_lock;
Mutex connections_lock;
Mutex current_time_lock;
Mutex entry_text_lock;
Mutex replog_lock;
Mutex op_counters_lock;
Mutex sent_counters_lock;
Mutex regex_lock;

time_t current_time GUARDED_BY(current_time_lock) = 0;

time_t current_time_get() {
  MutexGuard guard(current_time_lock);
  if (current_time == 0) current_time = time(nullptr);
  return current_time;
}

time_t current_time_refresh() {
  MutexGuard guard(current_time_lock);
  current_time = time(nullptr);
  return current_time;
}

}  // namespace quarvel
