// The connection time limits and the choices the listener makes with them.
#include "frontend/connection_limits.h"

#include <cstdlib>
#include <ctime>

namespace quarvel {

bool connection_limits_parse(const char* text, ConnectionLimits* limits) {
  if (text == nullptr) return false;
  char* end = nullptr;
  long long request = strtoll(text, &end, 10);
  // strtoll leaves end at the start of the field when it finds no number, so an empty field fails
  // here as a wrong separator does.
  if (end == text || *end != ',') return false;
  const char* second = end + 1;
  long long reclaim = strtoll(second, &end, 10);
  if (end == second || (*end != '\0' && *end != ',') || request <= 0 || reclaim <= 0) return false;
  // Two fields keep the caller's output limit: on default limits "2000,500" gives 2000, 500 and
  // 30000. Results stay in locals until every field has passed, so a bad third field cannot leave
  // the first two changed.
  long long output = limits->output_ms;
  if (*end == ',') {
    const char* third = end + 1;
    output = strtoll(third, &end, 10);
    if (end == third || *end != '\0' || output <= 0) return false;
  }
  limits->request_ms = request;
  limits->reclaim_idle_ms = reclaim;
  limits->output_ms = output;
  return true;
}

const ConnectionLimits& connection_limits() {
  // The parse result can be ignored because a failed parse leaves l at its defaults. The static is
  // initialised once, even when threads make the first call together.
  static const ConnectionLimits limits = [] {
    ConnectionLimits l;
    connection_limits_parse(getenv("QUARVEL_TEST_CONNECTION_LIMITS"), &l);
    return l;
  }();
  return limits;
}

SlotVerdict slot_verdict(const SlotActivity& slot, int64_t now_ms, const ConnectionLimits& limits,
                         int64_t idle_timeout_ms) {
  if (!slot.open) return SlotVerdict::kKeep;
  // The bound is inclusive to match slot_next_deadline: a request begun at 1000 with a limit of
  // 30000 expires at 31000, the very moment that function returns.
  if (slot.request_start_ms >= 0 && now_ms - slot.request_start_ms >= limits.request_ms) {
    return SlotVerdict::kRequestTooSlow;
  }
  if (slot.output_stalled_ms >= 0 && now_ms - slot.output_stalled_ms >= limits.output_ms) {
    return SlotVerdict::kOutputTooSlow;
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
    // The current time plays no part here, so a deadline already past comes back as a past moment.
    if (s.request_start_ms >= 0) consider(s.request_start_ms + limits.request_ms);
    if (s.output_stalled_ms >= 0) consider(s.output_stalled_ms + limits.output_ms);
    if (s.lookup_start_ms >= 0) consider(s.lookup_start_ms + limits.lookup_ms);
    if (idle_timeout_ms > 0 && !s.busy) consider(s.last_activity_ms + idle_timeout_ms);
  }
  return next;
}

bool slot_lookup_overdue(const SlotActivity& slot, int64_t now_ms, const ConnectionLimits& limits) {
  return slot.open && slot.lookup_start_ms >= 0 &&
         now_ms - slot.lookup_start_ms >= limits.lookup_ms;
}

int slot_to_reclaim(const SlotActivity* slots, int count, int64_t now_ms,
                    const ConnectionLimits& limits) {
  int best = -1;
  int best_rank = 0;
  for (int i = 0; i < count; ++i) {
    const SlotActivity& s = slots[i];
    if (!s.open) continue;
    // This uses the reclaim time, not the output limit: by default a stalled client can lose its
    // slot after 5 seconds, though slot_verdict closes it only after 30.
    bool stalled =
        s.output_stalled_ms >= 0 && now_ms - s.output_stalled_ms >= limits.reclaim_idle_ms;
    if (s.busy && !stalled) continue;
    bool idle_enough = now_ms - s.last_activity_ms >= limits.reclaim_idle_ms;
    // 0: gives the others nothing; 1: served, anonymous, idle; 2: bound, idle.
    int rank;
    if (stalled || !s.served) {
      rank = 0;
    } else if (!idle_enough) {
      continue;
    } else {
      rank = s.bound ? 2 : 1;
    }
    // Rank outweighs age: a bound slot idle for an hour stays while an anonymous one idle for 6
    // seconds goes. On a full tie the lower index stays chosen.
    if (best < 0 || rank < best_rank ||
        (rank == best_rank && s.last_activity_ms < slots[best].last_activity_ms)) {
      best = i;
      best_rank = rank;
    }
  }
  return best;
}

int64_t monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // 12 s and 345678901 ns give 12345; the fraction is cut off.
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace quarvel
