// Tests of the thread, lock and signal layer.
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace quarvel {
namespace {

TEST(Condition, SignalBeforeWaitIsRemembered) {
  Condition c;
  Mutex m;
  cond_signal(c);
  EXPECT_EQ(cond_wait(c, m), 0);  // returns at once
}

struct Waiter {
  Condition* cond;
  Mutex* mutex;
  std::atomic<bool> woke{false};
};

void* wait_once(void* arg) {
  auto* w = static_cast<Waiter*>(arg);
  cond_wait(*w->cond, *w->mutex);
  w->woke = true;
  return nullptr;
}

// Polls until the waiter has woken or the generous deadline has passed.
bool woke_within(const Waiter& w, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!w.woke && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return w.woke;
}

TEST(Condition, TwoSignalsReleaseOneWait) {
  Condition c;
  Mutex m;
  cond_signal(c);
  cond_signal(c);
  cond_wait(c, m);
  // The second signal was not counted: a second waiter stays blocked until
  // the signal is set again.
  Waiter w{&c, &m};
  ThreadHandle t;
  ASSERT_EQ(thread_create(t, wait_once, &w), 0);
  EXPECT_FALSE(woke_within(w, std::chrono::milliseconds(300)));
  cond_signal(c);
  ASSERT_TRUE(woke_within(w, std::chrono::seconds(30)));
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
