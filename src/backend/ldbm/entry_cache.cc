// The entry cache: sharded hash tables by DN and by id, the clock list, reference
// counts and eviction (see entry_cache.h).
#include "backend/ldbm/entry_cache.h"

#include <cstddef>
#include <string_view>
#include <unordered_map>

#include "model/text_case.h"
#include "platform/debug_log.h"
#include "platform/log_escape.h"
#include "platform/thread.h"

namespace quarvel {

namespace {

constexpr std::size_t kShards = 64;  // a power of two

// DNs hash and compare ignoring ASCII case, as the look-ups compare them.
struct DnHash {
  // Not noexcept, so that the tables keep each key's hash beside it.
  std::size_t operator()(std::string_view dn) const {
    std::uint64_t h = 14695981039346656037ull;  // FNV-1a
    for (char c : dn) {
      h ^= static_cast<unsigned char>(ascii_tolower(c));
      h *= 1099511628211ull;
    }
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};
struct DnEqual {
  bool operator()(std::string_view a, std::string_view b) const { return ascii_caseeq(a, b); }
};

// One shard: the entries whose DN hashes here (keys view the entries' own DN text) and
// those whose id falls here. Its lock is held shared by look-ups and exclusively, under
// the cache's lock, by the changes.
struct alignas(64) Shard {
  SharedMutex lock;
  std::unordered_map<std::string_view, Entry*, DnHash, DnEqual> by_dn;
  std::unordered_map<EntryId, Entry*> by_id;
};

}  // namespace

struct EntryCacheTables {
  Shard shards[kShards];
};

EntryCache::EntryCache() : tables(std::make_unique<EntryCacheTables>()) {}
EntryCache::~EntryCache() = default;

namespace {

using Refs = CacheRefCount;

Shard& dn_shard(EntryCache* cache, std::string_view dn) {
  return cache->tables->shards[(DnHash()(dn) >> 7) & (kShards - 1)];
}
Shard& id_shard(EntryCache* cache, EntryId id) { return cache->tables->shards[id & (kShards - 1)]; }

uint8_t state_of(Entry* e) {
  return std::atomic_ref<uint8_t>(e->cache_state).load(std::memory_order_acquire);
}
void set_state(Entry* e, uint8_t state) {
  std::atomic_ref<uint8_t>(e->cache_state).store(state, std::memory_order_release);
}

// Holds the DN shard and the id shard of one entry exclusively (one lock when they are
// the same shard), the one earlier in the array first. REQUIRES: the cache's lock.
class ShardsGuard {
 public:
  // Which locks it takes is decided at run time: the analysis cannot follow them.
  ShardsGuard(Shard& dn, Shard& id) NO_THREAD_SAFETY_ANALYSIS
      : first_(&dn < &id ? dn : id),
        second_(&dn == &id ? nullptr : (&dn < &id ? &id : &dn)) {
    first_.lock.lock();
    if (second_ != nullptr) second_->lock.lock();
  }
  ~ShardsGuard() NO_THREAD_SAFETY_ANALYSIS {
    if (second_ != nullptr) second_->lock.unlock();
    first_.lock.unlock();
  }
  ShardsGuard(const ShardsGuard&) = delete;
  ShardsGuard& operator=(const ShardsGuard&) = delete;

