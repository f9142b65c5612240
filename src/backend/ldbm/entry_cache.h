// The entry cache of one ldbm database: recently used entries by DN and by id, shared
// between threads through reference counts, with a clock (second-chance) list that
// decides what is evicted.
//
// An entry obtained from entry_cache_find_dn or entry_cache_find_id (or from the entry
// store's lookups) carries one reference that its holder gives back exactly once with
// entry_cache_release. An entry added by entry_cache_add starts with one reference,
// which belongs to the caller of the add. An entry in use is never evicted or freed;
// one removed from the cache while in use is freed by its last release. Callers hold
// their references through a CachedEntry, which gives its reference back when it goes
// out of scope.
//
// Locks. The cache is split into shards: an entry is filed by its DN in the shard its
// DN hashes to and by its id, with its place in a clock (second-chance) list, in the
// shard its id falls in. Each shard has two reader/writer locks, one over its id table
// and clock list and one over its DN table; a look-up holds one of them shared, so
// look-ups of different entries, and of the same entry, run side by side. A hit does
// not move the entry in the list: it sets the entry's used flag, which gives it a
// second chance when the clock hand reaches it. References are taken under a shard
// lock and given back with one atomic step and no lock. An insertion, a removal or an
// eviction holds the id lock of the entry's id shard, then the DN lock of its DN
// shard (always in that order), and no other lock of the cache: a miss reads and
// decodes its record outside every lock and inserts under those two only; eviction
// runs the clock of one shard at a time and frees what it took out after letting go.
// The locks guard the cache's own fields and the cache fields of its entries, not the
// entries' DNs or attributes; an entry's DN must not change while it is cached.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "backend/ldbm/entry_cache_record.h"
#include "model/entry_id.h"

namespace quarvel {

struct Entry;

// How many busy entries at a shard's clock hand (its list's tail) one eviction moves to
// the head before it evicts from that shard.
inline constexpr int ENTRY_CACHE_ROTATE_LIMIT = 10;

// Links the entry into the cache with the given state (CACHE_READY or CACHE_CREATING)
// and one reference, at the head of the list; then, when the cache holds more than
// max_entries, evicts idle entries at the clock hands, the shards taking turns: an
// entry used since the hand last passed it is moved to the head with its flag
// cleared instead (second chance).
// Returns 0 added; 1 an entry whose DN is equal ignoring case is cached; -1 an entry
// with the same id is cached. On 1 and -1 nothing changed and the caller still owns
// the entry.
int entry_cache_add(EntryCache* cache, Entry* e, uint8_t state);

// The count of removals so far (entry_cache_remove); a reader takes it before it looks
// an entry up, to offer what it then loads with entry_cache_offer.
std::uint64_t entry_cache_removals(EntryCache* cache);

enum class CacheOffer {
  kAdded,  // the copy is cached; *cached is it, with one reference
  kTwin,   // an entry with its id or DN is cached; *cached is the one with its id
           // (one more reference), or null when there is none or it is not visible
  kStale,  // an entry left the cache since removals_seen: the copy may be out of date
};

// Offers a copy just read from the store (its id set) as CACHE_READY: added unless an
// entry with its id or DN is cached, and never once an entry has left the cache since
// removals_seen (the copy may have been read before that entry was deleted or
// replaced; the caller reads the record again). Holds only the entry's shard locks.
// On kTwin and kStale nothing changed and the caller still owns e.
CacheOffer entry_cache_offer(EntryCache* cache, Entry* e, std::uint64_t removals_seen,
                             Entry** cached);

// The CACHE_READY entry whose DN equals dn ignoring case (callers pass the DN after
// dn_normalize_upper), with one more reference and marked used; or null.
Entry* entry_cache_find_dn(EntryCache* cache, std::string_view dn);

// The CACHE_READY entry with this id, as entry_cache_find_dn; or null.
Entry* entry_cache_find_id(EntryCache* cache, EntryId id);

// True when an entry with this id is in the cache, ready or being created. Takes no
// reference.
bool entry_cache_holds_id(EntryCache* cache, EntryId id);

// Gives back one reference, without a lock. An entry removed from the cache is
// destroyed when its last reference comes back. A release of an entry without
// references is logged and ignored.
void entry_cache_release(EntryCache* cache, Entry* e);

// Sets the entry's cache state (CACHE_CREATING becomes CACHE_READY when an add is done).
void entry_cache_set_state(EntryCache* cache, Entry* e, uint8_t state);

// Takes this very entry out of the tables and the list and marks it CACHE_DELETED; it
// is not freed here (without references it now belongs to the caller). Returns 0, or -1 (nothing
// changed) when the entry is not in the cache, also when another entry with an equal DN or id is.
int entry_cache_remove(EntryCache* cache, Entry* e);

// One entry-cache reference, given back when the handle goes out of scope. It adopts
// the reference its entry came with (from entry_cache_find_dn / _find_id, the entry
// store's lookups, or the caller's own entry_cache_add) and gives it back exactly once
// with entry_cache_release. Move-only; a moved-from or empty handle gives nothing back.
class CachedEntry {
 public:
  CachedEntry() = default;
  // Adopts the one reference that e carries; a null e makes an empty handle.
  CachedEntry(EntryCache* cache, Entry* e) : cache_(cache), entry_(e) {}
  CachedEntry(CachedEntry&& other) noexcept : cache_(other.cache_), entry_(other.entry_) {
    other.entry_ = nullptr;
  }
  CachedEntry& operator=(CachedEntry&& other) noexcept {
    if (this != &other) {
      release();
      cache_ = other.cache_;
      entry_ = other.entry_;
      other.entry_ = nullptr;
    }
    return *this;
  }
  CachedEntry(const CachedEntry&) = delete;
  CachedEntry& operator=(const CachedEntry&) = delete;
  ~CachedEntry() { release(); }

  // Gives the reference back now; the handle is empty afterwards. Safe to repeat.
  void release() {
    if (entry_ != nullptr) entry_cache_release(cache_, entry_);
    entry_ = nullptr;
  }

  Entry* get() const { return entry_; }
  Entry* operator->() const { return entry_; }
  Entry& operator*() const { return *entry_; }
  explicit operator bool() const { return entry_ != nullptr; }

 private:
  EntryCache* cache_ = nullptr;
  Entry* entry_ = nullptr;
};

// The head and the tail of the first shard's clock list: the whole list of a cache
// of one shard. For tests.
Entry* entry_cache_head(EntryCache* cache);
Entry* entry_cache_tail(EntryCache* cache);

// Calls visit with every cached entry. For tests and checks; REQUIRES: no entry enters
// or leaves the cache meanwhile.
void entry_cache_each(EntryCache* cache, const std::function<void(const Entry*)>& visit);

// Destroys every cached entry, whatever its references, and empties the cache.
// REQUIRES: no other thread uses the cache and nobody holds a cached entry. For
// tests and final teardown.
void entry_cache_clear(EntryCache* cache);

}  // namespace quarvel
