// ID lists in memory, their stored blocks, and the set operations (see idlist.h).
#include "backend/ldbm/idlist.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "backend/ldbm/ldbm_private.h"
#include "backend/ldbm/ldbm_txn.h"
#include "platform/thread.h"

namespace quarvel {

// The id the database would hand out next (the entry store).
EntryId nextid_peek(Backend* be);

namespace {

std::uint32_t lower_index(const IdList& list, EntryId id) {
  auto end = list.ids.begin() + list.count;
  return static_cast<std::uint32_t>(std::lower_bound(list.ids.begin(), end, id) - list.ids.begin());
}

// Zeroes the slots beyond count, as the stored form requires.
void clear_unused(IdList& list) { std::fill(list.ids.begin() + list.count, list.ids.end(), 0); }

// A full block holding exactly ids[from .. to-1] of `src`, preceded by `lead` if set.
IdListPtr block_of(const IdList& src, std::uint32_t from, std::uint32_t to, const EntryId* lead) {
  IdListPtr block = idlist_new((to - from) + (lead ? 1 : 0));
  std::uint32_t n = 0;
  if (lead) block->ids[n++] = *lead;
  for (std::uint32_t i = from; i < to; i++) block->ids[n++] = src.ids[i];
  block->count = n;
  return block;
}

// The continuation key of the block starting at `first`: '\\', the key's text up to
// its NUL, the id in decimal, and a NUL (the length counts it).
std::string continuation_key(const char* key, std::uint32_t key_len, EntryId first) {
  std::string cont = "\\";
  cont.append(key, strnlen(key, key_len));
  char digits[16];
  std::snprintf(digits, sizeof digits, "%u", first);
  cont += digits;
  cont += '\0';
  return cont;
}

int idlist_store_block(DbCacheSlot* slot, DbTxn* txn, const std::string& key, const IdList& block) {
  std::string bytes = idlist_encode(block);
  return dbcache_store(slot, txn, key.data(), static_cast<std::uint32_t>(key.size()), bytes.data(),
                       static_cast<std::uint32_t>(bytes.size()), 0);
}

// Stores a block into which idlist_add_id has just put `id`. When its capacity stayed
// the same, only the bytes that changed are written (the count, and the id slots from
// the new id on), so the database's log holds a few bytes instead of the whole block.
int store_grown_block(DbCacheSlot* slot, DbTxn* txn, const std::string& key, const IdList& block,
                      std::uint32_t old_capacity, EntryId id) {
  if (block.capacity != old_capacity) return idlist_store_block(slot, txn, key, block);
  const std::uint32_t i = lower_index(block, id);
  const auto key_len = static_cast<std::uint32_t>(key.size());
  int rc = dbcache_store_part(slot, txn, key.data(), key_len, 4, &block.count, 4);
  if (rc != 0) return rc;
  return dbcache_store_part(slot, txn, key.data(), key_len, 8 + 4 * i, &block.ids[i],
                            4 * (block.count - i));
}

// The value under `key` as a list; null when absent or malformed.
IdListPtr fetch_list(DbCacheSlot* slot, const std::string& key, DbTxn* txn,
                     std::uint32_t fetch_flags) {
  DbDatum value =
      dbcache_fetch(slot, key.data(), static_cast<std::uint32_t>(key.size()), txn, fetch_flags);
  if (value.empty()) return nullptr;
  return idlist_decode(value.data(), value.size());
}

// A continuation block: a direct block with at least one id; null otherwise.
IdListPtr fetch_block(DbCacheSlot* slot, const std::string& key, DbTxn* txn,
                      std::uint32_t fetch_flags) {
  IdListPtr block = fetch_list(slot, key, txn, fetch_flags);
  if (!block || block->is_all_ids() || block->count == 0) return nullptr;
  return block;
}

// The first ids listed by a header, up to its terminator.
std::vector<EntryId> header_firsts(const IdList& header) {
  std::vector<EntryId> firsts;
  for (EntryId id : header.ids) {
    if (id == NO_ENTRY_ID) break;
    firsts.push_back(id);
  }
  return firsts;
}

IdListPtr make_header(const std::vector<EntryId>& firsts) {
  IdListPtr header = idlist_new(static_cast<std::uint32_t>(firsts.size()) + 1);
  std::copy(firsts.begin(), firsts.end(), header->ids.begin());
  header->ids[firsts.size()] = NO_ENTRY_ID;
  return header;
}

// Turns the key into the all-IDs marker. The marker's stored count is never 0, which
// would read as a header.
int store_all_ids(Backend* be, DbCacheSlot* slot, DbTxn* txn, const std::string& key) {
  IdListPtr all = idlist_all(be);
  all->count = std::max<std::uint32_t>(all->count, 1);
  return idlist_store_block(slot, txn, key, *all);
}

// Stores a block whose first id changed under its new continuation key, points the
// header's entry `pos` at it and stores the header, then deletes the block's old key.
// The new copy is written before the old one goes, so a failure loses no id.
int idlist_replace_first(DbCacheSlot* slot, DbTxn* txn, const std::string& key, IdList& header,
                         std::uint32_t pos, const std::string& old_key, const IdList& block,
                         const char* key_text, std::uint32_t key_len) {
  int rc = idlist_store_block(slot, txn, continuation_key(key_text, key_len, block.ids[0]), block);
  if (rc != 0) return rc;
  header.ids[pos] = block.ids[0];
  rc = idlist_store_block(slot, txn, key, header);
  if (rc != 0) return rc;
  return dbcache_delete(slot, txn, old_key.data(), static_cast<std::uint32_t>(old_key.size()));
}

// Stores a header and then its two new blocks, stopping at the first failure.
int store_split(DbCacheSlot* slot, DbTxn* txn, const std::string& key, const IdList& header,
                const IdList& first, const IdList& second, const char* key_text,
                std::uint32_t key_len) {
  int rc = idlist_store_block(slot, txn, key, header);
  if (rc != 0) return rc;
  rc = idlist_store_block(slot, txn, continuation_key(key_text, key_len, first.ids[0]), first);
  if (rc != 0) return rc;
  return idlist_store_block(slot, txn, continuation_key(key_text, key_len, second.ids[0]), second);
}

// idlist_add_to_key for a key holding a header, read for update.
int add_to_header(Backend* be, DbCacheSlot* slot, DbTxn* txn, const std::string& key,
                  IdList& header, const char* key_text, std::uint32_t key_len, EntryId id) {
  std::vector<EntryId> firsts = header_firsts(header);
  if (firsts.empty()) return -1;
  const std::uint32_t nblocks = static_cast<std::uint32_t>(firsts.size());
  const std::uint32_t max_ids = static_cast<std::uint32_t>(slot->max_ids);

  // The target: the last block starting at or below the id, or block 0 when the id is
  // below every block.
  const bool below = id < firsts[0];
  std::uint32_t j = 0;
  while (j + 1 < nblocks && firsts[j + 1] <= id) j++;

  std::string block_key = continuation_key(key_text, key_len, firsts[j]);
  IdListPtr block = fetch_block(slot, block_key, txn, DB_FETCH_FOR_UPDATE);
  if (!block) return -1;
  const std::uint32_t old_capacity = block->capacity;
  switch (idlist_add_id(*block, id, max_ids)) {
    case IDLIST_ADD_INSERTED:
      return store_grown_block(slot, txn, block_key, *block, old_capacity, id);
    case IDLIST_ADD_NEW_FIRST:
      return idlist_replace_first(slot, txn, key, header, j, block_key, *block, key_text, key_len);
    case IDLIST_ADD_ALREADY_THERE:
      return 0;
    default:
      break;
  }

  // The target is full. An id above all of its ids may instead become the first id of
  // the next block; one inside its range must stay in it (by a split), or the blocks
  // would no longer be in order.
  if (!below && j + 1 < nblocks && id > block->ids[block->count - 1]) {
    std::string next_key = continuation_key(key_text, key_len, firsts[j + 1]);
    IdListPtr next = fetch_block(slot, next_key, txn, DB_FETCH_FOR_UPDATE);
    if (!next) return -1;
    int rc = idlist_add_id(*next, id, max_ids);
    if (rc == IDLIST_ADD_NEW_FIRST) {
      return idlist_replace_first(slot, txn, key, header, j + 1, next_key, *next, key_text,
                                  key_len);
    }
    if (rc == IDLIST_ADD_ALREADY_THERE) return 0;
  }

  if (nblocks + 1 > static_cast<std::uint32_t>(slot->max_blocks)) {
    // No room for another block: the key stands for every entry from now on. The
    // marker is written before the blocks go, so no id is ever missing from the key.
    int rc = store_all_ids(be, slot, txn, key);
    for (EntryId first : firsts) {
      std::string cont = continuation_key(key_text, key_len, first);
      int del = dbcache_delete(slot, txn, cont.data(), static_cast<std::uint32_t>(cont.size()));
      if (rc == 0) rc = del;
    }
    return rc;
  }

  auto [first, second] = idlist_split_block(*block, id);
  std::vector<EntryId> new_firsts(firsts.begin(), firsts.begin() + j);
  new_firsts.push_back(first->ids[0]);
  new_firsts.push_back(second->ids[0]);
  new_firsts.insert(new_firsts.end(), firsts.begin() + j + 1, firsts.end());
  IdListPtr new_header = make_header(new_firsts);
  return store_split(slot, txn, key, *new_header, *first, *second, key_text, key_len);
}

}  // namespace

IdListPtr idlist_new(std::uint32_t capacity) {
  auto list = std::make_unique<IdList>();
  list->capacity = capacity;
  list->ids.assign(capacity, 0);
  return list;
}

IdListPtr idlist_all(Backend* be) {
  auto list = std::make_unique<IdList>();
  list->count = nextid_peek(be);
  return list;
}

IdListPtr idlist_dup(const IdList* list) {
  if (list == nullptr) return nullptr;
  return std::make_unique<IdList>(*list);
}

std::string idlist_encode(const IdList& list) {
  std::string bytes((list.capacity + 2) * sizeof(std::uint32_t), '\0');
  std::memcpy(&bytes[0], &list.capacity, sizeof(std::uint32_t));
  std::memcpy(&bytes[4], &list.count, sizeof(std::uint32_t));
  if (list.capacity > 0) {
    std::memcpy(&bytes[8], list.ids.data(), list.capacity * sizeof(std::uint32_t));
  }
  return bytes;
}

IdListPtr idlist_decode(const char* bytes, std::uint32_t size) {
  std::uint32_t capacity = 0;
  std::uint32_t count = 0;
  if (bytes == nullptr || size < 8 || size % 4 != 0) return nullptr;
  std::memcpy(&capacity, bytes, 4);
  std::memcpy(&count, bytes + 4, 4);
  if (capacity != size / 4 - 2 || (capacity != 0 && count > capacity)) return nullptr;
  IdListPtr list = idlist_new(capacity);
  list->count = count;
  if (capacity > 0) std::memcpy(list->ids.data(), bytes + 8, capacity * 4);
  return list;
}

int idlist_add_id(IdList& list, EntryId id, std::uint32_t max_ids) {
  if (list.is_all_ids()) return IDLIST_ADD_ALREADY_THERE;
  std::uint32_t i = lower_index(list, id);
  if (i < list.count && list.ids[i] == id) return IDLIST_ADD_ALREADY_THERE;
  if (list.count == list.capacity) {
    if (list.capacity >= max_ids) return IDLIST_ADD_BLOCK_FULL;
    list.capacity = std::min(list.capacity * 2, max_ids);
    list.ids.resize(list.capacity, 0);
  }
  std::copy_backward(list.ids.begin() + i, list.ids.begin() + list.count,
                     list.ids.begin() + list.count + 1);
  list.ids[i] = id;
  list.count++;
  clear_unused(list);
  return i == 0 ? IDLIST_ADD_NEW_FIRST : IDLIST_ADD_INSERTED;
}

std::pair<IdListPtr, IdListPtr> idlist_split_block(const IdList& block, EntryId id) {
  std::uint32_t s = lower_index(block, id);
  if (s == 0) return {block_of(block, 0, 0, &id), block_of(block, 0, block.count, nullptr)};
  return {block_of(block, 0, s, nullptr), block_of(block, s, block.count, &id)};
}

namespace {

IdListPtr read_key_once(Backend* be, DbCacheSlot* slot, DbTxn* txn, const char* key,
                        std::uint32_t key_len) {
  IdListPtr stored = fetch_list(slot, std::string(key, key_len), txn, 0);
  if (!stored) return nullptr;
  if (stored->count > 0) return stored->is_all_ids() ? idlist_all(be) : std::move(stored);

  std::vector<EntryId> ids;
  for (EntryId first : header_firsts(*stored)) {
    IdListPtr block = fetch_block(slot, continuation_key(key, key_len, first), txn, 0);
    if (block) ids.insert(ids.end(), block->ids.begin(), block->ids.begin() + block->count);
  }
  // At least one slot, so that a header whose blocks are all missing reads as an empty
  // explicit list rather than as all-IDs.
  IdListPtr list = idlist_new(std::max<std::uint32_t>(1, ids.size()));
  std::copy(ids.begin(), ids.end(), list->ids.begin());
  list->count = static_cast<std::uint32_t>(ids.size());
  return list;
}

}  // namespace

IdListPtr idlist_read_key(Backend* be, DbCacheSlot* slot, const char* key, std::uint32_t key_len) {
  // A single block (or all-IDs) is one read, which sees one committed state.
  {
    IdListPtr stored = fetch_list(slot, std::string(key, key_len), nullptr, 0);
    if (!stored) return nullptr;
    if (stored->count > 0) return stored->is_all_ids() ? idlist_all(be) : std::move(stored);
  }
  // A header and its blocks are read in one transaction, so a concurrent split is seen
  // whole. A read refused to break a deadlock with an update is made again.
  for (int attempt = 0;; attempt++) {
    LdbmReadTxn txn(ldbm_private(be));
    IdListPtr list = read_key_once(be, slot, txn.get(), key, key_len);
    if (!txn.retry() || attempt >= 100) return list;
  }
}

namespace {

// idlist_add_to_key's read-modify-write. Inside a transaction every read takes the
// write lock of what it reads: a concurrent addition to the same key waits for this
// transaction to end; there the read and the common rewrite (a block that keeps its
// capacity) go through one cursor, so the key is looked up once. *all_ids (when given)
// is set when the key stands for every entry.
int add_to_key_rmw(Backend* be, DbCacheSlot* slot, DbTxn* txn, const char* key,
                   std::uint32_t key_len, EntryId id, bool* all_ids = nullptr) {
  const std::string main_key(key, key_len);
  const bool in_txn = txn != nullptr && txn->handle != nullptr;
  DbFileRmw rmw(slot->db, in_txn ? txn : nullptr);
  DbDatum value =
      in_txn ? rmw.read(main_key) : dbcache_fetch(slot, key, key_len, txn, DB_FETCH_FOR_UPDATE);
  if (value.empty()) {
    IdListPtr block = idlist_new(1);
    block->ids[0] = id;
    block->count = 1;
    return idlist_store_block(slot, txn, main_key, *block);
  }
  IdListPtr stored = idlist_decode(value.data(), value.size());
  if (!stored) return -1;
  if (stored->count == 0) return add_to_header(be, slot, txn, main_key, *stored, key, key_len, id);
  if (stored->is_all_ids()) {
    if (all_ids != nullptr) *all_ids = true;
    return 0;
  }

  const std::uint32_t old_capacity = stored->capacity;
  switch (idlist_add_id(*stored, id, static_cast<std::uint32_t>(slot->max_ids))) {
    case IDLIST_ADD_INSERTED:
    case IDLIST_ADD_NEW_FIRST:
      if (in_txn && stored->capacity == old_capacity) {
        // The count, and the id slots from the new id on (see store_grown_block).
        const std::uint32_t i = lower_index(*stored, id);
        slot->dirty = true;
        if (rmw.write_part(4, std::string_view(reinterpret_cast<const char*>(&stored->count), 4)) !=
            0) {
          return -1;
        }
        return rmw.write_part(8 + 4 * i,
                              std::string_view(reinterpret_cast<const char*>(&stored->ids[i]),
                                               4 * (stored->count - i)));
      }
      return store_grown_block(slot, txn, main_key, *stored, old_capacity, id);
    case IDLIST_ADD_ALREADY_THERE:
      return 0;
    default:
      break;
  }
  if (slot->max_blocks < 2) return store_all_ids(be, slot, txn, main_key);
  auto [first, second] = idlist_split_block(*stored, id);
  IdListPtr header = make_header({first->ids[0], second->ids[0]});
  return store_split(slot, txn, main_key, *header, *first, *second, key, key_len);
}

// True when the key's direct block (or marker) already covers the id: an all-IDs key,
// the most written keys of a large database, or the id listed. Looked at without
// keeping a lock, so that concurrent updates share such keys; neither state ever goes
// back.
bool covered_already(DbCacheSlot* slot, DbTxn* txn, const char* key, std::uint32_t key_len,
                     EntryId id) {
  DbDatum value = dbcache_fetch(slot, key, key_len, txn, DB_FETCH_PEEK);
  if (value.empty()) return false;
  IdListPtr stored = idlist_decode(value.data(), value.size());
  if (!stored || stored->count == 0) return false;  // a header: its blocks decide
  if (stored->is_all_ids()) return true;
  auto end = stored->ids.begin() + stored->count;
  return std::binary_search(stored->ids.begin(), end, id);
}

}  // namespace

int idlist_add_to_key(Backend* be, DbCacheSlot* slot, DbTxn* txn, const char* key,
                      std::uint32_t key_len, EntryId id) {
  if (txn != nullptr && txn->handle != nullptr) {
    if (covered_already(slot, txn, key, key_len, id)) return 0;
    return add_to_key_rmw(be, slot, txn, key, key_len, id);
  }
  // Without a transaction the file's lock keeps two additions to one key from
  // interleaving.
  MutexGuard guard(slot->lock);
  return add_to_key_rmw(be, slot, nullptr, key, key_len, id);
}

namespace {

// The name of a key in the database's set of all-IDs keys.
std::string all_ids_name(const DbCacheSlot* slot, const char* key, std::uint32_t key_len) {
  std::string name = slot->path;
  name.push_back('\0');
  name.append(key, key_len);
  return name;
}

}  // namespace

bool idlist_all_ids_known(Backend* be, const DbCacheSlot* slot, const char* key,
                          std::uint32_t key_len) {
  LdbmPrivate* li = ldbm_private(be);
  const std::string name = all_ids_name(slot, key, key_len);
  SharedGuard guard(li->all_ids_lock);
  return li->all_ids_keys.count(name) != 0;
}

int idlist_add_in_txn(Backend* be, DbCacheSlot* slot, LdbmTxn* txn, const char* key,
                      std::uint32_t key_len, EntryId id, bool new_id) {
  if (txn == nullptr || !txn->active()) return idlist_add_to_key(be, slot, txn, key, key_len, id);
  if (idlist_all_ids_known(be, slot, key, key_len)) return 0;
  // An id that may be listed already is first looked at without a lock, so that keys
  // covering it stay shared; a new entry's id is listed nowhere yet.
  if (!new_id && covered_already(slot, txn, key, key_len, id)) return 0;
  bool all_ids = false;
  int rc = add_to_key_rmw(be, slot, txn, key, key_len, id, &all_ids);
  if (all_ids) txn->all_ids_found.push_back(all_ids_name(slot, key, key_len));
  return rc;
}

void idlist_learn_all_ids(Backend* be, std::vector<std::string>* found) {
  if (found->empty()) return;
  LdbmPrivate* li = ldbm_private(be);
  {
    ExclusiveGuard guard(li->all_ids_lock);
    for (std::string& name : *found) li->all_ids_keys.insert(std::move(name));
  }
  found->clear();
}

void idlist_forget_all_ids(Backend* be) {
  LdbmPrivate* li = ldbm_private(be);
  ExclusiveGuard guard(li->all_ids_lock);
  li->all_ids_keys.clear();
}

namespace {

// A direct block holding ids[0 .. n-1] with the capacity that adding them one by one
// gives: doubling from 1, at most max_ids.
std::string grown_block(const EntryId* ids, std::size_t n, std::uint32_t max_ids) {
  std::uint32_t capacity = 1;
  while (capacity < n) capacity = std::min(capacity * 2, max_ids);
  IdList block;
  block.capacity = capacity;
  block.count = static_cast<std::uint32_t>(n);
  block.ids.assign(capacity, 0);
  std::copy(ids, ids + n, block.ids.begin());
  return idlist_encode(block);
}

}  // namespace

void idlist_layout_of_added(const char* key, std::uint32_t key_len, const EntryId* ids,
                            std::size_t n, std::uint32_t max_ids, std::uint32_t max_blocks,
                            std::uint32_t all_ids_count, std::string* value,
                            std::vector<IdListRecord>* blocks) {
  // Ascending additions only ever fill the last block: a full one is split into itself
  // and a new block holding just the new id, and the key gives up when that block
  // would be one too many.
  if (n <= max_ids) {
    *value = grown_block(ids, n, max_ids);
    return;
  }
  if (n > idlist_most_ids_kept(max_ids, max_blocks)) {
    IdList all;
    all.count = std::max<std::uint32_t>(all_ids_count, 1);
    *value = idlist_encode(all);
    return;
  }
  std::vector<EntryId> firsts;
  for (std::size_t from = 0; from < n; from += max_ids) {
    const std::size_t count = std::min<std::size_t>(max_ids, n - from);
    firsts.push_back(ids[from]);
    blocks->push_back(
        {continuation_key(key, key_len, ids[from]), grown_block(ids + from, count, max_ids)});
  }
  *value = idlist_encode(*make_header(firsts));
}

IdListPtr idlist_and(Backend*, const IdList* a, const IdList* b) {
  if (a == nullptr || b == nullptr) return nullptr;
  if (a->is_all_ids()) return idlist_dup(b);
  if (b->is_all_ids()) return idlist_dup(a);
  if (b->count < a->count) std::swap(a, b);
  IdListPtr result = idlist_dup(a);
  std::uint32_t n = 0;
  std::uint32_t bi = 0;
  for (std::uint32_t ai = 0; ai < a->count; ai++) {
    while (bi < b->count && b->ids[bi] < a->ids[ai]) bi++;
    if (bi == b->count) break;
    if (b->ids[bi] == a->ids[ai]) result->ids[n++] = a->ids[ai];
  }
  if (n == 0) return nullptr;
  result->count = n;
  clear_unused(*result);
  return result;
}

IdListPtr idlist_or(Backend* be, const IdList* a, const IdList* b) {
  if (a == nullptr) return idlist_dup(b);
  if (b == nullptr) return idlist_dup(a);
  if (a->is_all_ids() || b->is_all_ids()) return idlist_all(be);
  // At least one slot: a list of capacity 0 would be all-IDs.
  IdListPtr result = idlist_new(std::max<std::uint32_t>(1, a->count + b->count));
  std::uint32_t ai = 0, bi = 0, n = 0;
  while (ai < a->count && bi < b->count) {
    EntryId x = a->ids[ai], y = b->ids[bi];
    result->ids[n++] = std::min(x, y);
    if (x <= y) ai++;
    if (y <= x) bi++;
  }
  while (ai < a->count) result->ids[n++] = a->ids[ai++];
  while (bi < b->count) result->ids[n++] = b->ids[bi++];
  result->count = n;
  return result;
}

IdListPtr idlist_minus(Backend* be, const IdList* a, const IdList* b) {
  if (a == nullptr) return nullptr;
  if (b == nullptr || b->is_all_ids()) return idlist_dup(a);
  std::uint32_t bi = 0, n = 0;
  if (a->is_all_ids()) {
    IdListPtr result = idlist_new(IDLIST_MINUS_MAX_IDS);
    for (EntryId id = 1; id < a->count && n < IDLIST_MINUS_MAX_IDS; id++) {
      while (bi < b->count && b->ids[bi] < id) bi++;
      if (bi < b->count && b->ids[bi] == id) {
        bi++;
        continue;
      }
      result->ids[n++] = id;
    }
    if (n == IDLIST_MINUS_MAX_IDS) return idlist_all(be);
    result->count = n;
    return result;
  }
  IdListPtr result = idlist_dup(a);
  for (std::uint32_t ai = 0; ai < a->count; ai++) {
    while (bi < b->count && b->ids[bi] < a->ids[ai]) bi++;
    if (bi == b->count || b->ids[bi] != a->ids[ai]) result->ids[n++] = a->ids[ai];
  }
  result->count = n;
  clear_unused(*result);
  return result;
}

EntryId idlist_first(const IdList* list) {
  if (list == nullptr || list->count == 0) return NO_ENTRY_ID;
  if (list->is_all_ids()) return list->count == 1 ? NO_ENTRY_ID : 1;
  return list->ids[0];
}

EntryId idlist_next(const IdList* list, EntryId id) {
  if (list == nullptr || id == NO_ENTRY_ID) return NO_ENTRY_ID;
  if (list->is_all_ids()) return id + 1 < list->count ? id + 1 : NO_ENTRY_ID;
  auto end = list->ids.begin() + list->count;
  auto it = std::upper_bound(list->ids.begin(), end, id);
  return it == end ? NO_ENTRY_ID : *it;
}

}  // namespace quarvel
