// Tests of GroupFlush: one flush covers the changes numbered before it began, a change
// numbered during a flush waits for the next, and a failed flush fails exactly the
// changes it covered.
#include "platform/group_flush.h"

#include <gtest/gtest.h>

#include <atomic>

namespace quarvel {
namespace {

TEST(GroupFlush, OneFlushCoversEveryChangeNumberedBeforeIt) {
  GroupFlush g;
  int flushes = 0;
  auto flush = [&] { return ++flushes, 0; };
  std::uint64_t a = g.note_change();
  std::uint64_t b = g.note_change();
  EXPECT_EQ(g.wait_flushed(a, flush), 0);
  EXPECT_EQ(flushes, 1);
  EXPECT_EQ(g.wait_flushed(b, flush), 0);  // covered by the same flush
  EXPECT_EQ(flushes, 1);
  std::uint64_t c = g.note_change();
  EXPECT_EQ(g.wait_flushed(c, flush), 0);
  EXPECT_EQ(flushes, 2);
}

TEST(GroupFlush, AChangeNumberedDuringAFlushWaitsForTheNext) {
  GroupFlush g;
  std::atomic<int> flushes{0};
  std::uint64_t late = 0;
  std::uint64_t first = g.note_change();
  // The first flush numbers another change while it runs, as an update that completes
  // meanwhile would; that change is not covered by it.
  auto flush = [&] {
    if (flushes++ == 0) late = g.note_change();
    return 0;
  };
  EXPECT_EQ(g.wait_flushed(first, flush), 0);
  EXPECT_EQ(flushes, 1);
  EXPECT_EQ(g.wait_flushed(late, flush), 0);
  EXPECT_EQ(flushes, 2);
}

TEST(GroupFlush, AFailedFlushFailsTheChangesItCoveredOnly) {
  GroupFlush g;
  int flushes = 0;
  auto failing_once = [&] { return flushes++ == 0 ? -1 : 0; };
  std::uint64_t a = g.note_change();
  std::uint64_t b = g.note_change();
  EXPECT_EQ(g.wait_flushed(a, failing_once), -1);
  EXPECT_EQ(g.wait_flushed(b, failing_once), -1);  // was covered by the failed flush
  std::uint64_t c = g.note_change();
  EXPECT_EQ(g.wait_flushed(c, failing_once), 0);
}

// The counts say how many changes one flush served.
TEST(GroupFlush, CountsTheChangesAndTheFlushesThatServedThem) {
  GroupFlush g;
  auto flush = [] { return 0; };
  std::uint64_t a = g.note_change();
  std::uint64_t b = g.note_change();
  std::uint64_t c = g.note_change();
  EXPECT_EQ(g.wait_flushed(c, flush), 0);  // one flush covers all three
  EXPECT_EQ(g.wait_flushed(a, flush), 0);
  EXPECT_EQ(g.wait_flushed(b, flush), 0);
  EXPECT_EQ(g.changes(), 3u);
  EXPECT_EQ(g.flushes(), 1u);
}

}  // namespace
}  // namespace quarvel
