// The open-addressing table of an entry-cache shard (see entry_cache_table.h).
#include "backend/ldbm/entry_cache_table.h"

namespace quarvel {

namespace {

constexpr size_t kFirstCapacity = 16;

}  // namespace

void EntryCacheTable::place(Entry* e, uint32_t hash) {
  size_t i = home(hash);
  while (entries_[i] != nullptr) i = next(i);
  entries_[i] = e;
  tags_[i] = tag_of(hash);
}

void EntryCacheTable::grow() {
  const size_t old_capacity = capacity_;
  std::unique_ptr<Entry*[]> old_entries = std::move(entries_);
  capacity_ = old_capacity == 0 ? kFirstCapacity : old_capacity + old_capacity / 2;
  entries_ = std::make_unique<Entry*[]>(capacity_);  // all null
  tags_ = std::make_unique_for_overwrite<uint16_t[]>(capacity_);
  for (size_t i = 0; i < old_capacity; ++i) {
    if (Entry* e = old_entries[i]) place(e, hash_of_(e));
  }
}

void EntryCacheTable::insert(Entry* e, uint32_t hash) {
  if (4 * (count_ + 1) > 3 * capacity_) grow();
  place(e, hash);
  ++count_;
}

bool EntryCacheTable::erase(const Entry* e, uint32_t hash) {
  if (count_ == 0) return false;
  size_t gap = home(hash);
  while (entries_[gap] != e) {
    if (entries_[gap] == nullptr) return false;
    gap = next(gap);
  }
  // Close the gap: move back each later entry of the run whose home does not lie
  // cyclically in (gap, j], so that every entry stays reachable from its home.
  for (size_t j = next(gap); entries_[j] != nullptr; j = next(j)) {
    const size_t h = home(hash_of_(entries_[j]));
    const bool stays = gap <= j ? (gap < h && h <= j) : (gap < h || h <= j);
    if (stays) continue;
    entries_[gap] = entries_[j];
    tags_[gap] = tags_[j];
    gap = j;
  }
  entries_[gap] = nullptr;
  --count_;
  return true;
}

void EntryCacheTable::clear() {
  entries_.reset();
  tags_.reset();
  capacity_ = 0;
  count_ = 0;
}

}  // namespace quarvel
