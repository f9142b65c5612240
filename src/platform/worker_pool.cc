// The pool behind worker_run: a queue of tasks, detached threads that take them, and
// the count of threads waiting for one.
#include "platform/worker_pool.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

namespace quarvel {

namespace {

// Threads beyond this many idle ones end instead of waiting.
constexpr int kMaxIdle = 64;

struct Task {
  void* (*routine)(void*);
  void* arg;
};

struct Pool {
  std::mutex lock;
  std::condition_variable task_ready;
  std::deque<Task> tasks;         // handed over, not yet taken
  int waiting = 0;                // threads inside the wait for a task
  bool stopping = false;          // threads end instead of waiting
};

// Never destroyed: idle threads may still wait on it while the process ends.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

void* worker_main(void*) {
  Pool& p = pool();
  std::unique_lock<std::mutex> guard(p.lock);
  for (;;) {
    while (p.tasks.empty()) {
      if (p.stopping || p.waiting >= kMaxIdle) return nullptr;
      ++p.waiting;
      p.task_ready.wait(guard);
      --p.waiting;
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
  std::unique_lock<std::mutex> guard(p.lock);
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
  std::mutex lock;
  std::condition_variable done;
  int remaining;  // jobs handed to the pool and not yet returned
};

struct BatchItem {
  Batch* batch;
  int index;
};

void* run_batch_item(void* p) {
  auto* item = static_cast<BatchItem*>(p);
  Batch* b = item->batch;
  b->job(b->arg, item->index);
  std::lock_guard<std::mutex> guard(b->lock);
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
      std::lock_guard<std::mutex> guard(b.lock);
      ++b.remaining;
    }
    if (worker_run(run_batch_item, &items[static_cast<size_t>(i)]) != 0) {
      std::lock_guard<std::mutex> guard(b.lock);
      --b.remaining;
      inline_jobs.push_back(i);
    }
  }
  for (int i : inline_jobs) job(arg, i);
  std::unique_lock<std::mutex> guard(b.lock);
  b.done.wait(guard, [&] { return b.remaining == 0; });
}

void worker_pool_stop() {
  Pool& p = pool();
  std::lock_guard<std::mutex> guard(p.lock);
  p.stopping = true;
  p.task_ready.notify_all();
}

int worker_idle_count() {
  Pool& p = pool();
  std::lock_guard<std::mutex> guard(p.lock);
  return p.waiting;
}

}  // namespace quarvel
