// Test helper for waiting on something another thread or process makes true: tests
// wait for the state they need (a waiter blocked, a lock asked for) instead of sleeping
// for a while and assuming it.
#pragma once

#include <chrono>
#include <thread>

namespace quarvel::test_support {

// Waits until pred holds, looking every millisecond; false after a long safety bound
// (20 s), so that a hang shows as a failed test rather than a stuck one.
template <typename P>
bool eventually(P pred) {
  for (int i = 0; i < 20000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace quarvel::test_support
