// The feeder's stop request and clock: SIGTERM and SIGINT set the request, and every
// wait of the feeder (for a replica, for new records, between retries) is cut into
// short slices that look at it.
#pragma once

#include <atomic>

namespace quarvel {

// Set by the stop signals; read everywhere the feeder waits.
extern std::atomic<bool> replicate_stop_requested;

// Seconds on the steady clock.
double replicate_now();

// Sleeps up to seconds, waking early when a stop is requested.
void replicate_nap(double seconds);

}  // namespace quarvel
