// The pool behind worker_run: a queue of tasks, detached threads that take them (at
// most WORKER_POOL_MAX_THREADS), and the count of threads waiting for one.
#include "platform/worker_pool.h"

#include <pthread.h>

#include <chrono>
#include <deque>

#include "platform/thread.h"
#include "platform/worker_pool_test_support.h"

namespace quarvel {

namespace {

// An idle thread beyond the first kKeepIdle ends after waiting this long for a task,
// so a burst of blocked requests leaves no crowd of threads behind it.
constexpr int kKeepIdle = 4;
constexpr std::chrono::milliseconds kIdleLinger{2000};

struct Task {
  void* (*routine)(void*);
  void* arg;
};

struct Pool {
  Mutex lock;
  CondVar task_ready;
  std::deque<Task> tasks GUARDED_BY(lock);  // handed over, not yet taken
  int threads GUARDED_BY(lock) = 0;         // threads started and not ended
  int waiting GUARDED_BY(lock) = 0;         // threads inside the wait for a task
  bool stopping GUARDED_BY(lock) = false;   // threads end instead of waiting
};

// Never destroyed: idle threads may still wait on it while the process ends.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

void* worker_main(void*) {
  Pool& p = pool();
  UniqueLock guard(p.lock);
  for (;;) {
    while (p.tasks.empty()) {
      if (p.stopping) {
        --p.threads;
        return nullptr;
      }
      ++p.waiting;
      auto start = std::chrono::steady_clock::now();
      p.task_ready.wait_for(guard, kIdleLinger);
      --p.waiting;
      if (p.tasks.empty() && p.waiting >= kKeepIdle &&
          std::chrono::steady_clock::now() - start >= kIdleLinger) {
        --p.threads;
        return nullptr;
      }
    }
    Task t = p.tasks.front();
    p.tasks.pop_front();
    guard.unlock();
    t.routine(t.arg);
    guard.lock();
  }
}

}  // namespace

int worker_run(void* (*routine)(void*), void* arg) {
  Pool& p = pool();
  UniqueLock guard(p.lock);
  p.tasks.push_back({routine, arg});
  // Every queued task has a waiting thread of its own, or a new thread is started for
  // it while the bound allows: a task waits behind one that blocks only at the bound.
  size_t queued = p.tasks.size();
  if (static_cast<size_t>(p.waiting) >= queued || p.threads >= WORKER_POOL_MAX_THREADS) {
    guard.unlock();
    p.task_ready.notify_one();
    return 0;
  }
  pthread_t id;
  if (pthread_create(&id, nullptr, worker_main, nullptr) != 0) {
    if (p.threads > 0) return 0;  // it runs when one of them is free
    p.tasks.pop_back();           // still the last one: the lock is held
    return 1;
  }
  ++p.threads;
  pthread_detach(id);
  return 0;
}

void worker_pool_stop() {
  Pool& p = pool();
  MutexGuard guard(p.lock);
  p.stopping = true;
  p.task_ready.notify_all();
}

int worker_idle_count() {
  Pool& p = pool();
  MutexGuard guard(p.lock);
  return p.waiting;
}

int worker_thread_count() {
  Pool& p = pool();
  MutexGuard guard(p.lock);
  return p.threads;
}

}  // namespace quarvel
