// The entry cache: AVL trees by DN and by id, the LRU list, reference counts and
// eviction (see entry_cache.h).
#include "backend/ldbm/entry_cache.h"

#include "filter/avl.h"
#include "model/text_case.h"
#include "service/debug_log.h"

namespace quarvel {

namespace {

// Tree orders. Entries compare by DN ignoring case, or by id as unsigned numbers; a
// lookup by DN passes the DN text as key.
int entry_dn_cmp(const void* a, const void* b) {
  return ascii_casecmp(static_cast<const Entry*>(a)->dn, static_cast<const Entry*>(b)->dn);
}
int dn_key_cmp(const void* key, const void* data) {
  return ascii_casecmp(*static_cast<const std::string*>(key), static_cast<const Entry*>(data)->dn);
}
int entry_id_cmp(const void* a, const void* b) {
  EntryId x = static_cast<const Entry*>(a)->id;
  EntryId y = static_cast<const Entry*>(b)->id;
  return x < y ? -1 : (x > y ? 1 : 0);
}
int id_key_cmp(const void* key, const void* data) {
  EntryId x = *static_cast<const EntryId*>(key);
  EntryId y = static_cast<const Entry*>(data)->id;
  return x < y ? -1 : (x > y ? 1 : 0);
}

void lru_unlink(EntryCache* cache, Entry* e) {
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

void lru_link_head(EntryCache* cache, Entry* e) {
  e->lru_prev = nullptr;
  e->lru_next = cache->lru_head;
  if (cache->lru_head != nullptr) cache->lru_head->lru_prev = e;
  cache->lru_head = e;
  if (cache->lru_tail == nullptr) cache->lru_tail = e;
}

// True when this very entry is linked into both trees.
bool is_cached(const EntryCache* cache, const Entry* e) {
  return avl_find(cache->by_dn, e, entry_dn_cmp) == e &&
         avl_find(cache->by_id, e, entry_id_cmp) == e;
}

// Unlinks a cached entry from the trees and the list. REQUIRES: is_cached.
void unlink_entry(EntryCache* cache, Entry* e) {
  avl_delete(&cache->by_dn, e, entry_dn_cmp);
  avl_delete(&cache->by_id, e, entry_id_cmp);
  lru_unlink(cache, e);
  cache->entry_count--;
  e->cache_state = CACHE_DELETED;
}

// Makes room after an insertion: moves up to ENTRY_CACHE_ROTATE_LIMIT busy entries
// from the tail to the head, then destroys idle tail entries while over the limit.
void evict(EntryCache* cache) {
  for (int i = 0; i < ENTRY_CACHE_ROTATE_LIMIT; i++) {
    Entry* tail = cache->lru_tail;
    if (tail == nullptr || tail->ref_count == 0) break;
    lru_unlink(cache, tail);
    lru_link_head(cache, tail);
  }
  while (cache->lru_tail != nullptr && cache->lru_tail->ref_count == 0 &&
         cache->entry_count > cache->max_entries) {
    Entry* victim = cache->lru_tail;
    unlink_entry(cache, victim);
    entry_destroy(victim);
  }
}

// A visible cached entry gets one more reference and becomes the most recently used.
Entry* take_hit(EntryCache* cache, Entry* e) {
  if (e == nullptr || e->cache_state != CACHE_READY) return nullptr;
  e->ref_count++;
  lru_unlink(cache, e);
  lru_link_head(cache, e);
  return e;
}

}  // namespace

int entry_cache_add(EntryCache* cache, Entry* e, uint8_t state) {
  MutexGuard guard(cache->lock);
  if (avl_insert(&cache->by_dn, e, entry_dn_cmp, avl_reject_duplicate) != 0) return 1;
  if (avl_insert(&cache->by_id, e, entry_id_cmp, avl_reject_duplicate) != 0) {
    avl_delete(&cache->by_dn, e, entry_dn_cmp);
    return -1;
  }
  e->ref_count = 1;
  e->cache_state = state;
  lru_link_head(cache, e);
  cache->entry_count++;
  if (cache->entry_count > cache->max_entries) evict(cache);
  return 0;
}

Entry* entry_cache_find_dn(EntryCache* cache, const std::string& dn) {
  MutexGuard guard(cache->lock);
  return take_hit(cache, static_cast<Entry*>(avl_find(cache->by_dn, &dn, dn_key_cmp)));
}

Entry* entry_cache_find_id(EntryCache* cache, EntryId id) {
  MutexGuard guard(cache->lock);
  return take_hit(cache, static_cast<Entry*>(avl_find(cache->by_id, &id, id_key_cmp)));
}

bool entry_cache_holds_id(EntryCache* cache, EntryId id) {
  MutexGuard guard(cache->lock);
  return avl_find(cache->by_id, &id, id_key_cmp) != nullptr;
}

void entry_cache_release(EntryCache* cache, Entry* e) {
  MutexGuard guard(cache->lock);
  if (e->ref_count <= 0) {
    debug_log(LOG_ANY, "entry_cache_release: entry %u (%s) has no reference to give back\n", e->id,
              e->dn.c_str());
    return;
  }
  if (--e->ref_count == 0 && e->cache_state == CACHE_DELETED) entry_destroy(e);
}

void entry_cache_set_state(EntryCache* cache, Entry* e, uint8_t state) {
  MutexGuard guard(cache->lock);
  e->cache_state = state;
}

int entry_cache_remove(EntryCache* cache, Entry* e) {
  MutexGuard guard(cache->lock);
  if (!is_cached(cache, e)) return -1;
  unlink_entry(cache, e);
  cache->removals++;
  return 0;
}

void entry_cache_clear(EntryCache* cache) {
  MutexGuard guard(cache->lock);
  while (cache->lru_head != nullptr) {
    Entry* e = cache->lru_head;
    unlink_entry(cache, e);
    entry_destroy(e);
  }
}

}  // namespace quarvel
