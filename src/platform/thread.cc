// POSIX implementation of the thread, lock, condition variable and event layer.
#include "platform/thread.h"

#include <errno.h>
#include <execinfo.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>

namespace quarvel {

namespace {

// A broken lock rule is a fault in the program: it stops here, where the stack shows it.
[[noreturn]] void lock_misuse(const char* what) {
  std::fprintf(stderr, "quarvel: lock misuse: %s\n", what);
  std::fflush(stderr);
  void* frames[32];
  backtrace_symbols_fd(frames, backtrace(frames, 32), 2);
  std::abort();
}

}  // namespace

// An error-checking mutex: a second take by its owner fails (EDEADLK) instead of
// hanging, and an unlock by another thread fails (EPERM), in every build.
Mutex::Mutex() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
  if (pthread_mutex_init(&mutex_, &attr) != 0) std::abort();
  pthread_mutexattr_destroy(&attr);
}

Mutex::~Mutex() { pthread_mutex_destroy(&mutex_); }

// Only the owner writes the owner, while it holds the lock; any thread may read it, and
// only the owner can find its own id there.
void Mutex::owner_set() {
#if QUARVEL_LOCK_CHECKS
  owner_.store(pthread_self(), std::memory_order_relaxed);
#endif
}
void Mutex::owner_clear() {
#if QUARVEL_LOCK_CHECKS
  owner_.store(pthread_t{}, std::memory_order_relaxed);
#endif
}

// The analysis takes these on trust: they are where a capability begins and ends.
void Mutex::lock() NO_THREAD_SAFETY_ANALYSIS {
  int rc = pthread_mutex_lock(&mutex_);
  if (rc == EDEADLK) lock_misuse("a Mutex taken again by the thread that holds it");
  if (rc != 0) std::abort();
  owner_set();
}
void Mutex::unlock() NO_THREAD_SAFETY_ANALYSIS {
#if QUARVEL_LOCK_CHECKS
  if (!pthread_equal(owner_.load(std::memory_order_relaxed), pthread_self())) {
    lock_misuse("a Mutex released by a thread that does not hold it");
  }
#endif
  owner_clear();
  if (pthread_mutex_unlock(&mutex_) != 0) {
    lock_misuse("a Mutex released by a thread that does not hold it");
  }
}
bool Mutex::try_lock() NO_THREAD_SAFETY_ANALYSIS {
  if (pthread_mutex_trylock(&mutex_) != 0) return false;
  owner_set();
  return true;
}
void Mutex::AssertHeld() const {
#if QUARVEL_LOCK_CHECKS
  if (!pthread_equal(owner_.load(std::memory_order_relaxed), pthread_self())) {
    lock_misuse("a Mutex the caller must hold is not held by it");
  }
#endif
}

SharedMutex::SharedMutex() {
  // A waiting writer goes before readers that come after it. The library's default lets
  // readers in while any reader holds the lock, so readers that keep overlapping (a
  // stream of updates, of adds below one parent) would keep a writer out for as long as
  // they come. Taking the lock twice as a reader is then a deadlock once a writer
  // waits between the two takes; the lock is not re-entrant anyway.
  pthread_rwlockattr_t attr;
  if (pthread_rwlockattr_init(&attr) != 0) std::abort();
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  const int rc = pthread_rwlock_init(&lock_, &attr);
  pthread_rwlockattr_destroy(&attr);
  if (rc != 0) std::abort();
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
// The wait gives the lock up and takes it back: its owner is cleared and set around it.
void CondVar::wait(UniqueLock& lock) {
  lock.m_.owner_clear();
  pthread_cond_wait(&cond_, &lock.m_.mutex_);
  lock.m_.owner_set();
}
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
  lock.m_.owner_clear();
  pthread_cond_timedwait(&cond_, &lock.m_.mutex_, &until);
  lock.m_.owner_set();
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
  // Cleared even on failure, so a second call returns 0 above instead of joining the same id
  // again.
  handle.started = false;
  return rc == 0 ? 0 : 1;
}

// The return codes are the callers' to see, so these call pthread themselves. A second
// take by the owner is a fault like Mutex::lock's.
int mutex_lock(Mutex& mutex) NO_THREAD_SAFETY_ANALYSIS {
  int rc = pthread_mutex_lock(&mutex.mutex_);
  if (rc == EDEADLK) lock_misuse("a Mutex taken again by the thread that holds it");
  if (rc != 0) return 1;
  mutex.owner_set();
  return 0;
}

// An unlock by a thread that does not own the lock is refused (1) and changes nothing.
int mutex_unlock(Mutex& mutex) NO_THREAD_SAFETY_ANALYSIS {
#if QUARVEL_LOCK_CHECKS
  if (!pthread_equal(mutex.owner_.load(std::memory_order_relaxed), pthread_self())) return 1;
#endif
  mutex.owner_clear();
  if (pthread_mutex_unlock(&mutex.mutex_) != 0) return 1;
  return 0;
}

void AutoResetEvent::wait() {
  UniqueLock lock(mutex_);
  while (!set_) cv_.wait(lock);
  set_ = false;
}

bool AutoResetEvent::wait_for(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  UniqueLock lock(mutex_);
  while (!set_) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    cv_.wait_for(lock, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
  }
  set_ = false;
  return true;
}

void AutoResetEvent::set() {
  {
    MutexGuard lock(mutex_);
    set_ = true;
  }
  cv_.notify_one();
}

}  // namespace quarvel
