// Shared flushes for changes that must reach the disk before they are answered: each
// change gets a number when it is complete, and waits for a flush that began after
// that; one flush covers every change numbered before it began, so changes that
// complete while a flush runs share the next one instead of one flush each.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <utility>
#include <vector>

#include "platform/thread.h"

namespace quarvel {

class GroupFlush {
 public:
  // Numbers one more complete change (call it where the changes are ordered, e.g.
  // under the lock that serialises them). Every numbered change must be waited for
  // with wait_flushed: until then the outcome of its flush is kept for it.
  std::uint64_t note_change();

  // Returns once a flush that began after change `seq` was numbered has ended, with
  // that flush's result (0 for success). Runs `flush` on the calling thread when no
  // flush is running; otherwise waits for the running one and, if that began too
  // early, for or with the next.
  int wait_flushed(std::uint64_t seq, const std::function<int()>& flush);

  // Changes numbered and flushes run so far (changes / flushes: how many changes one
  // flush served on the average).
  std::uint64_t changes() const;
  std::uint64_t flushes() const;

 private:
  int result_for(std::uint64_t seq) const REQUIRES(lock_);  // seq <= flushed_

  mutable Mutex lock_;
  CondVar flush_ended_;
  std::uint64_t noted_ GUARDED_BY(lock_) = 0;  // number of the last complete change
  // Every change up to this one is covered by an ended flush.
  std::uint64_t flushed_ GUARDED_BY(lock_) = 0;
  bool running_ GUARDED_BY(lock_) = false;
  std::uint64_t flush_count_ GUARDED_BY(lock_) = 0;
  // Changes (first, last] whose flush failed, kept while a waiter may still ask.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> failed_ GUARDED_BY(lock_);
  // Numbered changes not yet past wait_flushed.
  std::multiset<std::uint64_t> waiting_ GUARDED_BY(lock_);
};

}  // namespace quarvel
