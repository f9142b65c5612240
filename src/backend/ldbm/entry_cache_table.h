// The hash table of one entry-cache shard: entries found by a 32-bit hash of their key,
// with open addressing, so that a cached entry costs the table about 15 bytes instead
// of a node of its own.
//
// Linear probing over an array of entry pointers beside an array of 16-bit tags (bits
// of each entry's hash), so that a probe reads an entry only when its tag matches; the
// table is at most 3/4 full and grows by half; a removal shifts the probe sequence
// back instead of leaving a tombstone. The table does not own its entries. Not
// synchronised: the shard's locks guard it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace quarvel {

struct Entry;

class EntryCacheTable {
 public:
  // hash_of gives the hash an entry was inserted with (the table needs it to move
  // entries when it grows or closes a gap).
  using HashOf = uint32_t (*)(const Entry*);
  explicit EntryCacheTable(HashOf hash_of) : hash_of_(hash_of) {}
  EntryCacheTable(const EntryCacheTable&) = delete;
  EntryCacheTable& operator=(const EntryCacheTable&) = delete;

  size_t size() const { return count_; }

  // The first entry with this hash for which is_key(entry) holds, or null.
  template <typename IsKey>
  Entry* find(uint32_t hash, IsKey is_key) const {
    if (count_ == 0) return nullptr;
    const uint16_t tag = tag_of(hash);
    for (size_t i = home(hash);; i = next(i)) {
      Entry* e = entries_[i];
      if (e == nullptr) return nullptr;
      if (tags_[i] == tag && is_key(e)) return e;
    }
  }

  // Adds e under hash. REQUIRES: e is not in the table.
  void insert(Entry* e, uint32_t hash);

  // Takes this very entry out; false when it is not in the table.
  bool erase(const Entry* e, uint32_t hash);

  // Forgets every entry (and the arrays).
  void clear();

 private:
  static uint16_t tag_of(uint32_t hash) { return static_cast<uint16_t>(hash >> 16); }
  // The slot a hash starts at: the hash mixed, scaled to the capacity.
  size_t home(uint32_t hash) const {
    return static_cast<size_t>((static_cast<uint64_t>(hash * 0x9E3779B1u) * capacity_) >> 32);
  }
  size_t next(size_t i) const { return i + 1 == capacity_ ? 0 : i + 1; }
  void place(Entry* e, uint32_t hash);
  void grow();

  HashOf hash_of_;
  size_t capacity_ = 0;
  size_t count_ = 0;
  std::unique_ptr<Entry*[]> entries_;
  std::unique_ptr<uint16_t[]> tags_;
};

}  // namespace quarvel
