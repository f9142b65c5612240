// GroupFlush: the numbering of changes and the one flush at a time that covers them.
#include "platform/group_flush.h"

#include <algorithm>

namespace quarvel {

std::uint64_t GroupFlush::note_change() {
  MutexGuard guard(lock_);
  waiting_.insert(++noted_);
  return noted_;
}

int GroupFlush::result_for(std::uint64_t seq) const {
  for (const auto& [first, last] : failed_) {
    if (seq > first && seq <= last) return -1;
  }
  return 0;
}

int GroupFlush::wait_flushed(std::uint64_t seq, const std::function<int()>& flush) {
  UniqueLock guard(lock_);
  for (;;) {
    if (flushed_ >= seq) break;
    if (!running_) {
      running_ = true;
      std::uint64_t first = flushed_;
      std::uint64_t target = noted_;  // every change numbered so far is complete
      guard.unlock();
      int rc = flush();
      guard.lock();
      running_ = false;
      flush_count_++;
      if (rc != 0) failed_.emplace_back(first, target);
      flushed_ = target;
      flush_ended_.notify_all();
      continue;
    }
    flush_ended_.wait(guard);
  }
  int rc = result_for(seq);
  auto me = waiting_.find(seq);
  if (me != waiting_.end()) waiting_.erase(me);
  // A failure no waiter can ask about any more is forgotten.
  std::uint64_t lowest = waiting_.empty() ? flushed_ + 1 : *waiting_.begin();
  std::erase_if(failed_, [&](const auto& range) { return range.second < lowest; });
  return rc;
}

std::uint64_t GroupFlush::changes() const {
  MutexGuard guard(lock_);
  return noted_;
}

std::uint64_t GroupFlush::flushes() const {
  MutexGuard guard(lock_);
  return flush_count_;
}

}  // namespace quarvel
