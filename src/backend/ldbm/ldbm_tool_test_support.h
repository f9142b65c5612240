// Test support for the tests of the tools that use an ldbm database through
// ldbm_tool.h: what the tool interface rightly cannot do or show, here for tests
// only: an entry stored without its parent or children list (as damage or an old
// rename can leave a database), an entry stored the way an add stores it (the
// entry-by-entry import the bulk load is compared with), and the ids under a children
// list or an index key.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/backend.h"
#include "backend/ldbm/dbcache.h"
#include "backend/ldbm/dbenv.h"
#include "backend/ldbm/entry_add.h"
#include "backend/ldbm/entry_cache.h"
#include "backend/ldbm/entry_store.h"
#include "backend/ldbm/idlist.h"
#include "backend/ldbm/index.h"
#include "backend/ldbm/index_spec.h"
#include "backend/ldbm/ldbm_private.h"
#include "backend/ldbm/ldbm_txn.h"
#include "model/dn.h"

namespace quarvel {

// Stores only the dn2id key and the id2entry record of the entry, under a newly
// allocated id. False when a write failed.
inline bool ldbm_test_store_bare_entry(Backend* be, std::unique_ptr<Entry> owned) {
  owned->id = nextid_allocate(be);
  if (dn2id_store(be, nullptr, owned->dn, owned->id) != 0) return false;
  Entry* e = owned.get();
  if (id2entry_store(be, nullptr, e) != 0) return false;
  owned.release();  // now the cache's, with the one reference the store gave it
  entry_cache_release(&ldbm_private(be)->entry_cache, e);
  return true;
}

// Stores a new entry under the given id (reserved before) in a transaction of its own,
// as an add does (store_new_entry): the entry must have a parent entry in the database
// unless its DN has none in it. Returns kStored, or where it failed; the transaction
// is then aborted and the entry destroyed. (How imports stored their entries before
// they were built from sorted runs.)
inline NewEntryStep ldbm_test_store_new_entry(Backend* be, std::unique_ptr<Entry> e, EntryId id) {
  std::string ndn = e->dn;
  dn_normalize(ndn);
  e->id = id;
  LdbmTxn txn;
  if (ldbm_txn_begin(be, &txn) != 0) return NewEntryStep::kBegin;
  auto find_parent = [&](Entry** parent) {
    std::optional<std::string> parent_dn = dn_parent_of(be->suffixes, ndn);
    if (!parent_dn) return true;
    *parent = dn_lookup_entry(be, *parent_dn, nullptr);
    return *parent != nullptr;
  };
  NewEntryStep step = store_new_entry(be, &txn, std::move(e), ndn, find_parent);
  if (step != NewEntryStep::kStored) ldbm_txn_abort(&txn);
  return step;
}

// Every record of every B-tree file of the database's folder: file name -> key ->
// value, read through the open-file cache.
inline std::map<std::string, std::map<std::string, std::string>> ldbm_test_files(Backend* be) {
  std::map<std::string, std::map<std::string, std::string>> files;
  for (const auto& f : std::filesystem::directory_iterator(ldbm_private(be)->directory)) {
    if (f.path().extension() != DB_FILE_SUFFIX) continue;
    const std::string name = f.path().stem().string();
    DbSlotRef slot = dbcache_hold(be, name, DB_FILE_SUFFIX, DB_OPEN_FLAGS);
    EXPECT_TRUE(slot) << name;
    if (!slot) continue;
    std::map<std::string, std::string>& records = files[name];
    EXPECT_EQ(dbfile_walk(slot->db, false,
                          [&](std::string_view key, std::string_view value) {
                            records.emplace(std::string(key), std::string(value));
                            return true;
                          }),
              0)
        << name;
  }
  return files;
}

// The ids of a list, in order; empty for a null list.
inline std::vector<EntryId> ldbm_test_ids(const IdListPtr& list) {
  std::vector<EntryId> out;
  if (list == nullptr) return out;
  for (EntryId id = idlist_first(list.get()); id != NO_ENTRY_ID; id = idlist_next(list.get(), id)) {
    out.push_back(id);
  }
  return out;
}

// The ids in the id2children list of the parent (0 for the top entries).
inline std::vector<EntryId> ldbm_test_children_of(Backend* be, EntryId parent) {
  DbCacheSlot* slot = dbcache_open(be, ID2CHILDREN_FILE, DB_FILE_SUFFIX, DB_OPEN_FLAGS);
  EXPECT_NE(slot, nullptr);
  if (slot == nullptr) return {};
  const std::string key = children_key(parent);
  IdListPtr list =
      idlist_read_key(be, slot, key.c_str(), static_cast<std::uint32_t>(key.size() + 1));
  dbcache_release(be, slot);
  return ldbm_test_ids(list);
}

// The ids under the equality key of the attribute (the key in its indexed form).
inline std::vector<EntryId> ldbm_test_equality_ids(Backend* be, const std::string& type,
                                                   const std::string& key) {
  return ldbm_test_ids(index_read_key(be, type, INDEX_EQUALITY, key));
}

}  // namespace quarvel
