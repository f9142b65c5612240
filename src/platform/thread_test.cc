// Tests of the thread, lock and signal layer.
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>

namespace quarvel {
namespace {

TEST(Condition, SignalBeforeWaitIsRemembered) {
  Condition c;
  Mutex m;
  cond_signal(c);
  EXPECT_EQ(cond_wait(c, m), 0);  // returns at once
}

void* signal_later(void* arg) {
  auto* c = static_cast<Condition*>(arg);
  cond_signal(*c);
  return nullptr;
}

TEST(Condition, TwoSignalsReleaseOneWait) {
  Condition c;
  Mutex m;
  cond_signal(c);
  cond_signal(c);
  cond_wait(c, m);
  // The second signal was not counted: the next wait needs a fresh signal.
  ThreadHandle t;
  ASSERT_EQ(thread_create(t, signal_later, &c), 0);
  cond_wait(c, m);
  EXPECT_EQ(thread_join(t), 0);
}

TEST(Mutex, OwnerMayLockAgainAndMustUnlockAsOften) {
  Mutex m;
  EXPECT_EQ(mutex_lock(m), 0);
  EXPECT_EQ(mutex_lock(m), 0);
  EXPECT_EQ(mutex_unlock(m), 0);
  EXPECT_EQ(mutex_unlock(m), 0);
  EXPECT_EQ(mutex_unlock(m), 1);  // no longer owned
}

void* try_unlock(void* arg) {
  auto* m = static_cast<Mutex*>(arg);
  static int rc;
  rc = mutex_unlock(*m);
  return &rc;
}

TEST(Mutex, UnlockByNonOwnerFails) {
  Mutex m;
  mutex_lock(m);
  ThreadHandle t;
  ASSERT_EQ(thread_create(t, try_unlock, &m), 0);
  void* result = nullptr;
  pthread_join(t.id, &result);
  EXPECT_EQ(*static_cast<int*>(result), 1);
  mutex_unlock(m);
}

void* count_up(void* arg) {
  static_cast<std::atomic<int>*>(arg)->fetch_add(1);
  return nullptr;
}

TEST(Thread, JoinAfterEndReturnsAtOnce) {
  std::atomic<int> n{0};
  ThreadHandle t;
  ASSERT_EQ(thread_create(t, count_up, &n), 0);
  while (n.load() == 0) {
  }
  EXPECT_EQ(thread_join(t), 0);
  ThreadHandle never;
  EXPECT_EQ(thread_join(never), 0);
}

}  // namespace
}  // namespace quarvel
