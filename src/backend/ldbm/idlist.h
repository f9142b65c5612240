// ID lists: sorted sets of entry ids, or the all-IDs list standing for every entry of
// the database; and their stored form under the keys of index and children files.
//
// Stored form of the value under a key: the list's 32-bit words in native byte order,
// capacity, count, then `capacity` id slots (unused ones 0). By the first two words:
//   capacity > 0, count > 0   direct block: the list itself
//   capacity 0,   count > 0   all-IDs marker (the stored count is not used)
//   count 0                   header of a list spread over continuation blocks: its
//                             capacity is blocks + 1, its slots the first id of each
//                             block, then NO_ENTRY_ID.
// A continuation block is a direct block stored under '\\', the key's text and the
// block's first id in decimal, NUL-terminated. A block holds at most the slot's
// max_ids ids (1022: 4096 bytes); a key has at most max_blocks continuation blocks (4),
// after which it becomes the all-IDs marker for good. Ids are never removed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backend/ldbm/dbcache.h"
#include "model/entry_id.h"

namespace quarvel {

struct Backend;
struct LdbmTxn;

// Subtracting from an all-IDs list gives at most this many explicit ids; a result that
// reaches it becomes all-IDs instead.
inline constexpr std::uint32_t IDLIST_MINUS_MAX_IDS = 4000;

// An ID list in memory.
// Explicit list: capacity > 0; ids[0 .. count-1] strictly increasing, the other slots 0.
// All-IDs list: capacity 0, no slots; its members are 1 .. count-1, where count was the
// database's next id when the list was made.
// A null IdListPtr means no ids at all.
struct IdList {
  std::uint32_t capacity = 0;
  std::uint32_t count = 0;
  std::vector<EntryId> ids;  // exactly `capacity` slots

  bool is_all_ids() const { return capacity == 0; }
};

using IdListPtr = std::unique_ptr<IdList>;

// A zero-filled explicit list with `capacity` slots and count 0.
IdListPtr idlist_new(std::uint32_t capacity);
// The all-IDs list of the database: capacity 0, count = its next id.
IdListPtr idlist_all(Backend* be);
// An exact copy (capacity included); null gives null.
IdListPtr idlist_dup(const IdList* list);

// The list stored under `key` (NUL-terminated text; key_len counts the NUL) in the
// slot's file, gathered from its continuation blocks; all-IDs when the key holds the
// marker. Null when the key does not exist. Continuation blocks that cannot be read
// contribute nothing.
IdListPtr idlist_read_key(Backend* be, DbCacheSlot* slot, const char* key, std::uint32_t key_len);

// Adds `id` to the list stored under `key`, growing, splitting or giving up on the
// key's blocks as needed, inside txn (null: none). Concurrent additions to one key are
// never lost: inside a transaction the reads of the read-modify-write take the write
// locks of what they read (a key that already covers the id, such as an all-IDs key, is
// only looked at, and stays shared); without one the slot's lock is held throughout.
// Writes mark the slot dirty (see dbcache.h).
// Returns 0 when the id is stored or was already there; otherwise the result of the
// failing store or delete, or -1 when a stored block cannot be read.
int idlist_add_to_key(Backend* be, DbCacheSlot* slot, DbTxn* txn, const char* key,
                      std::uint32_t key_len, EntryId id);

// idlist_add_to_key inside an update's transaction, with what the database knows: a key
// known to stand for every entry is left as it is without a read (idlist_all_ids_known);
// with new_id (the id of an entry being added, which no key lists yet) the key is read
// for update at once, without first looking whether it covers the id; a key found to
// stand for every entry is noted in txn->all_ids_found, for idlist_learn_all_ids once the
// transaction has committed. Same results as idlist_add_to_key.
int idlist_add_in_txn(Backend* be, DbCacheSlot* slot, LdbmTxn* txn, const char* key,
                      std::uint32_t key_len, EntryId id, bool new_id);

// Whether the key of the slot's file is known to stand for every entry.
bool idlist_all_ids_known(Backend* be, const DbCacheSlot* slot, const char* key,
                          std::uint32_t key_len);

// Makes the keys a committed transaction found standing for every entry known (and
// empties the list). Only for keys of a committed state: one that an undone
// transaction made all-IDs would keep later ids out of its list.
void idlist_learn_all_ids(Backend* be, std::vector<std::string>* found);

// Forgets every known key (the database is closed).
void idlist_forget_all_ids(Backend* be);

// The records a key holds after ids[0 .. n-1] (strictly ascending) were added one by
// one to a key that did not exist, as idlist_add_to_key stores them with the given
// limits: *value gets the value under the key itself, and each continuation block
// (when the list spread over several) is appended to *blocks as its key (with the NUL)
// and value. A key that would have needed more than max_blocks blocks gets the all-IDs
// marker with the stored count all_ids_count (the database's next id), and no blocks.
// Bulk loads write these records directly.
struct IdListRecord {
  std::string key;
  std::string value;
};
void idlist_layout_of_added(const char* key, std::uint32_t key_len, const EntryId* ids,
                            std::size_t n, std::uint32_t max_ids, std::uint32_t max_blocks,
                            std::uint32_t all_ids_count, std::string* value,
                            std::vector<IdListRecord>* blocks);
// At most this many ids added one by one in ascending order, above every id a key of
// those limits holds, can leave the key short of the all-IDs marker: one more always
// makes it all-IDs.
inline std::uint64_t idlist_most_ids_kept(std::uint32_t max_ids, std::uint32_t max_blocks) {
  return static_cast<std::uint64_t>(max_ids) * (max_blocks < 2 ? 1 : max_blocks);
}

// Set operations; the inputs are not changed and the result is a new list or null.
// and: ids in both (null when none); all-IDs is neutral.
IdListPtr idlist_and(Backend* be, const IdList* a, const IdList* b);
// or: ids in either; all-IDs when either is all-IDs.
IdListPtr idlist_or(Backend* be, const IdList* a, const IdList* b);
// minus: ids of a not in b.
IdListPtr idlist_minus(Backend* be, const IdList* a, const IdList* b);

// Iteration in increasing order: the first member, and the first member greater than
// `id`; NO_ENTRY_ID at the end.
EntryId idlist_first(const IdList* list);
EntryId idlist_next(const IdList* list, EntryId id);

// Block-level pieces of idlist_add_to_key, exposed for tests.
// Inserts `id` keeping the order, doubling the capacity (capped at max_ids) when full.
// Returns one of the IDLIST_ADD_ results below.
inline constexpr int IDLIST_ADD_INSERTED = 0;       // inserted
inline constexpr int IDLIST_ADD_NEW_FIRST = 1;      // inserted as the new first id
inline constexpr int IDLIST_ADD_ALREADY_THERE = 2;  // already present, or the list is all-IDs
inline constexpr int IDLIST_ADD_BLOCK_FULL = 3;     // not inserted: the block is full at max_ids
int idlist_add_id(IdList& list, EntryId id, std::uint32_t max_ids);
// Splits a full block around an id not in it: the ids below it, and the id followed by
// the rest; or, when the id is below all, the id alone and the whole block. Each new
// block is full.
std::pair<IdListPtr, IdListPtr> idlist_split_block(const IdList& block, EntryId id);
// The stored bytes of a list, and a stored value read back (null when malformed).
std::string idlist_encode(const IdList& list);
IdListPtr idlist_decode(const char* bytes, std::uint32_t size);

}  // namespace quarvel
