// Test support for the tests of the tools that use an ldbm database through
// ldbm_tool.h: what the tool interface rightly cannot do or show, here for tests
// only: an entry stored without its parent or children list (as damage or an old
// rename can leave a database), and the ids under a children list or an index key.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "backend/ldbm/dbcache.h"
#include "backend/ldbm/entry_cache.h"
#include "backend/ldbm/entry_store.h"
#include "backend/ldbm/idlist.h"
#include "backend/ldbm/index.h"
#include "backend/ldbm/index_spec.h"
#include "backend/ldbm/ldbm_private.h"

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
