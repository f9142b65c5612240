// Threads, re-entrant locks and auto-reset signals over POSIX threads.
//
// Every other subsystem reaches threads and locks only through the nine operations
// below. All return 0 for success and nonzero for failure; every wait is unbounded.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <mutex>

namespace quarvel {

// The handle of a started thread. The starter keeps it; it is joined at most once.
struct ThreadHandle {
  pthread_t id{};
  bool started = false;
};

// A lock owned by at most one thread. The owner may take it again and must then
// release it as often as it took it. Never copied or moved once created.
class Mutex {
 public:
  Mutex();
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  pthread_mutex_t* native() { return &mutex_; }
  // Takes the lock when no other thread owns it; false (without waiting) when one does.
  bool try_lock();

 private:
  pthread_mutex_t mutex_;
};

// An auto-reset signal, created not set. Setting it wakes exactly one waiter and
// leaves it not set; with no waiter it stays set until the next wait, which then
// returns at once. Setting an already set signal changes nothing.
class Condition {
 public:
  Condition() = default;
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;

 private:
  friend int cond_wait(Condition&, Mutex&);
  friend int cond_signal(Condition&);
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Starts a thread running routine(arg). Returns 0 when it was started.
int thread_create(ThreadHandle& handle, void* (*routine)(void*), void* arg);
// Ends the calling thread with status 0. Does not return.
[[noreturn]] void thread_exit();
// Waits until the thread has ended; returns at once when it never started.
int thread_join(ThreadHandle& handle);

// The Mutex constructor already creates the lock; mutex_init exists for callers that
// follow the create-then-use pattern and always succeeds on an object that exists.
int mutex_init(Mutex& mutex);
// Returns 0 once the caller owns the lock, 1 when the wait failed.
int mutex_lock(Mutex& mutex);
// Releases one ownership; 1 when the caller did not own the lock.
int mutex_unlock(Mutex& mutex);

int cond_init(Condition& cond);
// Waits until the signal is set and clears it. The mutex is neither released nor
// taken: the caller keeps every lock it holds for the whole wait.
int cond_wait(Condition& cond, Mutex& mutex);
int cond_signal(Condition& cond);

// Holds a Mutex for the lifetime of the guard.
class MutexGuard {
 public:
  explicit MutexGuard(Mutex& m) : m_(m) { mutex_lock(m_); }
  ~MutexGuard() { mutex_unlock(m_); }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;

 private:
  Mutex& m_;
};

}  // namespace quarvel
