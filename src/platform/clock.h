// The process's clocks: when the listener started, and the cached clock of whole
// seconds that requests read instead of asking the system each time.
#pragma once

#include <atomic>
#include <ctime>

namespace quarvel {

// Seconds since 1970 at which the listener was started.
extern time_t start_time;

// The cached clock, one atomic value (readers take no lock); refreshed by the listener
// after every wake-up and by the backend search once per candidate. Tests set it.
extern std::atomic<time_t> current_time;
// Reads current_time (set from the system clock first when it was never set).
time_t current_time_get();
// Sets current_time from the system clock and returns it.
time_t current_time_refresh();

}  // namespace quarvel
