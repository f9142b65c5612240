// The pool behind worker_run: a queue of tasks, detached threads that take them, and
// the count of threads waiting for one.
#include "platform/worker_pool.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <vector>

#include "platform/thread.h"

namespace quarvel {

namespace {

// Threads beyond this many idle ones end instead of waiting.
constexpr int kMaxIdle = 64;

// A thread that runs out of tasks first watches the queue for this long before it
// sleeps, and at most kMaxSpinning threads watch at a time. A task handed to a
// watching thread costs no wake-up (a futex call and an interrupt to another core,
// which under a hypervisor is most of the cost of a short request); clients that
// send their next request as soon as they have the answer hit that window.
constexpr auto kSpinTime = std::chrono::microseconds(150);
constexpr int kMaxSpinning = 4;

struct Task {
  void* (*routine)(void*);
  void* arg;
};

struct Pool {
  Mutex lock;
  CondVar task_ready;
  std::deque<Task> tasks GUARDED_BY(lock);  // handed over, not yet taken
  int waiting GUARDED_BY(lock) = 0;         // threads inside the wait for a task
  int spinning GUARDED_BY(lock) = 0;        // threads watching `queued` without the lock
  std::atomic<size_t> queued{0};            // tasks.size(), readable without the lock
  bool stopping GUARDED_BY(lock) = false;   // threads end instead of waiting
};

// Never destroyed: idle threads may still wait on it while the process ends.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

// Watches the queue for kSpinTime; true when a task showed up.
bool spin_for_task(Pool& p) {
  auto until = std::chrono::steady_clock::now() + kSpinTime;
  for (int i = 0;; ++i) {
    if (p.queued.load(std::memory_order_acquire) > 0) return true;
    cpu_relax();
    if ((i & 63) == 63 && std::chrono::steady_clock::now() >= until) return false;
  }
}

void* worker_main(void*) {
  Pool& p = pool();
  UniqueLock guard(p.lock);
  bool may_spin = true;  // not again right after a spin that found nothing
  for (;;) {
    while (p.tasks.empty()) {
      if (p.stopping || p.waiting >= kMaxIdle) return nullptr;
      if (may_spin && p.spinning < kMaxSpinning) {
        // Counted as a taker: whatever is queued meanwhile, this thread looks at the
        // queue again under the lock before it sleeps.
        ++p.spinning;
        guard.unlock();
        bool found = spin_for_task(p);
        guard.lock();
        --p.spinning;
        may_spin = found;
        continue;
      }
      ++p.waiting;
      p.task_ready.wait(guard);
      --p.waiting;
      may_spin = true;
    }
    Task t = p.tasks.front();
    p.tasks.pop_front();
    p.queued.store(p.tasks.size(), std::memory_order_release);
    guard.unlock();
    t.routine(t.arg);
    guard.lock();
    may_spin = true;
  }
}

}  // namespace

int worker_run(void* (*routine)(void*), void* arg) {
  Pool& p = pool();
  UniqueLock guard(p.lock);
  p.tasks.push_back({routine, arg});
  p.queued.store(p.tasks.size(), std::memory_order_release);
  // Every queued task has a taker of its own (a watching or a waiting thread), or a
  // new thread is started for it: a task never waits behind one that blocks.
  size_t queued = p.tasks.size();
  if (static_cast<size_t>(p.spinning) >= queued) return 0;
  if (static_cast<size_t>(p.spinning + p.waiting) >= queued) {
    guard.unlock();
    p.task_ready.notify_one();
    return 0;
  }
  pthread_t id;
  if (pthread_create(&id, nullptr, worker_main, nullptr) != 0) {
    p.tasks.pop_back();  // still the last one: the lock is held
    p.queued.store(p.tasks.size(), std::memory_order_release);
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
