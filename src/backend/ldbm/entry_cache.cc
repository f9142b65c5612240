// The entry cache: sharded hash tables by DN and by id, a clock list per shard,
// reference counts and eviction (see entry_cache.h).
#include "backend/ldbm/entry_cache.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <string_view>

#include "backend/ldbm/entry_cache_table.h"
#include "model/entry.h"
#include "model/text_case.h"
#include "platform/debug_log.h"
#include "platform/log_escape.h"
#include "platform/thread.h"

namespace quarvel {

namespace {

constexpr int kDefaultShards = 64;

// DNs hash ignoring ASCII case, as the look-ups compare them. The low bits choose the
// DN's shard, the others its place in the shard's table.
uint32_t dn_hash(std::string_view dn) {
  std::uint64_t h = 14695981039346656037ull;  // FNV-1a
  for (char c : dn) {
    h ^= static_cast<unsigned char>(ascii_tolower(c));
    h *= 1099511628211ull;
  }
  return static_cast<uint32_t>(h ^ (h >> 32));
}
// Ids fall in the shard of their low bits; the others, mixed, place them in its table.
uint32_t id_hash(EntryId id) { return id * 0x85EBCA6Bu ^ (id >> 16); }

uint32_t filed_dn_hash(const Entry* e) { return e->cache_hash; }
uint32_t filed_id_hash(const Entry* e) { return id_hash(e->id); }

// One shard: the entries whose DN hashes here, under dn_lock; and those whose id falls
// here, with their clock list, under id_lock. An entry's list links belong to its id
// shard.
struct alignas(64) Shard {
  SharedMutex id_lock;
  SharedMutex dn_lock;
  EntryCacheTable by_id GUARDED_BY(id_lock){filed_id_hash};
  Entry* head GUARDED_BY(id_lock) = nullptr;  // the entry linked in last
  Entry* tail GUARDED_BY(id_lock) = nullptr;  // where the clock hand stands
  int count GUARDED_BY(id_lock) = 0;          // entries on the list
  EntryCacheTable by_dn GUARDED_BY(dn_lock){filed_dn_hash};
};

// The table look-ups of a shard.
Entry* find_by_id(const EntryCacheTable& t, EntryId id) {
  return t.find(id_hash(id), [id](const Entry* e) { return e->id == id; });
}
Entry* find_by_dn(const EntryCacheTable& t, std::string_view dn, uint32_t hash) {
  return t.find(hash, [dn](const Entry* e) { return ascii_caseeq(e->dn, dn); });
}

}  // namespace

struct EntryCacheTables {
  explicit EntryCacheTables(int n) : shards(new Shard[n]), mask(static_cast<std::size_t>(n - 1)) {}
  std::unique_ptr<Shard[]> shards;
  std::size_t mask;
  // The shard whose clock the next eviction runs first: each eviction starts one
  // further, so the shards' clocks take turns like one clock over every entry.
  std::atomic<std::size_t> hand{0};
};

EntryCache::EntryCache() : EntryCache(kDefaultShards) {}
EntryCache::EntryCache(int shard_count)
    : tables(std::make_unique<EntryCacheTables>(
          shard_count > 0 && (shard_count & (shard_count - 1)) == 0 ? shard_count : 1)) {}
EntryCache::~EntryCache() = default;

namespace {

using Refs = CacheRefCount;

Shard& dn_shard(EntryCache* cache, uint32_t hash) {
  return cache->tables->shards[hash & cache->tables->mask];
}
Shard& id_shard(EntryCache* cache, EntryId id) {
  return cache->tables->shards[id & cache->tables->mask];
}
std::size_t shard_count(EntryCache* cache) { return cache->tables->mask + 1; }

uint8_t state_of(Entry* e) {
  return std::atomic_ref<uint8_t>(e->cache_state).load(std::memory_order_acquire);
}
void set_state(Entry* e, uint8_t state) {
  std::atomic_ref<uint8_t>(e->cache_state).store(state, std::memory_order_release);
}

void list_unlink(Shard& s, Entry* e) REQUIRES(s.id_lock) {
  if (e->lru_prev != nullptr) {
    e->lru_prev->lru_next = e->lru_next;
  } else {
    s.head = e->lru_next;
  }
  if (e->lru_next != nullptr) {
    e->lru_next->lru_prev = e->lru_prev;
  } else {
    s.tail = e->lru_prev;
  }
  e->lru_next = nullptr;
  e->lru_prev = nullptr;
  s.count--;
}

void list_link_head(Shard& s, Entry* e) REQUIRES(s.id_lock) {
  e->lru_prev = nullptr;
  e->lru_next = s.head;
  if (s.head != nullptr) s.head->lru_prev = e;
  s.head = e;
  if (s.tail == nullptr) s.tail = e;
  s.count++;
}

// Moves the tail entry to the head and clears its used flag: the clock hand passes it.
void pass_tail(Shard& s) REQUIRES(s.id_lock) {
  Entry* tail = s.tail;
  tail->ref_count.word.fetch_and(~Refs::kUsed, std::memory_order_relaxed);
  list_unlink(s, tail);
  list_link_head(s, tail);
}

// Takes a cached entry out of both tables and its list and marks it CACHE_DELETED.
void unlink_entry(EntryCache* cache, Shard& id, Shard& dn, Entry* e)
    REQUIRES(id.id_lock, dn.dn_lock) {
  dn.by_dn.erase(e, e->cache_hash);
  id.by_id.erase(e, id_hash(e->id));
  set_state(e, CACHE_DELETED);
  list_unlink(id, e);
  cache->entry_count.fetch_sub(1, std::memory_order_relaxed);
}

bool busy(const Entry* e) {
  return (e->ref_count.word.load(std::memory_order_acquire) & Refs::kCountMask) != 0;
}

bool over_limit(EntryCache* cache) {
  return cache->entry_count.load(std::memory_order_relaxed) > cache->max_entries;
}

// Runs the clock of one shard while the cache is over its limit: moves up to
// ENTRY_CACHE_ROTATE_LIMIT busy entries from the tail to the head; then takes idle
// tail entries out, giving those used since the hand last passed them a second chance
// at the head (at most one round of the list). The entries taken out are chained on
// *victims (through lru_next) for the caller to destroy outside the locks.
void run_clock(EntryCache* cache, Shard& s, Entry** victims) {
  ExclusiveGuard guard(s.id_lock);
  for (int i = 0; i < ENTRY_CACHE_ROTATE_LIMIT; i++) {
    if (s.tail == nullptr || !busy(s.tail)) break;
    pass_tail(s);
  }
  int second_chances = s.count;
  while (s.tail != nullptr && over_limit(cache)) {
    Entry* tail = s.tail;
    if (busy(tail)) break;
    if ((tail->ref_count.word.load(std::memory_order_relaxed) & Refs::kUsed) != 0 &&
        second_chances-- > 0) {
      pass_tail(s);
      continue;
    }
    // With both its locks held no reference can be taken, so an idle entry stays idle
    // until it is freed; a look-up by DN may have taken one before the DN lock.
    Shard& dn = dn_shard(cache, tail->cache_hash);
    ExclusiveGuard dn_guard(dn.dn_lock);
    if (busy(tail)) break;
    unlink_entry(cache, s, dn, tail);
    tail->lru_next = *victims;
    *victims = tail;
  }
}

// Makes room after an insertion: runs the clocks of the shards, one shard at a time
// and each eviction starting one shard further than the last, until the cache is within
// its limit or every shard has been tried. Readers of other shards are never held up,
// nor readers of a shard while the entries taken out are freed.
void evict(EntryCache* cache) {
  const std::size_t n = shard_count(cache);
  const std::size_t start = cache->tables->hand.fetch_add(1, std::memory_order_relaxed);
  Entry* victims = nullptr;
  for (std::size_t i = 0; i < n && over_limit(cache); i++) {
    run_clock(cache, cache->tables->shards[(start + i) & cache->tables->mask], &victims);
  }
  while (victims != nullptr) {
    Entry* next = victims->lru_next;
    entry_destroy(victims);
    victims = next;
  }
}

// A visible cached entry gets one more reference and is marked used.
// REQUIRES: a lock of a shard that holds the entry.
Entry* take_hit(Entry* e) {
  if (state_of(e) != CACHE_READY) return nullptr;
  uint32_t before = e->ref_count.word.fetch_add(1, std::memory_order_relaxed);
  if ((before & Refs::kUsed) == 0) {
    e->ref_count.word.fetch_or(Refs::kUsed, std::memory_order_relaxed);
  }
  return e;
}

// The insertion itself, under both of the entry's shard locks: 0 added (with one
// reference, at the head of its shard's list); 1 a DN equal ignoring case is cached;
// -1 the id is cached.
int insert(EntryCache* cache, Shard& id, Shard& dn, Entry* e, uint32_t hash, uint8_t state)
    REQUIRES(id.id_lock, dn.dn_lock) {
  if (find_by_dn(dn.by_dn, e->dn, hash) != nullptr) return 1;
  if (find_by_id(id.by_id, e->id) != nullptr) return -1;
  e->cache_hash = hash;
  e->ref_count.word.store(1, std::memory_order_relaxed);
  set_state(e, state);
  dn.by_dn.insert(e, e->cache_hash);
  id.by_id.insert(e, id_hash(e->id));
  list_link_head(id, e);
  cache->entry_count.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

}  // namespace

int entry_cache_add(EntryCache* cache, Entry* e, uint8_t state) {
  const uint32_t hash = dn_hash(e->dn);
  Shard& id = id_shard(cache, e->id);
  Shard& dn = dn_shard(cache, hash);
  int rc;
  {
    ExclusiveGuard id_guard(id.id_lock);
    ExclusiveGuard dn_guard(dn.dn_lock);
    rc = insert(cache, id, dn, e, hash, state);
  }
  if (rc == 0 && over_limit(cache)) evict(cache);
  return rc;
}

std::uint64_t entry_cache_removals(EntryCache* cache) {
  return cache->removals.load(std::memory_order_acquire);
}

CacheOffer entry_cache_offer(EntryCache* cache, Entry* e, std::uint64_t removals_seen,
                             Entry** cached) {
  *cached = nullptr;
  const uint32_t hash = dn_hash(e->dn);
  Shard& id = id_shard(cache, e->id);
  Shard& dn = dn_shard(cache, hash);
  CacheOffer result;
  {
    ExclusiveGuard id_guard(id.id_lock);
    ExclusiveGuard dn_guard(dn.dn_lock);
    // A removal of this id counts while holding its shard: one before this point is
    // seen here, one after it finds the offered copy cached and takes it out.
    if (cache->removals.load(std::memory_order_acquire) != removals_seen) {
      return CacheOffer::kStale;
    }
    if (insert(cache, id, dn, e, hash, CACHE_READY) == 0) {
      *cached = e;
      result = CacheOffer::kAdded;
    } else {
      if (Entry* twin = find_by_id(id.by_id, e->id)) *cached = take_hit(twin);
      result = CacheOffer::kTwin;
    }
  }
  if (result == CacheOffer::kAdded && over_limit(cache)) evict(cache);
  return result;
}

Entry* entry_cache_find_dn(EntryCache* cache, std::string_view dn) {
  const uint32_t hash = dn_hash(dn);
  Shard& shard = dn_shard(cache, hash);
  SharedGuard guard(shard.dn_lock);
  Entry* e = find_by_dn(shard.by_dn, dn, hash);
  return e == nullptr ? nullptr : take_hit(e);
}

Entry* entry_cache_find_id(EntryCache* cache, EntryId id) {
  Shard& shard = id_shard(cache, id);
  SharedGuard guard(shard.id_lock);
  Entry* e = find_by_id(shard.by_id, id);
  return e == nullptr ? nullptr : take_hit(e);
}

bool entry_cache_holds_id(EntryCache* cache, EntryId id) {
  Shard& shard = id_shard(cache, id);
  SharedGuard guard(shard.id_lock);
  return find_by_id(shard.by_id, id) != nullptr;
}

void entry_cache_release(EntryCache* /*cache*/, Entry* e) {
  std::atomic<uint32_t>& word = e->ref_count.word;
  uint32_t before = word.load(std::memory_order_relaxed);
  do {
    if ((before & Refs::kCountMask) == 0) {
      debug_log(LOG_ANY, "entry_cache_release: entry %u (%s) has no reference to give back\n",
                e->id, log_escape(e->dn).c_str());
      return;
    }
  } while (!word.compare_exchange_weak(before, before - 1, std::memory_order_acq_rel,
                                       std::memory_order_relaxed));
  // Once the count is 0 a cached entry may be evicted at any moment: only an entry that
  // had already left the cache is touched again, and then by its last holder alone.
  if ((before & Refs::kCountMask) == 1 && (before & Refs::kLeftCache) != 0) entry_destroy(e);
}

void entry_cache_set_state(EntryCache* /*cache*/, Entry* e, uint8_t state) { set_state(e, state); }

int entry_cache_remove(EntryCache* cache, Entry* e) {
  const uint32_t hash = dn_hash(e->dn);
  Shard& id = id_shard(cache, e->id);
  Shard& dn = dn_shard(cache, hash);
  {
    ExclusiveGuard id_guard(id.id_lock);
    ExclusiveGuard dn_guard(dn.dn_lock);
    if (find_by_dn(dn.by_dn, e->dn, hash) != e || find_by_id(id.by_id, e->id) != e) return -1;
    unlink_entry(cache, id, dn, e);
    // Counted under the id's shard lock: a reader offering a copy of this id loaded
    // before now sees it (entry_cache_offer).
    cache->removals.fetch_add(1, std::memory_order_acq_rel);
  }
  // From here the holders' releases count down to the one that destroys it.
  e->ref_count.word.fetch_or(Refs::kLeftCache, std::memory_order_acq_rel);
  return 0;
}

Entry* entry_cache_head(EntryCache* cache) {
  Shard& s = cache->tables->shards[0];
  SharedGuard guard(s.id_lock);
  return s.head;
}

Entry* entry_cache_tail(EntryCache* cache) {
  Shard& s = cache->tables->shards[0];
  SharedGuard guard(s.id_lock);
  return s.tail;
}

void entry_cache_each(EntryCache* cache, const std::function<void(const Entry*)>& visit) {
  for (std::size_t i = 0; i < shard_count(cache); i++) {
    Shard& s = cache->tables->shards[i];
    SharedGuard guard(s.id_lock);
    for (const Entry* e = s.head; e != nullptr; e = e->lru_next) visit(e);
  }
}

void entry_cache_clear(EntryCache* cache) {
  for (std::size_t i = 0; i < shard_count(cache); i++) {
    Shard& s = cache->tables->shards[i];
    ExclusiveGuard dn_guard(s.dn_lock);
    s.by_dn.clear();
  }
  for (std::size_t i = 0; i < shard_count(cache); i++) {
    Shard& s = cache->tables->shards[i];
    ExclusiveGuard id_guard(s.id_lock);
    s.by_id.clear();
    while (s.head != nullptr) {
      Entry* e = s.head;
      list_unlink(s, e);
      cache->entry_count.fetch_sub(1, std::memory_order_relaxed);
      entry_destroy(e);
    }
  }
}

}  // namespace quarvel
