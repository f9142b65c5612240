// Tests of the thread, lock and signal layer.
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

// These tests take a lock twice and release locks not held on purpose: the compiler's
// lock checks would refuse exactly what they test.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

namespace quarvel {
namespace {

TEST(AutoResetEvent, SetBeforeWaitIsRemembered) {
  AutoResetEvent c;
  c.set();
  c.wait();  // returns at once
}

struct Waiter {
  AutoResetEvent* event;
  std::atomic<bool> woke{false};
};

void* wait_once(void* arg) {
  auto* w = static_cast<Waiter*>(arg);
  w->event->wait();
  w->woke = true;
  return nullptr;
}

// Polls until the waiter has woken or the generous deadline has passed.
bool woke_within(const Waiter& w, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!w.woke && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return w.woke;
}

TEST(AutoResetEvent, TwoSetsReleaseOneWait) {
  AutoResetEvent c;
  c.set();
  c.set();
  c.wait();
  // The second set was not counted: a second waiter stays blocked until the event
  // is set again.
  Waiter w{&c};
  ThreadHandle t;
  ASSERT_EQ(thread_create(t, wait_once, &w), 0);
  EXPECT_FALSE(woke_within(w, std::chrono::milliseconds(300)));
  c.set();
  ASSERT_TRUE(woke_within(w, std::chrono::seconds(30)));
  EXPECT_EQ(thread_join(t), 0);
}

// A bounded wait gives up when nothing sets the event, takes a set that came before
// it, and clears what it took.
TEST(AutoResetEvent, BoundedWaitGivesUpOrTakesTheSet) {
  AutoResetEvent c;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(c.wait_for(std::chrono::milliseconds(20)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
  c.set();
  EXPECT_TRUE(c.wait_for(std::chrono::seconds(30)));
  EXPECT_FALSE(c.wait_for(std::chrono::milliseconds(0)));
}

// A second take by the owner is a fault: it stops the program with a message instead of
// hanging, through either way of taking the lock.
TEST(MutexDeathTest, SecondTakeByTheOwnerStopsTheProgram) {
#ifdef QUARVEL_THREAD_SANITIZER  // it reports the double lock itself, first
  GTEST_SKIP() << "the thread sanitizer stops at a double lock with its own report";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Mutex m;
        m.lock();
        m.lock();
      },
      "taken again by the thread that holds it");
  EXPECT_DEATH(
      {
        Mutex m;
        mutex_lock(m);
        mutex_lock(m);
      },
      "taken again by the thread that holds it");
}

TEST(Mutex, UnlockOfAFreeLockIsRefused) {
#ifdef QUARVEL_THREAD_SANITIZER  // it stops the program at such misuse
  GTEST_SKIP() << "an unlock of a free lock the thread sanitizer stops at";
#endif
  Mutex m;
  EXPECT_EQ(mutex_lock(m), 0);
  EXPECT_EQ(mutex_unlock(m), 0);
  EXPECT_EQ(mutex_unlock(m), 1);  // no longer owned
  EXPECT_EQ(mutex_lock(m), 0);    // and still usable
  EXPECT_EQ(mutex_unlock(m), 0);
}

TEST(Mutex, AssertHeldPassesForTheOwner) {
  Mutex m;
  MutexGuard g(m);
  m.AssertHeld();
}

#if QUARVEL_LOCK_CHECKS
void* assert_held_elsewhere(void* arg) {
  static_cast<Mutex*>(arg)->AssertHeld();
  return nullptr;
}

// In a checking build the assertion looks at the owner: another thread's lock, or a
// free one, does not pass.
TEST(MutexDeathTest, AssertHeldStopsAThreadThatDoesNotHoldIt) {
#ifdef QUARVEL_THREAD_SANITIZER
  GTEST_SKIP() << "death tests fork, which the thread sanitizer does not follow well";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Mutex m;
        m.AssertHeld();
      },
      "is not held by it");
  EXPECT_DEATH(
      {
        Mutex m;
        MutexGuard g(m);
        ThreadHandle t;
        thread_create(t, assert_held_elsewhere, &m);
        thread_join(t);
      },
      "is not held by it");
}
#endif

void* try_unlock(void* arg) {
  auto* m = static_cast<Mutex*>(arg);
  static int rc;
  rc = mutex_unlock(*m);
  return &rc;
}

TEST(Mutex, UnlockByNonOwnerFails) {
#ifdef QUARVEL_THREAD_SANITIZER  // it stops the program at such misuse
  GTEST_SKIP() << "an unlock by a non-owner the thread sanitizer stops at";
#endif
  Mutex m;
  mutex_lock(m);
  ThreadHandle t;
  ASSERT_EQ(thread_create(t, try_unlock, &m), 0);
  void* result = nullptr;
  pthread_join(t.id, &result);
  EXPECT_EQ(*static_cast<int*>(result), 1);
  mutex_unlock(m);
}

void* try_lock_elsewhere(void* arg) {
  auto* m = static_cast<Mutex*>(arg);
  static bool taken;
  taken = m->try_lock();
  if (taken) m->unlock();
  return &taken;
}

bool taken_by_other_thread(Mutex& m) {
  ThreadHandle t;
  if (thread_create(t, try_lock_elsewhere, &m) != 0) return false;
  void* result = nullptr;
  pthread_join(t.id, &result);
  return *static_cast<bool*>(result);
}

