// Tests of the entry cache: look-ups in the hash tables, eviction order with the clock,
// busy entries at the tail, states, removal while in use, references taken and given
// back by many threads at once, and the release of an entry without references.
#include "backend/ldbm/entry_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "model/entry.h"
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

  // One shard: one clock over every entry, whose order the tests below follow.
  EntryCache cache_{1};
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
  EXPECT_EQ(entry_cache_head(&cache_), extra);
  EXPECT_EQ(entry_cache_tail(&cache_)->id, 2u);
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
  EXPECT_EQ(entry_cache_tail(&cache_)->id, 12u);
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
  EXPECT_EQ(entry_cache_tail(&cache_)->id, 11u);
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
  EXPECT_EQ(entry_cache_head(&cache_), nullptr);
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

TEST_F(EntryCacheTest, LookUpsFindEachEntryByItsDnIgnoringCaseAndByItsId) {
  cache_.max_entries = 5000;
  for (int i = 1; i <= 5000; i++) {
    Entry* e = make(static_cast<EntryId>(i), "uid=User" + std::to_string(i) + ",ou=People,o=org");
    ASSERT_EQ(entry_cache_add(&cache_, e, CACHE_READY), 0);
    entry_cache_release(&cache_, e);
  }
  struct Case {
    std::string dn;
    EntryId want;  // 0: not found
  };
  const Case cases[] = {
      {"UID=USER1,OU=PEOPLE,O=ORG", 1},       {"uid=user4999,ou=people,o=org", 4999},
      {"uid=User5000,ou=People,o=org", 5000}, {"UID=USER50,OU=PEOPLE,O=OR", 0},
      {"UID=USER50,OU=PEOPLE,O=ORGX", 0},     {"UID=USER5001,OU=PEOPLE,O=ORG", 0},
      {"UID=USER1, OU=PEOPLE,O=ORG", 0},      {"", 0},
  };
  for (const Case& c : cases) {
    Entry* hit = entry_cache_find_dn(&cache_, c.dn);
    if (c.want == 0) {
      EXPECT_EQ(hit, nullptr) << c.dn;
      continue;
    }
    ASSERT_NE(hit, nullptr) << c.dn;
    EXPECT_EQ(hit->id, c.want) << c.dn;
    EXPECT_EQ(entry_cache_find_id(&cache_, c.want), hit) << c.dn;
    entry_cache_release(&cache_, hit);
    entry_cache_release(&cache_, hit);
  }
  EXPECT_EQ(entry_cache_find_id(&cache_, 5001), nullptr);
  EXPECT_EQ(entry_cache_find_id(&cache_, 0), nullptr);
  EXPECT_EQ(cache_.entry_count, 5000);
}

TEST_F(EntryCacheTest, AHitLeavesTheListAsItIsAndSavesTheEntryForOneRoundOfTheClock) {
  cache_.max_entries = 3;
  fill(3);
  Entry* first = entry_cache_find_id(&cache_, 1);
  ASSERT_NE(first, nullptr);
  entry_cache_release(&cache_, first);
  EXPECT_EQ(entry_cache_head(&cache_)->id, 3u);
  EXPECT_EQ(entry_cache_tail(&cache_), first);

  // Each insertion evicts one entry: 2 goes first, since 1 was used; then 3 and 4
  // (1 had its second chance and is at the head); then 1, not used again.
  for (EntryId id = 4; id <= 7; id++) {
    Entry* e = make(id);
    ASSERT_EQ(entry_cache_add(&cache_, e, CACHE_READY), 0);
    entry_cache_release(&cache_, e);
    EXPECT_EQ(cache_.entry_count, 3);
  }
  EXPECT_FALSE(cached(1));
  EXPECT_FALSE(cached(2));
  for (EntryId id = 5; id <= 7; id++) EXPECT_TRUE(cached(id)) << id;
}

TEST_F(EntryCacheTest, EntriesUsedAgainAndAgainOutliveTheOnesReadOnce) {
  cache_.max_entries = 10;
  fill(10);
  for (EntryId id = 11; id <= 100; id++) {
    for (EntryId hot : {1u, 2u, 3u}) {
      Entry* e = entry_cache_find_id(&cache_, hot);
      ASSERT_NE(e, nullptr) << hot << " evicted before " << id;
      entry_cache_release(&cache_, e);
    }
    Entry* e = make(id);
    ASSERT_EQ(entry_cache_add(&cache_, e, CACHE_READY), 0);
    entry_cache_release(&cache_, e);
    ASSERT_EQ(cache_.entry_count, 10);
  }
  EXPECT_TRUE(cached(100));
  EXPECT_FALSE(cached(4));
}

