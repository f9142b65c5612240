// The entry store: id2entry, dn2id and id2children, and the lookups built on them
// (see entry_store.h). Entry ids are allocated in nextid.cc.
#include "backend/ldbm/entry_store.h"

#include <cstring>
#include <utility>

#include "backend/backend.h"
#include "backend/ldbm/dbcache.h"
#include "backend/ldbm/dbenv.h"
#include "backend/ldbm/entry_cache.h"
#include "backend/ldbm/idlist.h"
#include "backend/ldbm/ldbm_private.h"
#include "backend/ldbm/ldbm_txn.h"
#include "model/dn.h"
#include "model/entry_text.h"

namespace quarvel {

namespace {

EntryCache* cache_of(Backend* be) { return &ldbm_private(be)->entry_cache; }

DbSlotRef open_file(Backend* be, const char* name, LdbmTxn* txn = nullptr) {
  return dbcache_hold(be, name, DB_FILE_SUFFIX, DB_OPEN_FLAGS, txn);
}

// The id2entry key of an id: its 4 bytes in native order.
struct IdKey {
  explicit IdKey(EntryId id) { std::memcpy(bytes, &id, sizeof bytes); }
  char bytes[sizeof(EntryId)];
};

// The dn2id key of a DN: its upper-case normal form; stored with its NUL.
std::string dn_key(const std::string& dn) {
  std::string key = dn;
  dn_normalize_upper(key);
  return key;
}

// True when the id has a record in the open id2entry file.
bool id2entry_has_record(DbCacheSlot* slot, EntryId id) {
  IdKey key(id);
  return !dbcache_fetch(slot, key.bytes, sizeof key.bytes).empty();
}

}  // namespace

std::string id2entry_text(const Entry& e) { return entry_to_text(e, true); }

int id2entry_store(Backend* be, LdbmTxn* txn, Entry* e, const std::string* given) {
  std::string made;
  if (given == nullptr) made = id2entry_text(*e);
  const std::string& text = given != nullptr ? *given : made;
  DbSlotRef slot = open_file(be, ID2ENTRY_FILE, txn);
  if (!slot) return -1;
  IdKey key(e->id);
  ldbm_txn_note_entry(txn, e->id);
  // An empty text is an entry that cannot be written (logged by the writer).
  // The value keeps the text's NUL.
  int rc = text.empty() ? -1
                        : dbcache_store(slot.get(), txn, key.bytes, sizeof key.bytes, text.c_str(),
                                        static_cast<std::uint32_t>(text.size() + 1), 0);
  slot.release();
  if (rc == 0) {
    // An update's new version, not cached yet, is cached packed like a record read
    // from the file; an entry being added is cached already and stays as it is.
    if (e->ref_count == 0) entry_pack(e);
    entry_cache_add(cache_of(be), e, CACHE_READY);
  }
  return rc;
}

Entry* id2entry_offer(EntryCache* cache, std::unique_ptr<Entry> e) {
  Entry* cached = nullptr;
  for (;;) {
    const std::uint64_t removals = entry_cache_removals(cache);
    CacheOffer offered = entry_cache_offer(cache, e.get(), removals, &cached);
    if (offered == CacheOffer::kAdded) {
      e.release();
      return cached;
    }
    // Someone else cached it first (or holds its DN): the offered copy goes away.
    if (offered == CacheOffer::kTwin) return cached;
  }
}

Entry* id2entry_fetch(Backend* be, EntryId id) {
  EntryCache* cache = cache_of(be);
  for (;;) {
    // Counted before the look-up, so a removal after a miss is seen by the offer.
    const std::uint64_t removals = entry_cache_removals(cache);
    if (Entry* hit = entry_cache_find_id(cache, id)) return hit;
    // The record is read and decoded outside every lock of the cache.
    DbDatum value;
    {
      DbSlotRef slot = open_file(be, ID2ENTRY_FILE);
      if (!slot) return nullptr;
      IdKey key(id);
      value = dbcache_fetch(slot.get(), key.bytes, sizeof key.bytes);
    }
    if (value.empty()) return nullptr;
    // Read straight into one block (see entry.h).
    std::unique_ptr<Entry> e = str2entry_packed(std::move(value.bytes));
    if (e == nullptr) return nullptr;
    e->id = id;
    Entry* cached = nullptr;
    switch (entry_cache_offer(cache, e.get(), removals, &cached)) {
      case CacheOffer::kAdded:
        e.release();
        return cached;
      case CacheOffer::kTwin:
        return cached;  // the copy is discarded
      case CacheOffer::kStale:
        // An entry left the cache while the record was read: it may have been this
        // one, deleted or replaced after the read. Caching the copy would bring it
        // back, so read again (updates change the file before they take an entry out).
        break;
    }
  }
}

int id2entry_remove(Backend* be, LdbmTxn* txn, Entry* e) {
  DbSlotRef slot = open_file(be, ID2ENTRY_FILE, txn);
  if (!slot) return -1;
  // The record goes first: while the entry is still cached no reader loads the
  // record, and a reader that loaded it earlier sees the removal below and reads again.
  IdKey key(e->id);
  ldbm_txn_note_entry(txn, e->id);
  int rc = dbcache_delete(slot.get(), txn, key.bytes, sizeof key.bytes);
  slot.release();
  if (rc == 0) entry_cache_remove(cache_of(be), e);
  return rc;
}

int dn2id_store(Backend* be, LdbmTxn* txn, const std::string& dn, EntryId id) {
  DbSlotRef slot = open_file(be, DN2ID_FILE, txn);
  if (!slot) return -1;
  std::string key = dn_key(dn);
  IdKey value(id);
  return dbcache_store(slot.get(), txn, key.c_str(), static_cast<std::uint32_t>(key.size() + 1),
                       value.bytes, sizeof value.bytes, DB_STORE_NO_OVERWRITE);
}

namespace {

// The id stored in dn2id under the key (a DN's upper-case normal form), or NO_ENTRY_ID.
EntryId dn2id_read(Backend* be, const std::string& key) {
  DbDatum value;
  {
    DbSlotRef slot = open_file(be, DN2ID_FILE);
    if (!slot) return NO_ENTRY_ID;
    value = dbcache_fetch(slot.get(), key.c_str(), static_cast<std::uint32_t>(key.size() + 1));
  }
  if (value.size() < sizeof(EntryId)) return NO_ENTRY_ID;
  EntryId id;
  std::memcpy(&id, value.data(), sizeof id);
  return id;
}

}  // namespace

EntryId dn2id_lookup(Backend* be, const std::string& dn) {
  std::string key = dn_key(dn);
  if (CachedEntry hit(cache_of(be), entry_cache_find_dn(cache_of(be), key)); hit) return hit->id;
  return dn2id_read(be, key);
}

int dn2id_remove(Backend* be, LdbmTxn* txn, const std::string& dn) {
  DbSlotRef slot = open_file(be, DN2ID_FILE, txn);
  if (!slot) return -1;
  std::string key = dn_key(dn);
  return dbcache_delete(slot.get(), txn, key.c_str(), static_cast<std::uint32_t>(key.size() + 1));
}

// Looks the DN up; when it is missing, climbs its ancestors one at a time (up to a
// suffix of the database) until one exists. A loop rather than recursion, so a DN
// of very many RDNs cannot exhaust the stack.
Entry* dn_lookup_entry(Backend* be, const std::string& dn, std::optional<std::string>* matched) {
  // A cached entry is found by its DN in one look instead of DN to id, then id to entry.
  const std::string key = dn_key(dn);
  if (Entry* hit = entry_cache_find_dn(cache_of(be), key)) return hit;
  EntryId id = dn2id_read(be, key);
  if (id != NO_ENTRY_ID) {
    if (Entry* e = id2entry_fetch(be, id)) return e;
  }
  if (matched != nullptr) *matched = std::nullopt;
  std::string current = dn;
  for (;;) {
    if (backend_has_suffix(be, current)) return nullptr;
    std::optional<std::string> parent = dn_parent_of(be->suffixes, current);
    if (!parent) return nullptr;
    id = dn2id_lookup(be, *parent);
    if (id != NO_ENTRY_ID) {
      if (CachedEntry(cache_of(be), id2entry_fetch(be, id))) {
        if (matched != nullptr) *matched = std::move(*parent);
        return nullptr;
      }
    }
    current = std::move(*parent);
  }
}

std::string children_key(EntryId parent_id) { return "=" + std::to_string(parent_id); }

int children_add(Backend* be, LdbmTxn* txn, const Entry* parent, const Entry* child,
                 bool new_child) {
  DbSlotRef slot = open_file(be, ID2CHILDREN_FILE, txn);
  if (!slot) return -1;
  std::string key = children_key(parent != nullptr ? parent->id : 0);
  int rc = idlist_add_in_txn(be, slot.get(), txn, key.c_str(),
                             static_cast<std::uint32_t>(key.size() + 1), child->id, new_child);
  return rc == 0 ? 0 : -1;
}

namespace {

// Whether the entry with this id, found among the children of parent, is still below
// it: a moved entry leaves its id in the old parent's list. An entry being added (not
// visible yet) was listed by its own add, below this parent.
bool still_child(Backend* be, const Entry* parent, EntryId id) {
  CachedEntry child(cache_of(be), id2entry_fetch(be, id));
  if (!child) return true;
  std::optional<std::string> up = dn_parent_of(be->suffixes, child->dn);
  if (!up) return false;
  std::string a = *up;
  std::string b = parent->dn;
  return dn_normalize_upper(a) == dn_normalize_upper(b);
}

}  // namespace

int children_exist(Backend* be, const Entry* e) {
  IdListPtr children;
  {
    DbSlotRef slot = open_file(be, ID2CHILDREN_FILE);
    if (!slot) return 0;
    std::string key = children_key(e->id);
    children =
        idlist_read_key(be, slot.get(), key.c_str(), static_cast<std::uint32_t>(key.size() + 1));
  }  // given back before the next file is opened: no path holds two slots
  if (children == nullptr) return 0;

  // A child being added is cached before its id2entry record is written.
  EntryCache* cache = cache_of(be);
  for (EntryId id = idlist_first(children.get()); id != NO_ENTRY_ID;
       id = idlist_next(children.get(), id)) {
    bool exists = entry_cache_holds_id(cache, id);
    if (!exists) {
      DbSlotRef slot = open_file(be, ID2ENTRY_FILE);
      if (!slot) return 0;
      exists = id2entry_has_record(slot.get(), id);
    }  // given back: fetching the child may open the file again
    if (exists && still_child(be, e, id)) return 1;
  }
  return 0;
}

int id2entry_each_id(Backend* be, const std::function<bool(EntryId)>& visit, std::string* error) {
  DbSlotRef file = open_file(be, ID2ENTRY_FILE);
  if (!file) {
    *error = "cannot open " + ldbm_private(be)->directory + "/" + ID2ENTRY_FILE + DB_FILE_SUFFIX;
    return -1;
  }
  int code = dbfile_walk(file->db, true, [&](std::string_view key, std::string_view) {
    EntryId id = NO_ENTRY_ID;
    if (key.size() == sizeof id) std::memcpy(&id, key.data(), sizeof id);
    return visit(id);
  });
  if (code != 0) {
    *error = "reading " + ldbm_private(be)->directory + "/" + ID2ENTRY_FILE + DB_FILE_SUFFIX +
             " failed: " + dbfile_error_text(code);
    return -1;
  }
  return 0;
}

}  // namespace quarvel
