// The entry store of one ldbm database: the files that hold its entries and the
// lookups every backend operation starts with.
//
//   id2entry.db2     key: the EntryId as 4 native-order bytes; value: the entry's text
//                    with its id line, followed by a NUL.
//   dn2id.db2        key: the DN after dn_normalize_upper, with its NUL; value: the
//                    EntryId as 4 native-order bytes.
//   id2children.db2  key: "=" and the parent's id in decimal (0 for an entry without
//                    a parent in this database), with its NUL; value: the ID list of
//                    the children (ids are never removed from it).
//   NEXTID           text file: the next id to hand out in decimal and a newline.
//
// Every Entry returned here carries one entry-cache reference, which the caller gives
// back with entry_cache_release (callers hold it in a CachedEntry, which does that).
// Writes belong to the transaction the caller passes (ldbm_txn.h; null: each write on
// its own); an update commits it and flushes the log before it answers. Reads are made
// outside every transaction: an update reads what it needs before its first write.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "model/entry.h"
#include "model/entry_id.h"

namespace quarvel {

struct Backend;
struct EntryCache;
struct LdbmTxn;

// Base names of the entry store's B-tree files.
inline constexpr const char* ID2ENTRY_FILE = "id2entry";
inline constexpr const char* DN2ID_FILE = "dn2id";
inline constexpr const char* ID2CHILDREN_FILE = "id2children";

// Writes the entry's text under its id (overwriting), then offers the entry to the
// cache as CACHE_READY (an entry already cached stays as it is; one taken out by a
// rename comes back with a single reference). An entry without references (not in the
// cache) is packed first (entry.h), so its caller must not change it afterwards.
// Returns 0 stored, -1 when the file cannot be opened, else the failing store's result.
// `text`, when given, is the entry's stored text (id2entry_text), made by the caller
// before its writes so that the page locks they take are not held while it is made.
int id2entry_store(Backend* be, LdbmTxn* txn, Entry* e, const std::string* text = nullptr);

// The text id2entry stores for the entry (empty when it cannot be written, logged).
std::string id2entry_text(const Entry& e);

// The entry with this id, from the cache or read from id2entry and cached; null when
// there is no record, it does not parse, or the id is cached but not visible (an add
// still in progress). When two threads read the same uncached entry at once, both get
// the one copy that made it into the cache and the other is discarded.
Entry* id2entry_fetch(Backend* be, EntryId id);

// Caches an entry just read from id2entry (its id set) as CACHE_READY and returns it
// with its one reference. When the cache already holds an entry with that id or DN, the
// offered copy is destroyed instead and the cached entry with this id is returned with
// one more reference, or null when that one is not visible. Cache lookup and insertion
// are one step, so concurrent readers of one id share one copy.
Entry* id2entry_offer(EntryCache* cache, std::unique_ptr<Entry> e);

// Deletes the entry's id2entry record, then takes the entry out of the cache (only
// when the record was deleted). Returns 0 deleted, 1 no such record, -1 when the file
// cannot be opened or the delete failed.
int id2entry_remove(Backend* be, LdbmTxn* txn, Entry* e);

// Stores the normalised upper-case DN with the id, never overwriting. Returns 0, 1
// when the normalised DN is already present, -1 on error.
int dn2id_store(Backend* be, LdbmTxn* txn, const std::string& dn, EntryId id);

// Calls visit with the id of every id2entry record, in the file's key order (not
// numeric), until it returns false. Returns 0, or -1 when the file cannot be opened or
// read, with the reason in *error.
int id2entry_each_id(Backend* be, const std::function<bool(EntryId)>& visit, std::string* error);

// The id of the DN (cache first, then dn2id), or NO_ENTRY_ID.
EntryId dn2id_lookup(Backend* be, const std::string& dn);

// Deletes the DN's dn2id record. The caller's text is left as it is (a normalised copy
// makes the key), so the DN of a cached entry may be passed. Returns 0 removed, 1 not
// present, -1 on error.
int dn2id_remove(Backend* be, LdbmTxn* txn, const std::string& dn);

// The entry of the DN. When there is none, returns null and sets *matched to the DN of
// the nearest existing ancestor within this database, or to nullopt when there is none
// (the climb stops at the database's suffixes). matched may be null.
Entry* dn_lookup_entry(Backend* be, const std::string& dn, std::optional<std::string>* matched);

// The id2children key text of a parent id: "=" and the id in decimal (stored with a
// NUL after it).
std::string children_key(EntryId parent_id);

// Adds the child's id to the list of the parent (null: the entry has no parent in
// this database, key "=0"); new_child: the child is being added (its id is in no list
// yet). Returns 0, or -1 on failure.
int children_add(Backend* be, LdbmTxn* txn, const Entry* parent, const Entry* child,
                 bool new_child = false);

// 1 when the entry has a child that still exists: an id of its id2children list that
// is in the cache (ready or being added) or has an id2entry record, and is still
// below the entry (its DN's parent is the entry's DN); else 0 (also when a file cannot
// be opened). Deleted and moved children leave stale ids in the list; they do not
// count.
int children_exist(Backend* be, const Entry* e);

// A new entry id: the next id, first read from NEXTID (1 when the file is missing,
// empty or holds no positive number), then advanced. Before an id is returned, NEXTID
// holds (on disk) a number above it: when the file has fallen to the id, it is written
// NEXTID_RESERVE - 1 ahead and synced. When that write fails it is logged and no id
// is handed out (NO_ENTRY_ID): an id the file does not cover could be handed out again
// after a crash.
EntryId nextid_allocate(Backend* be);

// Hands out `count` consecutive ids at once, in one take of the id lock, writing NEXTID
// once: returns the first (the next id, and nothing handed out, when count is 0), or
// NO_ENTRY_ID when the file could not be written.
EntryId nextid_reserve(Backend* be, std::size_t count);

// Undoes the allocation of id when it was the last one handed out; any other id
// changes nothing.
void nextid_give_back(Backend* be, EntryId id);

// The id the next allocation would hand out.
EntryId nextid_peek(Backend* be);

// Writes the exact next id into NEXTID (it runs ahead while ids are handed out) and
// syncs it. Returns 0, or -1 when the file could not be written. Part of closing the
// database: no id may be handed out afterwards.
int nextid_close(Backend* be);

// Makes the next id at least one more than the highest id in id2entry: a NEXTID that
// is missing or behind (a folder restored without it, or from an older copy) would
// hand out ids still in use, and an add would replace the entry of its id. A repair is
// logged with both numbers and written to NEXTID. Run when the database is opened.
// Returns 0, or -1 when id2entry cannot be read (*error says why).
int nextid_repair(Backend* be, std::string* error);

// How far NEXTID may run ahead of the next id while the database is open.
inline constexpr std::int32_t NEXTID_RESERVE = 64;

}  // namespace quarvel
