// Tests of the worker pool: tasks that wait for each other, many tasks at once, and
// the cap on idle threads.
#include "platform/worker_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/thread.h"

namespace quarvel {
namespace {

// Generous: long enough for a loaded machine, short enough that a fault in the pool
// shows as a failure rather than a test that never ends.
constexpr std::chrono::seconds kDeadline{30};

// Polls idle_count until it equals n or the deadline has passed.
bool idle_count_reaches(int n) {
  auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (worker_idle_count() != n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// A count that tasks raise and the test waits on.
struct Tally {
  Mutex lock;
  CondVar changed;
  int done GUARDED_BY(lock) = 0;
  bool open GUARDED_BY(lock) = false;  // blocking tasks wait until this is set

  void finish() {
    MutexGuard g(lock);
    ++done;
    changed.notify_all();
  }
  // False when the count was not reached within the deadline.
  bool wait_done(int n) {
    auto deadline = std::chrono::steady_clock::now() + kDeadline;
    UniqueLock g(lock);
    while (done < n) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      changed.wait_for(g, std::chrono::milliseconds(100));
    }
    return true;
  }
  void wait_open() {
    UniqueLock g(lock);
    while (!open) changed.wait(g);
  }
  void set_open() {
    MutexGuard g(lock);
    open = true;
    changed.notify_all();
  }
};

void* blocking_task(void* arg) {
  auto* t = static_cast<Tally*>(arg);
  t->wait_open();
  t->finish();
  return nullptr;
}

void* opening_task(void* arg) {
  auto* t = static_cast<Tally*>(arg);
  t->set_open();
  t->finish();
  return nullptr;
}

// A task that blocks must not hold up the next one, whether idle threads exist or not.
TEST(WorkerPool, BlockedTaskDoesNotHoldUpTheNext) {
  for (int round = 0; round < 3; ++round) {
    Tally t;
    ASSERT_EQ(worker_run(blocking_task, &t), 0);
    ASSERT_EQ(worker_run(opening_task, &t), 0);
    ASSERT_TRUE(t.wait_done(2));
  }
}

// Many tasks, all blocked until the last one is handed over: each needs its own thread.
TEST(WorkerPool, EveryTaskRunsWhenAllBlockAtOnce) {
  constexpr int kTasks = 100;
  Tally t;
  for (int i = 0; i < kTasks; ++i) ASSERT_EQ(worker_run(blocking_task, &t), 0);
  ASSERT_EQ(worker_run(opening_task, &t), 0);
  ASSERT_TRUE(t.wait_done(kTasks + 1));
  // More threads than the idle cap were started; the surplus ends once idle, the rest
  // stay for the next tasks.
  ASSERT_TRUE(idle_count_reaches(64));
  for (int i = 0; i < kTasks; ++i) ASSERT_EQ(worker_run(opening_task, &t), 0);
  ASSERT_TRUE(t.wait_done(2 * kTasks + 1));
}

}  // namespace
}  // namespace quarvel
