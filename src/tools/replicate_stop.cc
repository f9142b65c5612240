// The feeder's stop request and clock (see tools/replicate_stop.h).
#include "tools/replicate_stop.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace quarvel {

std::atomic<bool> replicate_stop_requested{false};

double replicate_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void replicate_nap(double seconds) {
  const double until = replicate_now() + seconds;
  while (!replicate_stop_requested) {
    const double left = until - replicate_now();
    if (left <= 0) return;
    // Each slice is at most 50 ms, so a stop request is noticed about that soon: a nap of 0.12 s
    // sleeps roughly 0.05, 0.05 and 0.02 s, looking at the request before each.
    std::this_thread::sleep_for(std::chrono::duration<double>(std::min(left, 0.05)));
  }
}

}  // namespace quarvel
