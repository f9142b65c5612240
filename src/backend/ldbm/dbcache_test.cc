// Tests of the open-file cache: sharing, eviction, waiting for a slot, path limits and
// the deferred syncs.
#include "backend/ldbm/dbcache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "backend/ldbm/dbenv.h"
#include "backend/ldbm/ldbm_test_support.h"
#include "platform/test_wait.h"

namespace quarvel {
namespace {

using DbCacheTest = LdbmFolderTest;

std::string name_of(int i) { return "f" + std::to_string(i); }

// Waits until n threads wait in dbcache_open for a slot.
bool slot_waiters_reach(LdbmPrivate* li, int n) {
  return test_support::eventually([&] {
    MutexGuard guard(li->db_slots_lock);
    return li->db_slot_waiters == n;
  });
}

// What another handle on the same file sees: the bytes that reached the disk.
std::string read_from_disk(const std::string& path, std::string_view key) {
  DbFile* db = dbfile_open(path, DB_OPEN_FLAGS, 0600, 100000);
  if (db == nullptr) return "<no file>";
  std::string value = dbfile_fetch(db, key).bytes;
  dbfile_close(db);
  return value;
}

TEST_F(DbCacheTest, SameNameSharesOneSlot) {
  set_clock(1000);
  DbCacheSlot* a = dbcache_open(&be_, "id2entry", DB_FILE_SUFFIX, DB_OPEN_FLAGS);
  ASSERT_NE(a, nullptr);
  DbFile* handle = a->db;
  DbCacheSlot* b = dbcache_open(&be_, "id2entry", DB_FILE_SUFFIX, DB_OPEN_FLAGS);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->db, handle);
  EXPECT_EQ(a->ref_count, 2);
  EXPECT_EQ(a->path, path_of("id2entry"));
  EXPECT_EQ(a->max_ids, 1022);
  EXPECT_EQ(a->max_blocks, 4);
  dbcache_release(&be_, a);
  dbcache_release(&be_, b);
  EXPECT_EQ(a->ref_count, 0);
  EXPECT_EQ(a->db, handle);  // stays open
  EXPECT_TRUE(std::filesystem::exists(path_of("id2entry")));
}

TEST_F(DbCacheTest, FetchStoreDeleteThroughSlot) {
  DbCacheSlot* s = dbcache_open(&be_, "dn2id", DB_FILE_SUFFIX, DB_OPEN_FLAGS);
  ASSERT_NE(s, nullptr);
  const char key[] = "DC=EXAMPLE";
  DbDatum missing = dbcache_fetch(s, key, sizeof key);
  EXPECT_EQ(missing.data(), nullptr);
  EXPECT_EQ(missing.size(), 0u);
  EXPECT_EQ(dbcache_store(s, nullptr, key, sizeof key, "\x01\0\0\0", 4, DB_STORE_NO_OVERWRITE), 0);
  EXPECT_EQ(dbcache_store(s, nullptr, key, sizeof key, "\x02\0\0\0", 4, DB_STORE_NO_OVERWRITE), 1);
  EXPECT_EQ(dbcache_fetch(s, key, sizeof key).bytes, std::string("\x01\0\0\0", 4));
  EXPECT_EQ(dbcache_delete(s, nullptr, key, sizeof key), 0);
  EXPECT_EQ(dbcache_delete(s, nullptr, key, sizeof key), 1);
  dbcache_release(&be_, s);
}

TEST_F(DbCacheTest, OneFileMoreThanTheSlotsEvictsTheIdleOneOpenedEarliest) {
  // Slot 3 is the oldest; all are idle.
  for (int i = 0; i < DB_CACHE_SLOTS; i++) {
    set_clock(i == 3 ? 900 : 1000 + i);
    DbCacheSlot* s = dbcache_open(&be_, name_of(i), DB_FILE_SUFFIX, DB_OPEN_FLAGS);
    ASSERT_EQ(slot_index(s), i);
    // A write that only reaches the disk when the slot is synced.
    ASSERT_EQ(dbcache_store(s, nullptr, "k", 2, "v", 1, 0), 0);
    dbcache_release(&be_, s);
  }
  DbFile* handles[DB_CACHE_SLOTS];
  for (int i = 0; i < DB_CACHE_SLOTS; i++) handles[i] = li_->db_slots[i].db;

  set_clock(2000);
  DbCacheSlot* s = dbcache_open(&be_, name_of(DB_CACHE_SLOTS), DB_FILE_SUFFIX, DB_OPEN_FLAGS);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(slot_index(s), 3);
  EXPECT_EQ(s->path, path_of(name_of(DB_CACHE_SLOTS)));
  EXPECT_EQ(s->opened_at, 2000);
  dbcache_release(&be_, s);
  for (int i = 0; i < DB_CACHE_SLOTS; i++) {
    if (i == 3) continue;
    EXPECT_EQ(li_->db_slots[i].path, path_of(name_of(i)));
    EXPECT_EQ(li_->db_slots[i].db, handles[i]);
  }
  // The evicted file was written out when it was closed.
  EXPECT_EQ(read_from_disk(path_of("f3"), std::string_view("k", 2)), "v");
}

TEST_F(DbCacheTest, BusyCandidateFallsBackToLowestIdleSlot) {
  // All opened within the current second, and slot 0 stays in use: no waiting.
  set_clock(5000);
  DbCacheSlot* first = dbcache_open(&be_, name_of(0), DB_FILE_SUFFIX, DB_OPEN_FLAGS);
  for (int i = 1; i < DB_CACHE_SLOTS; i++) {
    dbcache_release(&be_, dbcache_open(&be_, name_of(i), DB_FILE_SUFFIX, DB_OPEN_FLAGS));
  }
  DbCacheSlot* s = dbcache_open(&be_, name_of(DB_CACHE_SLOTS), DB_FILE_SUFFIX, DB_OPEN_FLAGS);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(slot_index(s), 1);
  dbcache_release(&be_, s);
  dbcache_release(&be_, first);
}

TEST_F(DbCacheTest, AllSlotsBusyWaitsForARelease) {
  set_clock(1000);
  DbCacheSlot* held[DB_CACHE_SLOTS];
  for (int i = 0; i < DB_CACHE_SLOTS; i++) {
    held[i] = dbcache_open(&be_, name_of(i), DB_FILE_SUFFIX, DB_OPEN_FLAGS);
    ASSERT_NE(held[i], nullptr);
  }
  set_clock(2000);
  std::atomic<bool> opened{false};
  DbCacheSlot* got = nullptr;
  std::thread waiter([&] {
    got = dbcache_open(&be_, name_of(DB_CACHE_SLOTS), DB_FILE_SUFFIX, DB_OPEN_FLAGS);
    opened = true;
  });
  EXPECT_TRUE(slot_waiters_reach(li_, 1));
  EXPECT_FALSE(opened.load());
  dbcache_release(&be_, held[6]);
  waiter.join();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(slot_index(got), 6);
  EXPECT_EQ(got->path, path_of(name_of(DB_CACHE_SLOTS)));
  EXPECT_EQ(got->ref_count, 1);
  dbcache_release(&be_, got);
  for (int i = 0; i < DB_CACHE_SLOTS; i++) {
    if (i != 6) dbcache_release(&be_, held[i]);
  }
}

TEST_F(DbCacheTest, TwoWaitersForOneNameShareTheSlot) {
  set_clock(1000);
  DbCacheSlot* held[DB_CACHE_SLOTS];
  for (int i = 0; i < DB_CACHE_SLOTS; i++) {
    held[i] = dbcache_open(&be_, name_of(i), DB_FILE_SUFFIX, DB_OPEN_FLAGS);
  }
  DbCacheSlot* got[2] = {nullptr, nullptr};
  std::thread a(
      [&] { got[0] = dbcache_open(&be_, name_of(DB_CACHE_SLOTS), DB_FILE_SUFFIX, DB_OPEN_FLAGS); });
  std::thread b(
      [&] { got[1] = dbcache_open(&be_, name_of(DB_CACHE_SLOTS), DB_FILE_SUFFIX, DB_OPEN_FLAGS); });
  EXPECT_TRUE(slot_waiters_reach(li_, 2));
  dbcache_release(&be_, held[2]);
  dbcache_release(&be_, held[5]);
  a.join();
  b.join();
  ASSERT_NE(got[0], nullptr);
  EXPECT_EQ(got[0], got[1]);  // never one path in two slots
  EXPECT_EQ(got[0]->ref_count, 2);
  int open_f10 = 0;
  for (DbCacheSlot& s : li_->db_slots) open_f10 += s.path == path_of(name_of(DB_CACHE_SLOTS));
  EXPECT_EQ(open_f10, 1);
}

TEST_F(DbCacheTest, PathLongerThan259CharactersIsRefused) {
  // directory + "/" + name + ".db2"
  const std::size_t fixed = folder_.size() + 1 + 4;
  std::string fits(DB_MAX_PATH - fixed, 'a');
  std::string too_long(DB_MAX_PATH - fixed + 1, 'b');
  DbCacheSlot* s = dbcache_open(&be_, fits, DB_FILE_SUFFIX, DB_OPEN_FLAGS);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->path.size(), 259u);
  dbcache_release(&be_, s);
  EXPECT_EQ(dbcache_open(&be_, too_long, DB_FILE_SUFFIX, DB_OPEN_FLAGS), nullptr);
  EXPECT_FALSE(std::filesystem::exists(folder_ + "/" + too_long + DB_FILE_SUFFIX));
  EXPECT_FALSE(std::filesystem::exists(folder_ + "/" + too_long.substr(1) + DB_FILE_SUFFIX));
}

