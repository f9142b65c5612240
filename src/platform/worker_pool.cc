// The pool behind worker_run: a queue of tasks, detached threads that take them, and
// the count of threads waiting for one.
#include "platform/worker_pool.h"

#include <pthread.h>

#include <chrono>
#include <deque>
#include <vector>

#include "platform/thread.h"

namespace quarvel {

namespace {

// Threads beyond this many idle ones end instead of waiting.
constexpr int kMaxIdle = 64;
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
      if (p.stopping || p.waiting >= kMaxIdle) return nullptr;
      ++p.waiting;
      auto start = std::chrono::steady_clock::now();
      p.task_ready.wait_for(guard, kIdleLinger);
      --p.waiting;
      if (p.tasks.empty() && p.waiting >= kKeepIdle &&
          std::chrono::steady_clock::now() - start >= kIdleLinger) {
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
  // it: a task never waits behind one that blocks.
  size_t queued = p.tasks.size();
  if (static_cast<size_t>(p.waiting) >= queued) {
    guard.unlock();
    p.task_ready.notify_one();
    return 0;
  }
  pthread_t id;
  if (pthread_create(&id, nullptr, worker_main, nullptr) != 0) {
    p.tasks.pop_back();  // still the last one: the lock is held
    return 1;
  }
  pthread_detach(id);
  return 0;
}

namespace {

// The shared state of one worker_run_all call.
struct Batch {
  void (*job)(void*, int);
  void* arg;
  Mutex lock;
  CondVar done;
  int remaining GUARDED_BY(lock);  // jobs handed to the pool and not yet returned
};

struct BatchItem {
  Batch* batch;
  int index;
};

void* run_batch_item(void* p) {
  auto* item = static_cast<BatchItem*>(p);
  Batch* b = item->batch;
  b->job(b->arg, item->index);
  MutexGuard guard(b->lock);
  if (--b->remaining == 0) b->done.notify_one();
  return nullptr;
}

}  // namespace

void worker_run_all(int count, void (*job)(void* arg, int i), void* arg) {
  if (count <= 0) return;
  Batch b{job, arg, {}, {}, 0};
  std::vector<BatchItem> items(static_cast<size_t>(count));
  std::vector<int> inline_jobs{0};
  for (int i = 1; i < count; ++i) {
    items[static_cast<size_t>(i)] = {&b, i};
    {
      MutexGuard guard(b.lock);
      ++b.remaining;
    }
    if (worker_run(run_batch_item, &items[static_cast<size_t>(i)]) != 0) {
      MutexGuard guard(b.lock);
      --b.remaining;
      inline_jobs.push_back(i);
    }
  }
  for (int i : inline_jobs) job(arg, i);
  UniqueLock guard(b.lock);
  while (b.remaining != 0) b.done.wait(guard);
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

}  // namespace quarvel
