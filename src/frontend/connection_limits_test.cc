// Tests of the connection time limits: which slot a full table gives away, which
// connections break a limit, and when the listener must look again.
#include "frontend/connection_limits.h"

#include <gtest/gtest.h>

#include <vector>

namespace quarvel {
namespace {

// Runs hand-built slot tables and setting texts through the connection limit functions and
// compares the results with fixed numbers. The clock is an argument, so a case needs no waiting
// and can sit one millisecond to either side of a limit. Small helpers fill the slots by field
// position, and the reclaim and verdict cases share these limits. The output limit differs from
// the request limit, so mixing up the two changes a result.
constexpr ConnectionLimits kLimits{/*request_ms=*/30000, /*reclaim_idle_ms=*/5000,
                                   /*output_ms=*/20000};

// A client that has completed a request, anonymous, last active at t.
SlotActivity idle_since(int64_t t) { return SlotActivity{true, false, t, -1, true}; }
// Differs from idle_since in the sixth field alone, which marks the client as bound.
SlotActivity bound_idle_since(int64_t t) { return SlotActivity{true, false, t, -1, true, true}; }
// Connected at t and has completed nothing (a plain connect, abandons of nothing).
SlotActivity unserved_since(int64_t t) { return SlotActivity{true, false, t, -1, false}; }
// Busy, with an answer waiting for it since t.
SlotActivity stalled_since(int64_t t) { return SlotActivity{true, true, 0, -1, true, true, t}; }

TEST(ConnectionLimitsTest, ReclaimTakesTheSlotIdleLongestAndOnlyLongEnough) {
  struct Case {
    const char* name;
    std::vector<SlotActivity> slots;
    int64_t now;
    int expected;
  };
  // Last active at 0, so by age alone it would be taken before the idle slot beside it.
  const SlotActivity busy_old{true, true, 0, -1};
  // Its time of 0 is the oldest in its table, so a choice by age that ignored the first field
  // would pick it.
  const SlotActivity closed{false, false, 0, -1};
  const Case cases[] = {
      {"idle longest wins", {idle_since(3000), idle_since(1000), idle_since(2000)}, 10000, 1},
      {"all recently used", {idle_since(6000), idle_since(7000)}, 10000, -1},
      {"exactly the reclaim time", {idle_since(5000)}, 10000, 0},
      {"busy never taken", {busy_old, idle_since(4000)}, 10000, 1},
      {"only busy", {busy_old, busy_old}, 10000, -1},
      {"closed slots skipped", {closed, idle_since(100)}, 10000, 1},
      {"a trickling request is still idle", {{true, false, 1000, 500}}, 10000, 0},
      // Who goes first: nothing done, or output stalled; then anonymous; bound last.
      {"unserved goes at once", {idle_since(0), unserved_since(9999)}, 10000, 1},
      {"oldest unserved first", {unserved_since(9000), unserved_since(8000)}, 10000, 1},
      {"anonymous before bound", {bound_idle_since(0), idle_since(4000)}, 10000, 1},
      {"bound idle goes when alone", {bound_idle_since(0), bound_idle_since(1000)}, 10000, 0},
      {"bound idle kept against a new connect",
       {bound_idle_since(0), bound_idle_since(0), unserved_since(10000)},
       10000,
       2},
      {"stalled output before bound idle", {bound_idle_since(0), stalled_since(5000)}, 10000, 1},
      {"briefly stalled output is busy", {stalled_since(6000)}, 10000, -1},
  };
  // The expected number is an index into slots, or -1 when none may be taken. At 10000 with a
  // reclaim time of 5000, an anonymous idle slot last active at 5000 is taken and one at 6000 is
  // not. An unserved slot has no such wait: one connected at 10000 goes at once.
  for (const Case& c : cases) {
    EXPECT_EQ(slot_to_reclaim(c.slots.data(), static_cast<int>(c.slots.size()), c.now, kLimits),
              c.expected)
        << c.name;
  }
}

TEST(ConnectionLimitsTest, VerdictsAndDeadlines) {
  struct Case {
    const char* name;
    SlotActivity slot;
    // 0 turns the idle limit off; the request and output limits still apply.
    int64_t idle_timeout_ms;
    int64_t now;
    SlotVerdict verdict;
    int64_t deadline;
  };
  const Case cases[] = {
      {"idle, no idle limit", idle_since(0), 0, 100000, SlotVerdict::kKeep, -1},
      {"idle within the limit", idle_since(0), 2000, 1999, SlotVerdict::kKeep, 2000},
      {"idle past the limit", idle_since(0), 2000, 2000, SlotVerdict::kIdleTimeout, 2000},
      {"busy is never idle", {true, true, 0, -1}, 2000, 100000, SlotVerdict::kKeep, -1},
      {"request in time", {true, false, 0, 1000}, 0, 30999, SlotVerdict::kKeep, 31000},
      {"request too slow", {true, false, 0, 1000}, 0, 31000, SlotVerdict::kRequestTooSlow, 31000},
      {"busy and too slow", {true, true, 0, 0}, 0, 30000, SlotVerdict::kRequestTooSlow, 30000},
      {"closed slot", {false, false, 0, 0}, 1, 100000, SlotVerdict::kKeep, -1},
      {"output waiting in time", stalled_since(1000), 0, 20999, SlotVerdict::kKeep, 21000},
      {"output waiting too long", stalled_since(1000), 0, 21000, SlotVerdict::kOutputTooSlow,
       21000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(slot_verdict(c.slot, c.now, kLimits, c.idle_timeout_ms), c.verdict) << c.name;
    // The deadline takes no clock, so it reads the same before and after it has passed. It is the
    // first moment that breaks the limit: a request begun at 1000 is kept at 30999 and too slow at
    // 31000. It is -1 when no limit is running for the slot.
    EXPECT_EQ(slot_next_deadline(&c.slot, 1, kLimits, c.idle_timeout_ms), c.deadline) << c.name;
  }
  // The earliest deadline in the table wins: the first slot reaches its idle limit at 5000 + 10000
  // = 15000, the second at 19000, and the second's request runs out at 200 + 30000 = 30200.
  const SlotActivity two[] = {idle_since(5000), {true, false, 9000, 200}};
  EXPECT_EQ(slot_next_deadline(two, 2, kLimits, 10000), 15000);
}

TEST(ConnectionLimitsTest, TestSettingParsesTwoPositiveNumbersOnly) {
  struct Case {
    const char* text;
    bool ok;
    int64_t request_ms;
    int64_t reclaim_ms;
    int64_t output_ms;
  };
  const Case cases[] = {
      {"1500,200", true, 1500, 200, 30000},   {"1500,200,700", true, 1500, 200, 700},
      {"1500", false, 30000, 5000, 30000},    {"0,200", false, 30000, 5000, 30000},
      {"15,2x", false, 30000, 5000, 30000},   {"", false, 30000, 5000, 30000},
      {nullptr, false, 30000, 5000, 30000},   {"1,2,0", false, 30000, 5000, 30000},
      {"1,2,3,4", false, 30000, 5000, 30000}, {"1,2,", false, 30000, 5000, 30000},
  };
  for (const Case& c : cases) {
    // Declared inside the loop so that no case sees numbers from the one before. A refused text
    // must end with 30000, 5000 and 30000, even "1,2,0", whose first two numbers are good.
    ConnectionLimits l;
    EXPECT_EQ(connection_limits_parse(c.text, &l), c.ok) << (c.text ? c.text : "null");
    EXPECT_EQ(l.request_ms, c.request_ms);
    EXPECT_EQ(l.reclaim_idle_ms, c.reclaim_ms);
    EXPECT_EQ(l.output_ms, c.output_ms);
  }
}

}  // namespace
}  // namespace quarvel
