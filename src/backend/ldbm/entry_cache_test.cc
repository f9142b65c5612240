// Tests of the entry cache: eviction order, busy entries at the tail, states,
// removal while in use and the release of an entry without references.
#include "backend/ldbm/entry_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/test_log_capture.h"

namespace quarvel {
namespace {

class EntryCacheTest : public ::testing::Test {
 protected:
  void TearDown() override { entry_cache_clear(&cache_); }

  static Entry* make(EntryId id, const std::string& dn = "") {
    Entry* e = new Entry;
    e->id = id;
    e->dn = dn.empty() ? "cn=e" + std::to_string(id) + ",o=org" : dn;
    return e;
  }

  // Adds entries 1..n as ready entries; keeps the first `busy` of them referenced.
  void fill(int n, int busy = 0) {
    for (int i = 1; i <= n; i++) {
      Entry* e = make(static_cast<EntryId>(i));
      ASSERT_EQ(entry_cache_add(&cache_, e, CACHE_READY), 0);
      if (i > busy) entry_cache_release(&cache_, e);
    }
  }

  bool cached(EntryId id) { return entry_cache_holds_id(&cache_, id); }

  // Gives back the one reference each of entries 1..n holds.
  void release_all(int n) {
    for (int i = 1; i <= n; i++) {
      EntryId id = static_cast<EntryId>(i);
      Entry* e = entry_cache_find_id(&cache_, id);
      if (e == nullptr) continue;
      entry_cache_release(&cache_, e);
      entry_cache_release(&cache_, e);
    }
  }