TEST_F(DbCacheTest, FailedOpenLeavesSlotEmpty) {
  li_->directory = folder_ + "/missing";
  EXPECT_EQ(dbcache_open(&be_, "id2entry", DB_FILE_SUFFIX, DB_OPEN_FLAGS), nullptr);
  for (DbCacheSlot& s : li_->db_slots) EXPECT_TRUE(s.path.empty());
  li_->directory = folder_;
  DbCacheSlot* s = dbcache_open(&be_, "id2entry", DB_FILE_SUFFIX, DB_OPEN_FLAGS);
  EXPECT_EQ(slot_index(s), 0);
  dbcache_release(&be_, s);
}

TEST_F(DbCacheTest, WritesReachTheFilesAtCheckpoints) {
  DbCacheSlot* s = dbcache_open(&be_, "cn", DB_FILE_SUFFIX, DB_OPEN_FLAGS);
  DbCacheSlot* t = dbcache_open(&be_, "sn", DB_FILE_SUFFIX, DB_OPEN_FLAGS);
  EXPECT_FALSE(s->dirty);
  ASSERT_EQ(dbcache_store(s, nullptr, "=A", 3, "1", 1, 0), 0);
  EXPECT_TRUE(s->dirty);
  EXPECT_FALSE(t->dirty);
  // A flush makes the write durable in the log and leaves the slots clean.
  EXPECT_EQ(dbcache_sync_dirty(&be_), 0);
  EXPECT_FALSE(s->dirty);
  EXPECT_TRUE(ldbm_log_on_disk(li_));

  ASSERT_EQ(dbcache_store(t, nullptr, "=B", 3, "2", 1, 0), 0);
  EXPECT_TRUE(t->dirty);
  // A checkpoint writes the files themselves.
  EXPECT_EQ(dbcache_sync_all(&be_), 0);
  EXPECT_FALSE(t->dirty);
  EXPECT_EQ(read_from_disk(path_of("cn"), std::string_view("=A", 3)), "1");
  EXPECT_EQ(read_from_disk(path_of("sn"), std::string_view("=B", 3)), "2");

  EXPECT_EQ(dbcache_delete(t, nullptr, "=C", 3), 1);
  ASSERT_EQ(dbcache_delete(t, nullptr, "=B", 3), 0);
  EXPECT_TRUE(t->dirty);
  dbcache_release(&be_, s);
  dbcache_release(&be_, t);

  // Closing the database checkpoints and leaves every file open.
  EXPECT_EQ(ldbm_close(&be_), 0);
  EXPECT_FALSE(t->dirty);
  EXPECT_NE(s->db, nullptr);
  EXPECT_NE(t->db, nullptr);
  EXPECT_EQ(read_from_disk(path_of("sn"), std::string_view("=B", 3)), "");
}