TEST_F(EntryCacheTest, ACreatingEntryBecomesVisibleByDnAndIdOnceReady) {
  Entry* e = make(3, "cn=Three,o=org");
  ASSERT_EQ(entry_cache_add(&cache_, e, CACHE_CREATING), 0);
  EXPECT_EQ(entry_cache_find_dn(&cache_, "CN=THREE,O=ORG"), nullptr);
  entry_cache_set_state(&cache_, e, CACHE_READY);
  EXPECT_EQ(entry_cache_find_dn(&cache_, "CN=THREE,O=ORG"), e);
  EXPECT_EQ(entry_cache_find_id(&cache_, 3), e);
  EXPECT_EQ(e->ref_count, 3);
  for (int i = 0; i < 3; i++) entry_cache_release(&cache_, e);
  EXPECT_EQ(e->ref_count, 0);
}

// Threads take and give back references to the same few entries while one of them
// is removed; the removed entry is freed by whichever release is the last (the
// address and thread sanitizers catch a use after free, a double free or a leak).
TEST_F(EntryCacheTest, ReferencesTakenAndGivenBackByManyThreadsAtOnceBalance) {
  fill(4);
  Entry* doomed = entry_cache_find_id(&cache_, 4);
  ASSERT_NE(doomed, nullptr);
  constexpr int kThreads = 6;
  constexpr int kRounds = 20000;
  std::atomic<int> started{0};
  std::atomic<bool> removed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      started++;
      for (int i = 0; i < kRounds; i++) {
        const bool gone = removed.load();
        EntryId id = static_cast<EntryId>((i + t) % 4 + 1);
        Entry* e = (i % 2 == 0)
                       ? entry_cache_find_id(&cache_, id)
                       : entry_cache_find_dn(&cache_, "CN=E" + std::to_string(id) + ",O=ORG");
        if (id != 4) {
          EXPECT_NE(e, nullptr);
        } else if (gone) {
          EXPECT_EQ(e, nullptr);
        }
        if (e != nullptr) entry_cache_release(&cache_, e);
      }
    });
  }
  while (started.load() < kThreads) std::this_thread::yield();
  EXPECT_EQ(entry_cache_remove(&cache_, doomed), 0);
  removed.store(true);
  entry_cache_release(&cache_, doomed);  // the last holder may be a thread or this one
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(cache_.entry_count, 3);
  for (EntryId id = 1; id <= 3; id++) {
    Entry* e = entry_cache_find_id(&cache_, id);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->ref_count, 1) << id;
    entry_cache_release(&cache_, e);
  }
}

// A handle gives back exactly the one reference it adopted: at scope exit, at an early
// release (once, however often it is called), or at the end of whichever handle it
// was moved to. A second release would be logged as a release without references.
TEST_F(EntryCacheTest, CachedEntryGivesItsReferenceBackExactlyOnce) {
  Entry* a = make(1);
  Entry* b = make(2);
  ASSERT_EQ(entry_cache_add(&cache_, a, CACHE_READY), 0);
  ASSERT_EQ(entry_cache_add(&cache_, b, CACHE_READY), 0);
  entry_cache_release(&cache_, a);
  entry_cache_release(&cache_, b);
  const std::string log = capture_log(LOG_ANY, [&] {
    {
      CachedEntry held(&cache_, entry_cache_find_id(&cache_, 1));
      ASSERT_EQ(held.get(), a);
      EXPECT_EQ(a->ref_count, 1);
    }
    EXPECT_EQ(a->ref_count, 0) << "scope exit";

    CachedEntry early(&cache_, entry_cache_find_id(&cache_, 1));
    early.release();
    EXPECT_EQ(a->ref_count, 0) << "early release";
    EXPECT_FALSE(early);
    early.release();

    CachedEntry from(&cache_, entry_cache_find_id(&cache_, 1));
    CachedEntry to(std::move(from));
    EXPECT_FALSE(from);
    EXPECT_EQ(to->id, 1u);
    EXPECT_EQ(a->ref_count, 1) << "a move takes no reference";
    CachedEntry other(&cache_, entry_cache_find_id(&cache_, 2));
    other = std::move(to);
    EXPECT_EQ(b->ref_count, 0) << "move-assignment gives back what the target held";
    EXPECT_EQ(a->ref_count, 1);
    other.release();
    EXPECT_EQ(a->ref_count, 0);

    CachedEntry none(&cache_, entry_cache_find_id(&cache_, 99));
    EXPECT_FALSE(none);
  });
  EXPECT_EQ(log, "");
}