  EntryCache cache_;
};

TEST_F(EntryCacheTest, AddingBeyondTheLimitEvictsTheLeastRecentlyUsed) {
  fill(1000);
  ASSERT_EQ(cache_.entry_count, 1000);
  Entry* extra = make(1001);
  ASSERT_EQ(entry_cache_add(&cache_, extra, CACHE_READY), 0);
  entry_cache_release(&cache_, extra);
  EXPECT_EQ(cache_.entry_count, 1000);
  EXPECT_FALSE(cached(1));
  EXPECT_TRUE(cached(2));
  EXPECT_TRUE(cached(1001));
  EXPECT_EQ(cache_.lru_head, extra);
  EXPECT_EQ(cache_.lru_tail->id, 2u);
}

TEST_F(EntryCacheTest, AHitMakesTheEntryTheLastToBeEvicted) {
  cache_.max_entries = 3;
  fill(3);
  Entry* first = entry_cache_find_dn(&cache_, "CN=E1,O=ORG");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->id, 1u);
  entry_cache_release(&cache_, first);
  Entry* d = make(4);
  ASSERT_EQ(entry_cache_add(&cache_, d, CACHE_READY), 0);
  entry_cache_release(&cache_, d);
  EXPECT_TRUE(cached(1));
  EXPECT_FALSE(cached(2));
  EXPECT_TRUE(cached(3));
}

TEST_F(EntryCacheTest, BusyTailEntriesRotateAndTheFirstIdleOneIsEvicted) {
  cache_.max_entries = 12;
  fill(12, /*busy=*/10);
  Entry* extra = make(13);
  ASSERT_EQ(entry_cache_add(&cache_, extra, CACHE_READY), 0);
  EXPECT_EQ(cache_.entry_count, 12);
  EXPECT_FALSE(cached(11));
  for (EntryId id = 1; id <= 10; id++) EXPECT_TRUE(cached(id)) << id;
  EXPECT_EQ(cache_.lru_tail->id, 12u);
  entry_cache_release(&cache_, extra);
  release_all(10);
}

TEST_F(EntryCacheTest, ElevenBusyTailEntriesKeepTheCacheAboveItsLimit) {
  cache_.max_entries = 12;
  fill(12, /*busy=*/11);
  Entry* extra = make(13);
  ASSERT_EQ(entry_cache_add(&cache_, extra, CACHE_READY), 0);
  EXPECT_EQ(cache_.entry_count, 13);
  for (EntryId id = 1; id <= 13; id++) EXPECT_TRUE(cached(id)) << id;
  // The eleventh busy entry is the tail now; the next insertion tries again.
  EXPECT_EQ(cache_.lru_tail->id, 11u);
  entry_cache_release(&cache_, extra);
  release_all(11);
}

TEST_F(EntryCacheTest, ALimitOfZeroEvictsEveryIdleEntryOnInsertion) {
  cache_.max_entries = 0;
  Entry* a = make(1);
  ASSERT_EQ(entry_cache_add(&cache_, a, CACHE_READY), 0);
  EXPECT_EQ(cache_.entry_count, 1);  // in use, so it stays
  entry_cache_release(&cache_, a);
  Entry* b = make(2);
  ASSERT_EQ(entry_cache_add(&cache_, b, CACHE_READY), 0);
  EXPECT_EQ(cache_.entry_count, 1);
  EXPECT_FALSE(cached(1));
  entry_cache_release(&cache_, b);
}

TEST_F(EntryCacheTest, ACreatingEntryIsInvisibleButHoldsItsDnAndId) {
  Entry* e = make(7, "cn=New,o=org");
  ASSERT_EQ(entry_cache_add(&cache_, e, CACHE_CREATING), 0);
  EXPECT_EQ(entry_cache_find_dn(&cache_, "CN=NEW,O=ORG"), nullptr);
  EXPECT_EQ(entry_cache_find_id(&cache_, 7), nullptr);
  EXPECT_TRUE(cached(7));

  Entry* same_dn = make(8, "CN=new,O=ORG");
  EXPECT_EQ(entry_cache_add(&cache_, same_dn, CACHE_READY), 1);
  Entry* same_id = make(7, "cn=other,o=org");
  EXPECT_EQ(entry_cache_add(&cache_, same_id, CACHE_READY), -1);
  EXPECT_EQ(cache_.entry_count, 1);
  EXPECT_EQ(entry_cache_find_dn(&cache_, "cn=other,o=org"), nullptr);
  entry_destroy(same_dn);
  entry_destroy(same_id);

  entry_cache_set_state(&cache_, e, CACHE_READY);
  Entry* hit = entry_cache_find_id(&cache_, 7);
  EXPECT_EQ(hit, e);
  EXPECT_EQ(e->ref_count, 2);
  entry_cache_release(&cache_, hit);
  entry_cache_release(&cache_, e);
}

TEST_F(EntryCacheTest, ARemovedEntryLivesUntilItsLastReferenceComesBack) {
  Entry* e = make(1);
  ASSERT_EQ(entry_cache_add(&cache_, e, CACHE_READY), 0);
  Entry* second = entry_cache_find_id(&cache_, 1);
  ASSERT_EQ(second, e);

  EXPECT_EQ(entry_cache_remove(&cache_, e), 0);
  EXPECT_EQ(cache_.entry_count, 0);
  EXPECT_EQ(cache_.lru_head, nullptr);
  EXPECT_EQ(entry_cache_find_id(&cache_, 1), nullptr);
  EXPECT_EQ(entry_cache_remove(&cache_, e), -1);

  entry_cache_release(&cache_, e);
  // Still alive (the address sanitizer would catch a use after free here).
  EXPECT_EQ(e->cache_state, CACHE_DELETED);
  EXPECT_EQ(e->ref_count, 1);
  entry_cache_release(&cache_, second);  // frees it (the leak checker would notice otherwise)
}

TEST_F(EntryCacheTest, RemovingAnUncachedTwinLeavesTheCachedEntryAlone) {
  Entry* cached_one = make(1, "cn=a,o=org");
  ASSERT_EQ(entry_cache_add(&cache_, cached_one, CACHE_READY), 0);
  Entry twin_dn;
  twin_dn.id = 2;
  twin_dn.dn = "CN=A,O=ORG";
  EXPECT_EQ(entry_cache_remove(&cache_, &twin_dn), -1);
  Entry twin_id;
  twin_id.id = 1;
  twin_id.dn = "cn=b,o=org";
  EXPECT_EQ(entry_cache_remove(&cache_, &twin_id), -1);
  EXPECT_EQ(cache_.entry_count, 1);
  EXPECT_EQ(entry_cache_find_dn(&cache_, "cn=a,o=org"), cached_one);
  entry_cache_release(&cache_, cached_one);
  entry_cache_release(&cache_, cached_one);
}

TEST_F(EntryCacheTest, AReleaseWithoutAReferenceIsLoggedAndIgnored) {
  Entry* e = make(5, "cn=five,o=org");
  ASSERT_EQ(entry_cache_add(&cache_, e, CACHE_READY), 0);
  entry_cache_release(&cache_, e);
  std::string log = capture_log(LOG_ANY, [&] { entry_cache_release(&cache_, e); });
  EXPECT_EQ(log, "entry_cache_release: entry 5 (cn=five,o=org) has no reference to give back\n");
  EXPECT_EQ(e->ref_count, 0);
  EXPECT_EQ(cache_.entry_count, 1);
  // The entry is still usable and cached.
  Entry* hit = entry_cache_find_id(&cache_, 5);
  EXPECT_EQ(hit, e);
  EXPECT_EQ(e->ref_count, 1);
  entry_cache_release(&cache_, hit);
}

}  // namespace
}  // namespace quarvel
