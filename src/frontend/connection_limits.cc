// The connection time limits and the choices the listener makes with them.
#include "frontend/connection_limits.h"

#include <cstdlib>
#include <ctime>

namespace quarvel {

// Turns the time stamps of the slots into decisions: close a client, look again at a given moment,
// or give its slot away. The two time limits can come from an environment variable; they are
// stored only once both numbers have passed, so a bad text leaves the defaults whole. slot_verdict
// and slot_next_deadline apply the same conditions to a slot and must change together, or the
// listener would wake too late or for nothing.
bool connection_limits_parse(const char* text, ConnectionLimits* limits) {
  if (text == nullptr) return false;
  char* end = nullptr;
  long long request = strtoll(text, &end, 10);
  if (end == text || *end != ',') return false;
  const char* second = end + 1;
  long long reclaim = strtoll(second, &end, 10);
  if (end == second || *end != '\0' || request <= 0 || reclaim <= 0) return false;
  limits->request_ms = request;
  limits->reclaim_idle_ms = reclaim;
  return true;
}

const ConnectionLimits& connection_limits() {
  static const ConnectionLimits limits = [] {
    ConnectionLimits l;
    // The result can be ignored, because on failure l keeps its default members.
    connection_limits_parse(getenv("QUARVEL_TEST_CONNECTION_LIMITS"), &l);
    return l;
  }();
  return limits;
}

SlotVerdict slot_verdict(const SlotActivity& slot, int64_t now_ms, const ConnectionLimits& limits,
                         int64_t idle_timeout_ms) {
  if (!slot.open) return SlotVerdict::kKeep;
  // Tested before idleness and without regard to busy. Reaching the limit is enough: a request
  // begun at 1000 with 30000 allowed is too slow at 31000, the very moment slot_next_deadline
  // gives.
  if (slot.request_start_ms >= 0 && now_ms - slot.request_start_ms >= limits.request_ms) {
    return SlotVerdict::kRequestTooSlow;
  }
  if (idle_timeout_ms > 0 && !slot.busy && now_ms - slot.last_activity_ms >= idle_timeout_ms) {
    return SlotVerdict::kIdleTimeout;
  }
  return SlotVerdict::kKeep;
}

int64_t slot_next_deadline(const SlotActivity* slots, int count, const ConnectionLimits& limits,
                           int64_t idle_timeout_ms) {
  int64_t next = -1;
  auto consider = [&next](int64_t t) {
    if (next < 0 || t < next) next = t;
  };
  for (int i = 0; i < count; ++i) {
    const SlotActivity& s = slots[i];
    if (!s.open) continue;
    if (s.request_start_ms >= 0) consider(s.request_start_ms + limits.request_ms);
    if (idle_timeout_ms > 0 && !s.busy) consider(s.last_activity_ms + idle_timeout_ms);
  }
  return next;
}

int slot_to_reclaim(const SlotActivity* slots, int count, int64_t now_ms,
                    const ConnectionLimits& limits) {
  int best = -1;
  for (int i = 0; i < count; ++i) {
    const SlotActivity& s = slots[i];
    if (!s.open || s.busy || now_ms - s.last_activity_ms < limits.reclaim_idle_ms) continue;
    // The strict comparison leaves a tie with the lower index.
    if (best < 0 || s.last_activity_ms < slots[best].last_activity_ms) best = i;
  }
  return best;
}

int64_t monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace quarvel
