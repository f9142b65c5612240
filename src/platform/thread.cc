// POSIX implementation of the thread, lock, condition variable and signal layer.
#include "platform/thread.h"

#include <time.h>

#include <cstdlib>

namespace quarvel {

Mutex::Mutex() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  if (pthread_mutex_init(&mutex_, &attr) != 0) std::abort();
  pthread_mutexattr_destroy(&attr);
}

Mutex::~Mutex() { pthread_mutex_destroy(&mutex_); }

// The analysis takes these on trust: they are where a capability begins and ends.
void Mutex::lock() NO_THREAD_SAFETY_ANALYSIS {
  if (pthread_mutex_lock(&mutex_) != 0) std::abort();
}
void Mutex::unlock() NO_THREAD_SAFETY_ANALYSIS { pthread_mutex_unlock(&mutex_); }
bool Mutex::try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }

SharedMutex::SharedMutex() {
  if (pthread_rwlock_init(&lock_, nullptr) != 0) std::abort();
}
SharedMutex::~SharedMutex() { pthread_rwlock_destroy(&lock_); }
void SharedMutex::lock() NO_THREAD_SAFETY_ANALYSIS {
  if (pthread_rwlock_wrlock(&lock_) != 0) std::abort();
}
void SharedMutex::unlock() NO_THREAD_SAFETY_ANALYSIS { pthread_rwlock_unlock(&lock_); }
void SharedMutex::lock_shared() NO_THREAD_SAFETY_ANALYSIS {
  if (pthread_rwlock_rdlock(&lock_) != 0) std::abort();
}
void SharedMutex::unlock_shared() NO_THREAD_SAFETY_ANALYSIS { pthread_rwlock_unlock(&lock_); }

// The limit of a timed wait is measured on the monotonic clock.
CondVar::CondVar() {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  if (pthread_cond_init(&cond_, &attr) != 0) std::abort();
  pthread_condattr_destroy(&attr);
}
CondVar::~CondVar() { pthread_cond_destroy(&cond_); }
// A recursive mutex held once is released whole by the wait.
void CondVar::wait(UniqueLock& lock) { pthread_cond_wait(&cond_, &lock.m_.mutex_); }
void CondVar::wait_for(UniqueLock& lock, std::chrono::milliseconds limit) {
  timespec until{};
  clock_gettime(CLOCK_MONOTONIC, &until);
  long long ms = limit.count() < 0 ? 0 : limit.count();
  until.tv_sec += static_cast<time_t>(ms / 1000);
  until.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  pthread_cond_timedwait(&cond_, &lock.m_.mutex_, &until);
}
void CondVar::notify_one() { pthread_cond_signal(&cond_); }
void CondVar::notify_all() { pthread_cond_broadcast(&cond_); }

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
  handle.started = false;
  return rc == 0 ? 0 : 1;
}

// The return codes are the callers' to see, so these call pthread themselves.
int mutex_lock(Mutex& mutex) NO_THREAD_SAFETY_ANALYSIS {
  return pthread_mutex_lock(&mutex.mutex_) == 0 ? 0 : 1;
}

// A recursive POSIX mutex refuses (EPERM) an unlock by a thread that does not own it.
int mutex_unlock(Mutex& mutex) NO_THREAD_SAFETY_ANALYSIS {
  return pthread_mutex_unlock(&mutex.mutex_) == 0 ? 0 : 1;
}

void AutoResetEvent::wait() {
  UniqueLock lock(mutex_);
  while (!set_) cv_.wait(lock);
  set_ = false;
}

void AutoResetEvent::set() {
  {
    MutexGuard lock(mutex_);
    set_ = true;
  }
  cv_.notify_one();
}

}  // namespace quarvel