// An entry taken out of the cache while a handle holds it is destroyed by the handle
// (the sanitizer build sees a leak or a double free here).
TEST_F(EntryCacheTest, CachedEntryOfARemovedEntryDestroysIt) {
  Entry* e = make(1);
  ASSERT_EQ(entry_cache_add(&cache_, e, CACHE_READY), 0);
  CachedEntry held(&cache_, e);
  ASSERT_EQ(entry_cache_remove(&cache_, e), 0);
  EXPECT_EQ(cache_.entry_count, 0);
  EXPECT_EQ(held->cache_state, CACHE_DELETED);
}

// A reader that loaded a record before an entry left the cache (a delete, or a modify
// that replaced the cached copy) may hold what the update replaced: its copy is refused,
// and only a copy read after the removal is cached.
TEST_F(EntryCacheTest, ACopyReadBeforeARemovalIsRefusedAndOneReadAfterItIsCached) {
  Entry* old = make(7);
  ASSERT_EQ(entry_cache_add(&cache_, old, CACHE_READY), 0);
  const std::uint64_t seen = entry_cache_removals(&cache_);
  ASSERT_EQ(entry_cache_remove(&cache_, old), 0);
  entry_cache_release(&cache_, old);  // the last reference: destroyed

  Entry* copy = make(7);
  Entry* cached = copy;
  EXPECT_EQ(entry_cache_offer(&cache_, copy, seen, &cached), CacheOffer::kStale);
  EXPECT_EQ(cached, nullptr);
  EXPECT_FALSE(this->cached(7));

  EXPECT_EQ(entry_cache_offer(&cache_, copy, entry_cache_removals(&cache_), &cached),
            CacheOffer::kAdded);
  EXPECT_EQ(cached, copy);
  EXPECT_EQ(copy->ref_count, 1);

  // A second reader's copy of the same id gives way to the cached one.
  Entry* twin = make(7);
  Entry* got = nullptr;
  EXPECT_EQ(entry_cache_offer(&cache_, twin, entry_cache_removals(&cache_), &got),
            CacheOffer::kTwin);
  EXPECT_EQ(got, copy);
  EXPECT_EQ(copy->ref_count, 2);
  entry_destroy(twin);
  entry_cache_release(&cache_, got);
  entry_cache_release(&cache_, copy);
}

// A cache of many shards: each shard has its own clock, and an insertion that finds the
// shards at the hand busy goes on to the others, so the limit holds over the whole cache.
TEST(EntryCacheShardsTest, IdleEntriesBeyondTheLimitLeaveWhicheverShardHoldsThem) {
  EntryCache cache;  // the server's shard count
  cache.max_entries = 4;
  std::vector<Entry*> held;
  for (EntryId id = 1; id <= 300; id++) {
    Entry* e = new Entry;
    e->id = id;
    e->dn = "cn=e" + std::to_string(id) + ",o=org";
    ASSERT_EQ(entry_cache_add(&cache, e, CACHE_READY), 0);
    if (id <= 3) {
      held.push_back(e);  // busy for the whole test: never evicted
    } else {
      entry_cache_release(&cache, e);
    }
    ASSERT_LE(cache.entry_count, 4) << id;
  }
  EXPECT_EQ(cache.entry_count, 4);
  for (EntryId id : {1u, 2u, 3u, 300u}) EXPECT_TRUE(entry_cache_holds_id(&cache, id)) << id;
  int listed = 0;
  entry_cache_each(&cache, [&](const Entry* e) {
    listed++;
    Entry* by_dn = entry_cache_find_dn(&cache, e->dn);
    Entry* by_id = entry_cache_find_id(&cache, e->id);
    EXPECT_EQ(by_dn, e);
    EXPECT_EQ(by_id, e);
    if (by_dn != nullptr) entry_cache_release(&cache, by_dn);
    if (by_id != nullptr) entry_cache_release(&cache, by_id);
  });
  EXPECT_EQ(listed, 4);
  for (Entry* e : held) entry_cache_release(&cache, e);
  entry_cache_clear(&cache);
  EXPECT_EQ(cache.entry_count, 0);
}

}  // namespace
}  // namespace quarvel