TEST_F(DbCacheTest, SyncsBesideWritesLoseNothing) {
  DbCacheSlot* s = dbcache_open(&be_, "uid", DB_FILE_SUFFIX, DB_OPEN_FLAGS);
  ASSERT_NE(s, nullptr);
  constexpr int kKeys = 1500;
  auto key_of = [](int i) { return "=USER" + std::to_string(i); };
  // Some values span several pages, like the long ID lists of shared keys.
  auto value_of = [](int i) { return std::string(i % 7 == 0 ? 5000 : 40, char('a' + i % 26)); };
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < kKeys; i++) {
      std::string k = key_of(i);
      std::string v = value_of(i);
      EXPECT_EQ(dbcache_store(s, nullptr, k.data(), static_cast<std::uint32_t>(k.size()), v.data(),
                              static_cast<std::uint32_t>(v.size()), 0),
                0);
    }
    done = true;
  });
  while (!done) EXPECT_EQ(dbcache_sync_dirty(&be_), 0);
  writer.join();
  // Writes that ended during the last sync kept the slot marked; this sync covers them.
  EXPECT_EQ(dbcache_sync_dirty(&be_), 0);
  EXPECT_FALSE(s->dirty);

  // The file itself after a checkpoint, read through another handle while this one
  // stays open.
  EXPECT_EQ(dbcache_sync_all(&be_), 0);
  DbFile* other = dbfile_open(path_of("uid"), DB_OPEN_FLAGS, 0600, 1 << 20);
  ASSERT_NE(other, nullptr);
  int missing = 0;
  for (int i = 0; i < kKeys; i++) {
    if (dbfile_fetch(other, key_of(i)).bytes != value_of(i)) missing++;
  }
  EXPECT_EQ(missing, 0);
  dbfile_close(other);
  dbcache_release(&be_, s);
}

