// Tests of the B-tree file layer.
#include "backend/ldbm/dbfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>

#include "backend/ldbm/ldbm_test_support.h"

namespace quarvel {
namespace {

// Exercises the standalone-file path of the B-tree layer, with no environment or transaction,
// against a real file. Each test gets a handle opened on t.db2 in the folder the base fixture
// supplies, so SetUp runs the base first and TearDown closes the handle before the base's
// teardown. A test that closes db_ itself must put a new handle there.
class DbFileTest : public LdbmFolderTest {
 protected:
  void SetUp() override {
    LdbmFolderTest::SetUp();
    db_ = dbfile_open(folder_ + "/t.db2", DB_OPEN_FLAGS, 0600, 100000);
    ASSERT_NE(db_, nullptr);
  }
  void TearDown() override {
    dbfile_close(db_);
    LdbmFolderTest::TearDown();
  }
  DbFile* db_ = nullptr;
};

TEST_F(DbFileTest, FetchOfMissingKeyIsEmpty) {
  // Length 5 takes in the literal's terminating zero, so the key is five bytes.
  DbDatum d = dbfile_fetch(db_, std::string_view("nope", 5));
  EXPECT_EQ(d.data(), nullptr);
  EXPECT_EQ(d.size(), 0u);
}

TEST_F(DbFileTest, StoreOverwritesUnlessNoOverwrite) {
  std::string key("k\0", 2);
  EXPECT_EQ(dbfile_store(db_, key, "one", 0), 0);
  EXPECT_EQ(dbfile_store(db_, key, "two", DB_STORE_NO_OVERWRITE), 1);
  EXPECT_EQ(dbfile_fetch(db_, key).bytes, "one");
  // The result is the put's own: dbfile_store drops what the sync returns.
  EXPECT_EQ(dbfile_store(db_, key, "three", DB_STORE_SYNC), 0);
  EXPECT_EQ(dbfile_fetch(db_, key).bytes, "three");
  EXPECT_EQ(dbfile_store(db_, std::string_view("new\0", 4), "x", DB_STORE_NO_OVERWRITE), 0);
}

TEST_F(DbFileTest, DeleteReportsMissingKey) {
  EXPECT_EQ(dbfile_delete(db_, "absent"), 1);
  ASSERT_EQ(dbfile_store(db_, "present", "v", 0), 0);
  EXPECT_EQ(dbfile_delete(db_, "present"), 0);
  EXPECT_TRUE(dbfile_fetch(db_, "present").empty());
}

TEST_F(DbFileTest, KeysAndValuesAreRawBytes) {
  // The explicit lengths matter: built from the bare literals, the key would end after one byte
  // and the value would be just "a".
  std::string key("\x01\x00\x00\x00", 4);
  std::string value("a\0b\0", 4);
  ASSERT_EQ(dbfile_store(db_, key, value, 0), 0);
  DbDatum d = dbfile_fetch(db_, key);
  EXPECT_EQ(d.bytes, value);
}

TEST_F(DbFileTest, SyncedDataSurvivesReopen) {
  ASSERT_EQ(dbfile_store(db_, "k", "v", 0), 0);
  ASSERT_EQ(dbfile_sync(db_), 0);
  ASSERT_EQ(dbfile_close(db_), 0);
  // dbfile_close freed the old DbFile, so the new handle replaces it; TearDown accepts null if
  // this open fails.
  db_ = dbfile_open(folder_ + "/t.db2", DB_OPEN_FLAGS, 0600, 100000);
  ASSERT_NE(db_, nullptr);
  EXPECT_EQ(dbfile_fetch(db_, "k").bytes, "v");
}

TEST_F(DbFileTest, WriteOutPutsChangesInTheFileAndFlushWorksBesideStores) {
  ASSERT_EQ(dbfile_store(db_, "k", "v", 0), 0);
  ASSERT_EQ(dbfile_write_out(db_), 0);
  // Another handle reads the file itself, not this handle's cache.
  DbFile* other = dbfile_open(folder_ + "/t.db2", DB_OPEN_FLAGS, 0600, 100000);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(dbfile_fetch(other, "k").bytes, "v");
  dbfile_close(other);

  // dbfile_flush only calls fdatasync on the descriptor, so it can overlap the puts below.
  std::thread flusher([this] {
    for (int i = 0; i < 20; i++) EXPECT_EQ(dbfile_flush(db_), 0);
  });
  for (int i = 0; i < 200; i++) ASSERT_EQ(dbfile_store(db_, "k" + std::to_string(i), "w", 0), 0);
  flusher.join();
  EXPECT_EQ(dbfile_fetch(db_, "k199").bytes, "w");
}

TEST_F(DbFileTest, NewFileGetsTheMode) {
  std::string path = folder_ + "/m.db2";
  ::umask(022);
  // The umask clears no requested bit (0640 & ~022 = 0640), so the exact comparison holds.
  DbFile* db = dbfile_open(path, DB_OPEN_FLAGS, 0640, 100000);
  ASSERT_NE(db, nullptr);
  dbfile_close(db);
  auto perms = std::filesystem::status(path).permissions();
  EXPECT_EQ(perms, std::filesystem::perms(0640));
}

TEST_F(DbFileTest, OpenInMissingFolderFails) {
  // O_CREAT makes the file but not its parent folders.
  EXPECT_EQ(dbfile_open(folder_ + "/no/such/x.db2", DB_OPEN_FLAGS, 0600, 100000), nullptr);
}

}  // namespace
}  // namespace quarvel
