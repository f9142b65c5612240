// The process's clocks.
#include "platform/clock.h"

namespace quarvel {

time_t start_time = 0;
std::atomic<time_t> current_time{0};

time_t current_time_get() {
  time_t now = current_time.load(std::memory_order_relaxed);
  if (now != 0) return now;
  now = time(nullptr);
  // A refresh that came meanwhile wins: it is no older than this reading.
  time_t expected = 0;
  if (!current_time.compare_exchange_strong(expected, now, std::memory_order_relaxed)) {
    return expected;
  }
  return now;
}

time_t current_time_refresh() {
  const time_t now = time(nullptr);
  current_time.store(now, std::memory_order_relaxed);
  return now;
}

}  // namespace quarvel