// A slot handle gives back exactly the one reference it adopted: at scope exit, at an
// early release (once, however often it is called), or at the end of whichever handle
// it was moved to; a file that cannot be opened gives an empty handle.
TEST_F(DbCacheTest, SlotRefGivesItsReferenceBackExactlyOnce) {
  DbCacheSlot* slot = nullptr;
  {
    DbSlotRef held = dbcache_hold(&be_, "dn2id", DB_FILE_SUFFIX, DB_OPEN_FLAGS);
    ASSERT_TRUE(held);
    slot = held.get();
    EXPECT_EQ(slot->ref_count, 1);
  }
  EXPECT_EQ(slot->ref_count, 0) << "scope exit";

  {
    DbSlotRef early = dbcache_hold(&be_, "dn2id", DB_FILE_SUFFIX, DB_OPEN_FLAGS);
    DbSlotRef second = dbcache_hold(&be_, "dn2id", DB_FILE_SUFFIX, DB_OPEN_FLAGS);
    EXPECT_EQ(slot->ref_count, 2);
    early.release();
    early.release();
    EXPECT_FALSE(early);
    EXPECT_EQ(slot->ref_count, 1) << "early release, once";

    DbSlotRef moved(std::move(second));
    EXPECT_FALSE(second);
    EXPECT_EQ(moved.get(), slot);
    EXPECT_EQ(slot->ref_count, 1) << "a move takes no reference";
    DbSlotRef other = dbcache_hold(&be_, "id2entry", DB_FILE_SUFFIX, DB_OPEN_FLAGS);
    ASSERT_TRUE(other);
    DbCacheSlot* other_slot = other.get();
    other = std::move(moved);
    EXPECT_EQ(other_slot->ref_count, 0) << "move-assignment gives back what the target held";
    EXPECT_EQ(slot->ref_count, 1);
    other.release();
    EXPECT_EQ(slot->ref_count, 0);
  }
  EXPECT_EQ(slot->ref_count, 0) << "the moved-from handles gave nothing back";

  DbSlotRef none = dbcache_hold(&be_, std::string(DB_MAX_PATH, 'x'), DB_FILE_SUFFIX, DB_OPEN_FLAGS);
  EXPECT_FALSE(none);
}

}  // namespace
}  // namespace quarvel
