// Test support for the index and candidate code: a database in a temporary folder
// with index definitions made by hand, and a look at the keys an index file holds.
#pragma once

#include <db.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "algo/avl.h"
#include "backend/ldbm/dbcache.h"
#include "backend/ldbm/index.h"
#include "backend/ldbm/index_spec.h"
#include "backend/ldbm/ldbm_private.h"
#include "backend/ldbm/ldbm_test_support.h"
#include "model/attr.h"
#include "model/entry.h"
#include "model/text_case.h"

namespace quarvel {

class IndexTest : public LdbmFolderTest {
 protected:
  static constexpr EntryId kNextId = 50;

  void SetUp() override {
    LdbmFolderTest::SetUp();
    li_->next_id = kNextId;
    set_clock(1000);
  }

  void TearDown() override {
    avl_free(&li_->index_specs, [](void* def) { delete static_cast<IndexSpec*>(def); });
    LdbmFolderTest::TearDown();
  }

  // Adds an index definition, as an "index" configuration line would.
  IndexSpec* add_spec(const std::string& name, int mask, int syntax = ValueSyntax::CaseIgnore) {
    auto* def = new IndexSpec{name, mask, syntax};
    auto compare = [](const void* a, const void* b) {
      return ascii_casecmp(static_cast<const IndexSpec*>(a)->attr,
                           static_cast<const IndexSpec*>(b)->attr);
    };
    EXPECT_EQ(avl_insert(&li_->index_specs, def, compare, nullptr), 0);
    return def;
  }

  // Every key of the file name.db2 (without its NUL), read past the open-file cache
  // after writing the cached pages out. Empty when there is no such file.
  std::set<std::string> keys_in(const std::string& name) {
    std::set<std::string> keys;
    EXPECT_EQ(dbcache_sync_all(&be_), 0);
    std::string path = path_of(name);
    if (!std::filesystem::exists(path)) return keys;
    DB* db = nullptr;
    EXPECT_EQ(db_create(&db, nullptr, 0), 0);
    EXPECT_EQ(db->open(db, nullptr, path.c_str(), nullptr, DB_BTREE, DB_RDONLY, 0), 0);
    DBC* cursor = nullptr;
    EXPECT_EQ(db->cursor(db, nullptr, &cursor, 0), 0);
    DBT key{};
    DBT value{};
    while (cursor->get(cursor, &key, &value, DB_NEXT) == 0) {
      std::string k(static_cast<const char*>(key.data), key.size);
      EXPECT_FALSE(k.empty());
      EXPECT_EQ(k.back(), '\0') << "key without its NUL";
      if (!k.empty() && k.back() == '\0') k.pop_back();
      keys.insert(k);
    }
    cursor->close(cursor);
    db->close(db, 0);
    return keys;
  }

  // The ids stored under one key (text without its NUL) of name.db2.
  std::vector<EntryId> ids_under(const std::string& name, const std::string& key) {
    DbCacheSlot* slot = dbcache_open(&be_, name, DB_FILE_SUFFIX, DB_OPEN_FLAGS);
    EXPECT_NE(slot, nullptr);
    if (slot == nullptr) return {};
    IdListPtr list = idlist_read_key(&be_, slot, key.c_str(), key.size() + 1);
    dbcache_release(&be_, slot);
    return members(list.get());
  }

  // The files of the database folder.
  // The B-tree files of the folder (not the environment's log, region and lock files).
  std::set<std::string> files() const {
    std::set<std::string> names;
    for (const auto& f : std::filesystem::directory_iterator(folder_)) {
      if (f.path().extension() == DB_FILE_SUFFIX) names.insert(f.path().filename().string());
    }
    return names;
  }

  // An entry with the DN and attributes (type, values) given.
  static std::unique_ptr<Entry> make_entry(
      EntryId id, const std::string& dn,
      const std::vector<std::pair<std::string, ValueArray>>& attrs) {
    auto e = std::make_unique<Entry>();
    e->id = id;
    e->dn = dn;
    for (const auto& [type, values] : attrs) attr_merge(e.get(), type, values);
    return e;
  }

  // The members of an explicit list; {0} stands for an all-IDs list and {} for null.
  static std::vector<EntryId> members(const IdList* list) {
    if (list == nullptr) return {};
    if (list->is_all_ids()) return {0};
    return std::vector<EntryId>(list->ids.begin(), list->ids.begin() + list->count);
  }
  static inline const std::vector<EntryId> kAll = {0};

  bool is_all_ids(const IdList* list) const {
    return list != nullptr && list->is_all_ids() && list->count == kNextId;
  }
};

}  // namespace quarvel