TEST(Mutex, TryLockTakesOnlyAFreeLock) {
  Mutex m;
  EXPECT_TRUE(taken_by_other_thread(m));  // free
  ASSERT_TRUE(m.try_lock());
  EXPECT_FALSE(taken_by_other_thread(m));  // held by this thread
  EXPECT_FALSE(m.try_lock());              // not re-entrant
  m.AssertHeld();                          // and still held
  m.unlock();
  EXPECT_TRUE(taken_by_other_thread(m));
}

// A waiter on a CondVar gives its lock up for the wait: the notifier can take it.
struct Handshake {
  Mutex lock;
  CondVar changed;
  int step GUARDED_BY(lock) = 0;
};

void* answer_handshake(void* arg) {
  auto* h = static_cast<Handshake*>(arg);
  UniqueLock g(h->lock);
  while (h->step != 1) h->changed.wait(g);
  h->step = 2;
  h->changed.notify_all();
  return nullptr;
}

TEST(CondVar, WaitReleasesTheLockAndTakesItBack) {
  Handshake h;
  ThreadHandle t;
  ASSERT_EQ(thread_create(t, answer_handshake, &h), 0);
  {
    UniqueLock g(h.lock);
    h.step = 1;
    h.changed.notify_all();
    while (h.step != 2) h.changed.wait(g);
    h.lock.AssertHeld();  // held again by this thread after the wait
  }
  EXPECT_EQ(thread_join(t), 0);
}

TEST(CondVar, TimedWaitReturnsWithoutNotify) {
  Mutex m;
  CondVar c;
  UniqueLock g(m);
  c.wait_for(g, std::chrono::milliseconds(1));
  m.AssertHeld();
}

struct Readers {
  SharedMutex lock;
  std::atomic<int> inside{0};  // readers in, counting down only after a failed wait
  std::atomic<int> seen{0};    // readers that saw both inside
  std::atomic<bool> both{false};
};

// Spins until count reaches 2 or a generous deadline passes.
bool reaches_two(const std::atomic<int>& count) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (count.load() < 2) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    cpu_relax();
  }
  return true;
}

void* read_until_both_inside(void* arg) {
  auto* r = static_cast<Readers*>(arg);
  SharedGuard g(r->lock);
  r->inside.fetch_add(1);
  if (!reaches_two(r->inside)) {
    r->inside.fetch_sub(1);
    return nullptr;
  }
  r->seen.fetch_add(1);
  reaches_two(r->seen);  // neither leaves before the other has looked
  r->both = true;
  return nullptr;
}

// Two readers hold the lock at the same time; a writer waits for both.
TEST(SharedMutex, ReadersShareTheLock) {
  Readers r;
  ThreadHandle a, b;
  ASSERT_EQ(thread_create(a, read_until_both_inside, &r), 0);
  ASSERT_EQ(thread_create(b, read_until_both_inside, &r), 0);
  EXPECT_EQ(thread_join(a), 0);
  EXPECT_EQ(thread_join(b), 0);
  EXPECT_TRUE(r.both.load());
  ExclusiveGuard g(r.lock);
}

// Two readers that hand the lock on so that one of them always holds it: a reader
// leaves only once the other is in too (or after 50 ms without it). The count of
// holders and whose turn it is to leave are one word, so that both cannot leave at once.
struct Relay {
  SharedMutex lock;
  std::atomic<int> state{0};  // holders * 2 + the reader whose turn it is to leave
  std::atomic<int> handoffs{0};
  std::atomic<bool> stop{false};
};

void relay(Relay* r, int me) {
  while (!r->stop) {
    r->lock.lock_shared();
    r->state.fetch_add(2);
    auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    for (;;) {
      int both_in_my_turn = 4 + me;
      if (r->state.compare_exchange_strong(both_in_my_turn, 2 + (1 - me))) break;
      if (r->stop || std::chrono::steady_clock::now() >= give_up) {
        r->state.fetch_sub(2);
        break;
      }
    }
    r->handoffs.fetch_add(1);
    r->lock.unlock_shared();
  }
}

// Readers that overlap without end do not keep a writer out: once it waits, new
// readers wait behind it (an online backup behind a stream of updates, an update of an
// entry behind a stream of adds below it).
TEST(SharedMutex, AWaitingWriterIsNotStarvedByOverlappingReaders) {
  Relay r;
  std::thread a(relay, &r, 0), b(relay, &r, 1);
  while (r.handoffs.load() < 100) std::this_thread::yield();
  std::atomic<bool> writer_in{false};
  std::thread w([&] {
    ExclusiveGuard g(r.lock);
    writer_in = true;
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!writer_in && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const bool got_in = writer_in.load();
  r.stop = true;
  a.join();
  b.join();
  w.join();
  EXPECT_TRUE(got_in) << "the writer waited 5 s while readers kept overlapping";
}

void* count_up(void* arg) {
  static_cast<std::atomic<int>*>(arg)->fetch_add(1);
  return nullptr;
}

TEST(Thread, JoinAfterEndReturnsAtOnce) {
  std::atomic<int> n{0};
  ThreadHandle t;
  ASSERT_EQ(thread_create(t, count_up, &n), 0);
  while (n.load() == 0) {
  }
  EXPECT_EQ(thread_join(t), 0);
  ThreadHandle never;
  EXPECT_EQ(thread_join(never), 0);
}

}  // namespace
}  // namespace quarvel
