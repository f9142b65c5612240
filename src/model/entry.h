// Entries: one directory entry in memory.
//
// An Entry owns its DN and its whole attribute list. The four cache fields belong to
// the entry cache, which alone reads and writes them; a new entry has them at 0 and
// null. Entries that the cache holds are destroyed only by the cache.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "model/attr.h"
#include "model/entry_id.h"

namespace quarvel {

// The reference count of a cached entry, read and assigned as a number. It shares one
// atomic word with two flags of the entry cache (the entry has left the cache; it was
// used since the cache's clock last passed it), so that whoever gives back the last
// reference learns in the same step whether the entry is now theirs to destroy.
struct CacheRefCount {
  static constexpr uint32_t kCountMask = 0x3fffffff;
  static constexpr uint32_t kLeftCache = 0x40000000;
  static constexpr uint32_t kUsed = 0x80000000;

  CacheRefCount& operator=(int32_t count) {
    word.store(static_cast<uint32_t>(count) & kCountMask, std::memory_order_relaxed);
    return *this;
  }
  operator int32_t() const {
    return static_cast<int32_t>(word.load(std::memory_order_relaxed) & kCountMask);
  }

  std::atomic<uint32_t> word{0};
};

struct Entry {
  Entry() = default;
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

  // The DN as received in the add request or read from the stored text, not
  // normalised. Empty when the entry has no DN.
  std::string dn;
  // First attribute of the list, in order of creation; null when there is none.
  std::unique_ptr<Attribute> attrs;
  // The entry's identifier; 0 when unknown.
  EntryId id = 0;

  // Entry-cache fields (see the entry cache for their meaning).
  uint8_t cache_state = 0;
  CacheRefCount ref_count;
  Entry* lru_next = nullptr;  // towards the tail, where the cache's clock hand stands
  Entry* lru_prev = nullptr;  // towards the head, where entries are linked in
};

// Frees the DN, every attribute and the record. Accepts null.
inline void entry_destroy(Entry* entry) { delete entry; }

}  // namespace quarvel
