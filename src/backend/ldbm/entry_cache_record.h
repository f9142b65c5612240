// The record of one ldbm database's entry cache, as its private record holds it, and
// the states of a cached entry. What the cache does with them is in entry_cache.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace quarvel {

// States of a cached entry.
inline constexpr uint8_t CACHE_READY = 0;     // in the tables and the list, visible
inline constexpr uint8_t CACHE_DELETED = 1;   // out of the cache; freed by its last user
inline constexpr uint8_t CACHE_CREATING = 2;  // cached but invisible while being added

// The entry cache of one database: entries by DN and by id in hash tables spread over
// shards, each with its own clock list and reader/writer locks (see entry_cache.h).
// No lock of the cache is wider than a shard's.
struct EntryCacheTables;

struct EntryCache {
  // A cache of 64 shards.
  EntryCache();
  // A cache of shard_count shards (a power of two; 1 makes one clock over every entry,
  // which tests of the eviction order use).
  explicit EntryCache(int shard_count);
  ~EntryCache();
  EntryCache(const EntryCache&) = delete;
  EntryCache& operator=(const EntryCache&) = delete;

  int max_entries = 1000;
  // Entries in the tables; changed under the shard locks of the entry it counts.
  std::atomic<int> entry_count{0};
  // Counts entry_cache_remove calls (deletes, renames, replaced copies). A reader that
  // loaded a record while this changed may hold a copy that is no longer current.
  std::atomic<std::uint64_t> removals{0};
  std::unique_ptr<EntryCacheTables> tables;
};

}  // namespace quarvel
