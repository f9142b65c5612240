// Threads, locks, condition variables and auto-reset events over POSIX threads.
//
// The one lock vocabulary of the server: every other subsystem takes locks only
// through the types and functions below (Mutex with MutexGuard, UniqueLock and CondVar
// where a wait releases the lock, SharedMutex for readers beside one writer,
// AutoResetEvent for an auto-reset signal), never std::mutex, std::condition_variable or pthread
// lock calls of its own. Every lock carries clang's thread-safety annotations
// (platform/thread_annotations.h), so the fields a lock guards say so and the compiler
// checks each use. The int operations return 0 for success and nonzero for failure;
// every wait is unbounded.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>

#include "platform/thread_annotations.h"

// Defined in a ThreadSanitizer build.
#if defined(__SANITIZE_THREAD__)
#define QUARVEL_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUARVEL_THREAD_SANITIZER 1
#endif
#endif

// Defined (to 1) in a build that checks lock ownership at run time: assertions on, or
// a sanitizer.
#if !defined(QUARVEL_LOCK_CHECKS)
#if !defined(NDEBUG) || defined(QUARVEL_THREAD_SANITIZER) || defined(__SANITIZE_ADDRESS__)
#define QUARVEL_LOCK_CHECKS 1
#else
#define QUARVEL_LOCK_CHECKS 0
#endif
#endif

namespace quarvel {

// The handle of a started thread. The starter keeps it; it is joined at most once.
struct ThreadHandle {
  pthread_t id{};
  bool started = false;
};

// A lock owned by at most one thread, and not re-entrant: a thread that takes a Mutex
// it already holds is stopped at once (the process aborts with a message) rather than
// left hanging, in every build. A function whose caller must hold the lock says so
// with REQUIRES (the compiler checks its callers) and, where the caller is out of the
// compiler's sight, calls AssertHeld(): in a checking build (assertions on, or a
// sanitizer) it aborts unless the calling thread owns the lock. Never copied or moved
// once created.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex();
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE();
  void unlock() RELEASE();
  // Takes the lock when it is free; true when taken.
  bool try_lock() TRY_ACQUIRE(true);
  // States that the calling thread holds the lock (checked in a checking build).
  void AssertHeld() const ASSERT_CAPABILITY(this);

 private:
  friend class CondVar;
  friend int mutex_lock(Mutex&);
  friend int mutex_unlock(Mutex&);
  void owner_set();
  void owner_clear();
  pthread_mutex_t mutex_;
#if QUARVEL_LOCK_CHECKS
  std::atomic<pthread_t> owner_{};
  std::atomic<bool> owned_{false};
#endif
};

// A lock held either by one writer or by any number of readers; not re-entrant. A
// writer that waits is let in before readers that come after it, so readers cannot
// keep it out; a reader must therefore never take the lock a second time.
class CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex();
  ~SharedMutex();
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE();
  void unlock() RELEASE();
  void lock_shared() ACQUIRE_SHARED();
  void unlock_shared() RELEASE_SHARED();

 private:
  pthread_rwlock_t lock_;
};

// Starts a thread running routine(arg). Returns 0 when it was started.
int thread_create(ThreadHandle& handle, void* (*routine)(void*), void* arg);
// Ends the calling thread with status 0. Does not return.
[[noreturn]] void thread_exit();
// Waits until the thread has ended; returns at once when it never started.
int thread_join(ThreadHandle& handle);

// Returns 0 once the caller owns the lock, 1 when the wait failed.
int mutex_lock(Mutex& mutex) ACQUIRE(mutex);
// Releases one ownership; 1 when the caller did not own the lock.
int mutex_unlock(Mutex& mutex) RELEASE(mutex);

// Holds a Mutex for the lifetime of the guard.
class SCOPED_CAPABILITY MutexGuard {
 public:
  explicit MutexGuard(Mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexGuard() RELEASE() { m_.unlock(); }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;

 private:
  Mutex& m_;
};

// Holds a Mutex from its creation to its end, except between an unlock() and the
// next lock(); a CondVar waits through one.
class SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~UniqueLock() RELEASE() {
    if (owned_) m_.unlock();
  }
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void lock() ACQUIRE() {
    m_.lock();
    owned_ = true;
  }
  void unlock() RELEASE() {
    owned_ = false;
    m_.unlock();
  }

 private:
  friend class CondVar;
  Mutex& m_;
  bool owned_ = true;
};

// Holds a SharedMutex as a reader for the lifetime of the guard.
class SCOPED_CAPABILITY SharedGuard {
 public:
  explicit SharedGuard(SharedMutex& m) ACQUIRE_SHARED(m) : m_(m) { m_.lock_shared(); }
  ~SharedGuard() RELEASE() { m_.unlock_shared(); }
  SharedGuard(const SharedGuard&) = delete;
  SharedGuard& operator=(const SharedGuard&) = delete;

 private:
  SharedMutex& m_;
};

// Holds a SharedMutex as its one writer for the lifetime of the guard.
class SCOPED_CAPABILITY ExclusiveGuard {
 public:
  explicit ExclusiveGuard(SharedMutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~ExclusiveGuard() RELEASE() { m_.unlock(); }
  ExclusiveGuard(const ExclusiveGuard&) = delete;
  ExclusiveGuard& operator=(const ExclusiveGuard&) = delete;

 private:
  SharedMutex& m_;
};

// A condition variable: wait() releases the lock's Mutex, sleeps until notified (or
// woken spuriously) and takes the Mutex again before it returns, so every wait sits in
// a loop over the condition it waits for.
class CondVar {
 public:
  CondVar();
  ~CondVar();
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void wait(UniqueLock& lock);
  // The same, but returns after about `limit` when nothing woke it earlier.
  void wait_for(UniqueLock& lock, std::chrono::milliseconds limit);
  void notify_one();
  void notify_all();

 private:
  pthread_cond_t cond_;
};

// An auto-reset event, created not set. set() wakes exactly one waiter and leaves the
// event not set; with no waiter it stays set until the next wait(), which then returns
// at once. Setting an already set event changes nothing. A waiter keeps every lock it
// holds for the whole wait (the event has its own).
class AutoResetEvent {
 public:
  AutoResetEvent() = default;
  AutoResetEvent(const AutoResetEvent&) = delete;
  AutoResetEvent& operator=(const AutoResetEvent&) = delete;

  void set();
  // Waits until the event is set, and clears it.
  void wait();
  // The same, but gives up after about `limit`: returns true when the event was set
  // (and is now cleared), false when the time ran out first.
  bool wait_for(std::chrono::milliseconds limit);

 private:
  Mutex mutex_;
  CondVar cv_;
  bool set_ GUARDED_BY(mutex_) = false;
};

// Tells the processor that the caller is spinning on a value another thread will
// change (the x86 pause instruction; a compiler barrier elsewhere).
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#else
  asm volatile("" ::: "memory");
#endif
}

}  // namespace quarvel