 private:
  Shard& first_;
  Shard* second_;
};

void lru_unlink(EntryCache* cache, Entry* e) REQUIRES(cache->lock) {
  if (e->lru_prev != nullptr) {
    e->lru_prev->lru_next = e->lru_next;
  } else {
    cache->lru_head = e->lru_next;
  }
  if (e->lru_next != nullptr) {
    e->lru_next->lru_prev = e->lru_prev;
  } else {
    cache->lru_tail = e->lru_prev;
  }
  e->lru_next = nullptr;
  e->lru_prev = nullptr;
}

void lru_link_head(EntryCache* cache, Entry* e) REQUIRES(cache->lock) {
  e->lru_prev = nullptr;
  e->lru_next = cache->lru_head;
  if (cache->lru_head != nullptr) cache->lru_head->lru_prev = e;
  cache->lru_head = e;
  if (cache->lru_tail == nullptr) cache->lru_tail = e;
}

// Moves the tail entry to the head and clears its used flag: the clock hand passes it.
void pass_tail(EntryCache* cache) REQUIRES(cache->lock) {
  Entry* tail = cache->lru_tail;
  tail->ref_count.word.fetch_and(~Refs::kUsed, std::memory_order_relaxed);
  lru_unlink(cache, tail);
  lru_link_head(cache, tail);
}

// Takes a cached entry out of both tables and the list and marks it CACHE_DELETED.
// REQUIRES: the cache's lock and both of the entry's shards held exclusively.
void unlink_entry(EntryCache* cache, Shard& dn, Shard& id, Entry* e) REQUIRES(cache->lock) {
  dn.by_dn.erase(e->dn);
  id.by_id.erase(e->id);
  set_state(e, CACHE_DELETED);
  lru_unlink(cache, e);
  cache->entry_count--;
}

bool busy(const Entry* e) {
  return (e->ref_count.word.load(std::memory_order_acquire) & Refs::kCountMask) != 0;
}

// Evicts the tail entry when nobody holds it; true when it was destroyed. No reference
// can be taken while both its shards are held, so an idle entry stays idle until freed.
bool evict_tail(EntryCache* cache) REQUIRES(cache->lock) {
  Entry* victim = cache->lru_tail;
  Shard& dn = dn_shard(cache, victim->dn);
  Shard& id = id_shard(cache, victim->id);
  {
    ShardsGuard guard(dn, id);
    if (busy(victim)) return false;
    unlink_entry(cache, dn, id, victim);
  }
  entry_destroy(victim);
  return true;
}

// Makes room after an insertion: moves up to ENTRY_CACHE_ROTATE_LIMIT busy entries
// from the tail to the head; then, while over the limit, destroys idle tail entries,
// giving those used since the hand last passed them a second chance at the head (at
// most one round of the list, however often readers mark entries meanwhile).
void evict(EntryCache* cache) REQUIRES(cache->lock) {
  for (int i = 0; i < ENTRY_CACHE_ROTATE_LIMIT; i++) {
    if (cache->lru_tail == nullptr || !busy(cache->lru_tail)) break;
    pass_tail(cache);
  }
  int second_chances = cache->entry_count;
  while (cache->lru_tail != nullptr && cache->entry_count > cache->max_entries) {
    Entry* tail = cache->lru_tail;
    if (busy(tail)) break;
    if ((tail->ref_count.word.load(std::memory_order_relaxed) & Refs::kUsed) != 0 &&
        second_chances-- > 0) {
      pass_tail(cache);
      continue;
    }
    if (!evict_tail(cache)) break;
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

}  // namespace

int entry_cache_add(EntryCache* cache, Entry* e, uint8_t state) {
  MutexGuard guard(cache->lock);
  Shard& dn = dn_shard(cache, e->dn);
  Shard& id = id_shard(cache, e->id);
  {
    ShardsGuard shards(dn, id);
    if (dn.by_dn.count(e->dn) != 0) return 1;
    if (id.by_id.count(e->id) != 0) return -1;
    e->ref_count.word.store(1, std::memory_order_relaxed);
    set_state(e, state);
    dn.by_dn.emplace(e->dn, e);
    id.by_id.emplace(e->id, e);
  }
  lru_link_head(cache, e);
  cache->entry_count++;
  if (cache->entry_count > cache->max_entries) evict(cache);
  return 0;
}

Entry* entry_cache_find_dn(EntryCache* cache, const std::string& dn) {
  Shard& shard = dn_shard(cache, dn);
  SharedGuard guard(shard.lock);
  auto it = shard.by_dn.find(dn);
  return it == shard.by_dn.end() ? nullptr : take_hit(it->second);
}

Entry* entry_cache_find_id(EntryCache* cache, EntryId id) {
  Shard& shard = id_shard(cache, id);
  SharedGuard guard(shard.lock);
  auto it = shard.by_id.find(id);
  return it == shard.by_id.end() ? nullptr : take_hit(it->second);
}

bool entry_cache_holds_id(EntryCache* cache, EntryId id) {
  Shard& shard = id_shard(cache, id);
  SharedGuard guard(shard.lock);
  return shard.by_id.count(id) != 0;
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
  MutexGuard guard(cache->lock);
  Shard& dn = dn_shard(cache, e->dn);
  Shard& id = id_shard(cache, e->id);
  {
    ShardsGuard shards(dn, id);
    auto by_dn = dn.by_dn.find(e->dn);
    auto by_id = id.by_id.find(e->id);
    if (by_dn == dn.by_dn.end() || by_dn->second != e || by_id == id.by_id.end() ||
        by_id->second != e) {
      return -1;
    }
    unlink_entry(cache, dn, id, e);
  }
  // From here the holders' releases count down to the one that destroys it.
  e->ref_count.word.fetch_or(Refs::kLeftCache, std::memory_order_acq_rel);
  cache->removals++;
  return 0;
}

void entry_cache_clear(EntryCache* cache) {
  MutexGuard guard(cache->lock);
  for (Shard& shard : cache->tables->shards) {
    ExclusiveGuard shard_guard(shard.lock);
    shard.by_dn.clear();
    shard.by_id.clear();
  }
  while (cache->lru_head != nullptr) {
    Entry* e = cache->lru_head;
    lru_unlink(cache, e);
    cache->entry_count--;
    entry_destroy(e);
  }
}

}  // namespace quarvel
