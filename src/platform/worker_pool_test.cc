// Tests of the worker pool: tasks that wait for each other, and the bound on threads.
#include "platform/worker_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/thread.h"
#include "platform/worker_pool_test_support.h"

namespace quarvel {
namespace {

// Generous: long enough for a loaded machine, short enough that a fault in the pool
// shows as a failure rather than a test that never ends.
constexpr std::chrono::seconds kDeadline{30};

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

// More tasks than the bound: never more threads than WORKER_POOL_MAX_THREADS, the
// tasks beyond it wait in the queue and all run; the surplus threads end once idle.
TEST(WorkerPool, TasksBeyondTheBoundWaitTheirTurn) {
  constexpr int kBlocked = WORKER_POOL_MAX_THREADS - 1;
  Tally t;
  for (int i = 0; i < kBlocked; ++i) ASSERT_EQ(worker_run(blocking_task, &t), 0);
  // One thread is left: these run on it, one after another, while the others block.
  constexpr int kMore = 50;
  Tally quick;
  for (int i = 0; i < kMore; ++i) ASSERT_EQ(worker_run(opening_task, &quick), 0);
  ASSERT_TRUE(quick.wait_done(kMore));
  EXPECT_LE(worker_thread_count(), WORKER_POOL_MAX_THREADS);
  ASSERT_EQ(worker_run(opening_task, &t), 0);
  ASSERT_TRUE(t.wait_done(kBlocked + 1));
  EXPECT_LE(worker_thread_count(), WORKER_POOL_MAX_THREADS);
}

}  // namespace
}  // namespace quarvel
