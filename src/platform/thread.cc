// POSIX implementation of the thread, lock and signal layer.
#include "platform/thread.h"

#include <cstdlib>

namespace quarvel {

// Maps the lock and thread operations onto POSIX calls and reduces their error codes to 0 or 1. A
// Condition instead keeps a flag under its own inner mutex, separate from the Mutex handed to
// cond_wait.
Mutex::Mutex() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  if (pthread_mutex_init(&mutex_, &attr) != 0) std::abort();
  pthread_mutexattr_destroy(&attr);
}

Mutex::~Mutex() { pthread_mutex_destroy(&mutex_); }

bool Mutex::try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }

int thread_create(ThreadHandle& handle, void* (*routine)(void*), void* arg) {
  if (pthread_create(&handle.id, nullptr, routine, arg) != 0) {
    handle.started = false;
    return 1;
  }
  handle.started = true;
  return 0;
}

void thread_exit() { pthread_exit(nullptr); }

int thread_join(ThreadHandle& handle) {
  if (!handle.started) return 0;
  int rc = pthread_join(handle.id, nullptr);
  // Cleared even on failure, so a second call returns 0 above instead of joining the same id
  // again.
  handle.started = false;
  return rc == 0 ? 0 : 1;
}

int mutex_init(Mutex&) { return 0; }

int mutex_lock(Mutex& mutex) { return pthread_mutex_lock(mutex.native()) == 0 ? 0 : 1; }

// A recursive POSIX mutex refuses (EPERM) an unlock by a thread that does not own it.
int mutex_unlock(Mutex& mutex) { return pthread_mutex_unlock(mutex.native()) == 0 ? 0 : 1; }

int cond_init(Condition&) { return 0; }

int cond_wait(Condition& cond, Mutex&) {
  std::unique_lock<std::mutex> lock(cond.mutex_);
  // The flag test covers spurious wake-ups and a signal set before the wait.
  cond.cv_.wait(lock, [&] { return cond.set_; });
  cond.set_ = false;
  return 0;
}

int cond_signal(Condition& cond) {
  {
    // Without this lock the signal could fall between a waiter's flag test and its sleep, and be
    // missed.
    std::lock_guard<std::mutex> lock(cond.mutex_);
    cond.set_ = true;
  }
  cond.cv_.notify_one();
  return 0;
}

}  // namespace quarvel
