// The entry cache under concurrent reads, modifies and deletes of a database whose
// cache holds only a few of its entries, so reads keep missing, loading records and
// evicting: once an update has been answered, no read may return what it replaced,
// and none may return an entry after its delete was answered.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "backend/ldbm/ldbm_update_test_support.h"
#include "filter/filter.h"
#include "filter/str2filter.h"
#include "model/dn.h"
#include "model/entry_text.h"

namespace quarvel {
namespace {

constexpr int kEntries = 24;
constexpr int kRounds = 10;  // modifies of every entry
constexpr int kReaders = 4;

class EntryCacheConcurrency : public LdbmUpdateTest {
 protected:
  static std::string dn_of(int i) { return "cn=e" + std::to_string(i) + ",o=org"; }

  // The version an entry's description carries ("v<N>"); -1 without one.
  static int version_of(const Entry* e) {
    const std::optional<AttrRef> d = entry_find_attr(*e, "description");
    if (!d || d->values.size() != 1) return -1;
    return std::stoi(std::string(d->values[0].substr(1)));
  }

  // Modifies every entry kRounds times, raising its version; entries it finds deleted
  // are skipped. acked[i] is the last version whose modify was answered.
  void modify_all() {
    TestResponder op;
    op.dn = kRoot;
    for (int round = 1; round <= kRounds; round++) {
      for (int i = 0; i < kEntries; i++) {
        std::vector<Modification> mods{
            mod(MOD_REPLACE, "description", ValueArray{"v" + std::to_string(round)})};
        if (ldbm_modify(&be_, op, dn_of(i), mods) == 0) acked_[i].store(round);
      }
    }
  }

  // Deletes every third entry, spread over the modifier's rounds.
  void delete_some() {
    TestResponder op;
    op.dn = kRoot;
    for (int i = kEntries - 1; i >= 0; i -= 3) {
      for (int n = 0; n < 20; n++) std::this_thread::yield();
      deleting_[i].store(true);
      if (ldbm_delete(&be_, op, dn_of(i)) == 0) deleted_[i].store(true);
    }
  }

  // Reads entries by DN and by id until the writers are done, keeping each entry a
  // little while (until the next read) so removals meet entries in use.
  void read_until_done(int seed) {
    Entry* held = nullptr;
    for (int n = seed; !writers_done_.load() || n < seed + 200; n++) {
      const int i = n % kEntries;
      const bool gone = deleted_[i].load();
      const int at_least = acked_[i].load();
      Entry* e = (n / kEntries) % 2 == 0 ? dn_lookup_entry(&be_, dn_of(i), nullptr)
                                         : id2entry_fetch(&be_, ids_[i]);
      if (e != nullptr) {
        EXPECT_FALSE(gone) << dn_of(i) << " returned after its delete was answered";
        EXPECT_GE(version_of(e), at_least) << dn_of(i) << " older than an answered modify";
        EXPECT_EQ(e->id, ids_[i]);
      } else {
        EXPECT_TRUE(deleting_[i].load()) << dn_of(i) << " missing but never deleted";
      }
      if (held != nullptr) entry_cache_release(&li_->entry_cache, held);
      held = e;
    }
    if (held != nullptr) entry_cache_release(&li_->entry_cache, held);
  }

  EntryId ids_[kEntries] = {};
  std::atomic<int> acked_[kEntries] = {};
  std::atomic<bool> deleting_[kEntries] = {};  // its delete has been started
  std::atomic<bool> deleted_[kEntries] = {};   // and answered
  std::atomic<bool> writers_done_{false};
};

TEST_F(EntryCacheConcurrency, ReadersNeverSeeAReplacedOrDeletedEntryAfterItsAnswer) {
  ASSERT_EQ(add("o=org", {{"objectclass", {"organization"}}, {"o", {"org"}}}), 0);
  for (int i = 0; i < kEntries; i++) {
    ASSERT_EQ(add(dn_of(i), {{"objectclass", {"person"}},
                             {"cn", {"e" + std::to_string(i)}},
                             {"description", {"v0"}}}),
              0);
    ids_[i] = id_of(dn_of(i));
  }
  li_->entry_cache.max_entries = 6;

  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; r++) {
    readers.emplace_back([this, r] { read_until_done(r * 7); });
  }
  std::thread modifier([this] { modify_all(); });
  std::thread deleter([this] { delete_some(); });
  modifier.join();
  deleter.join();
  writers_done_.store(true);
  for (std::thread& t : readers) t.join();

  for (int i = 0; i < kEntries; i++) {
    Entry* e = dn_lookup_entry(&be_, dn_of(i), nullptr);
    if (deleted_[i].load()) {
      EXPECT_EQ(e, nullptr) << dn_of(i);
      continue;
    }
    ASSERT_NE(e, nullptr) << dn_of(i);
    EXPECT_EQ(version_of(e), kRounds) << dn_of(i);
    entry_cache_release(&li_->entry_cache, e);
  }
}

// Misses of many different entries at once, spread over the cache's shards, beside
// adds and modifies: every read is the entry of its DN and id and no older than an
// answered modify, an answered add is found, and afterwards the cache keeps its limit
// (give or take what the readers held at the last eviction) with both tables agreeing.
TEST_F(EntryCacheConcurrency, MissesOfManyEntriesBesideAddsKeepTheTablesAndTheLimit) {
  constexpr int kFirst = 64;  // added before the readers start
  constexpr int kLater = 64;  // added while they read
  constexpr int kTotal = kFirst + kLater;
  ASSERT_EQ(add("o=org", {{"objectclass", {"organization"}}, {"o", {"org"}}}), 0);
  auto add_one = [this](int i) {
    return add(
        dn_of(i),
        {{"objectclass", {"person"}}, {"cn", {"e" + std::to_string(i)}}, {"description", {"v0"}}});
  };
  for (int i = 0; i < kFirst; i++) ASSERT_EQ(add_one(i), 0);
  std::vector<EntryId> first_ids(kFirst);
  for (int i = 0; i < kFirst; i++) first_ids[i] = id_of(dn_of(i));
  li_->entry_cache.max_entries = 8;

  std::atomic<bool> added[kTotal] = {};
  std::atomic<int> version[kFirst] = {};
  for (int i = 0; i < kFirst; i++) added[i].store(true);
  std::atomic<bool> done{false};

  auto read = [&](int seed) {
    for (int n = seed; !done.load() || n < seed + 300; n++) {
      const int i = (n * 7) % kTotal;
      const bool must_exist = added[i].load();
      const int at_least = i < kFirst ? version[i].load() : 0;
      Entry* e = i < kFirst && n % 2 == 0 ? id2entry_fetch(&be_, first_ids[i])
                                          : dn_lookup_entry(&be_, dn_of(i), nullptr);
      if (e == nullptr) {
        EXPECT_FALSE(must_exist) << dn_of(i) << " missing after its add was answered";
        continue;
      }
      std::string got = e->dn;
      std::string want = dn_of(i);
      EXPECT_EQ(dn_normalize_upper(got), dn_normalize_upper(want));
      if (i < kFirst) {
        EXPECT_EQ(e->id, first_ids[i]);
        EXPECT_GE(version_of(e), at_least) << dn_of(i);
      }
      entry_cache_release(&li_->entry_cache, e);
    }
  };
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; r++) readers.emplace_back(read, r * 11);
  std::thread writer([&] {
    TestResponder op;
    op.dn = kRoot;
    for (int i = kFirst; i < kTotal; i++) {
      std::unique_ptr<Entry> e = make_entry(dn_of(i), {{"objectclass", {"person"}},
                                                       {"cn", {"e" + std::to_string(i)}},
                                                       {"description", {"v0"}}});
      if (ldbm_add(&be_, op, std::move(e)) == 0) added[i].store(true);
      const int m = i - kFirst;
      std::vector<Modification> mods{mod(MOD_REPLACE, "description", ValueArray{"v1"})};
      if (ldbm_modify(&be_, op, dn_of(m), mods) == 0) version[m].store(1);
    }
  });
  writer.join();
  done.store(true);
  for (std::thread& t : readers) t.join();

  for (int i = 0; i < kTotal; i++) EXPECT_TRUE(added[i].load()) << dn_of(i);
  EntryCache* cache = &li_->entry_cache;
  EXPECT_LE(cache->entry_count, cache->max_entries + kReaders + 1);
  int listed = 0;
  entry_cache_each(cache, [&](const Entry* e) {
    listed++;
    std::string key = e->dn;
    dn_normalize_upper(key);
    CachedEntry by_dn(cache, entry_cache_find_dn(cache, key));
    CachedEntry by_id(cache, entry_cache_find_id(cache, e->id));
    EXPECT_EQ(by_dn.get(), e) << e->dn;
    EXPECT_EQ(by_id.get(), e) << e->dn;
  });
  EXPECT_EQ(listed, cache->entry_count);
}

// Entries read from the store are cached packed, the copies that modifies install are
// listed, and a small cache keeps turning one form into the other. Readers read whole
// entries in both forms while a modifier replaces three attributes at a time: every
// entry read holds one version throughout (its description, its title values and its
// seeAlso), no older than an answered modify; its filter test, stored text
// and listed copy agree with what it holds.
TEST_F(EntryCacheConcurrency, WholeEntriesInEitherFormBesideModifies) {
  constexpr int kCount = 16;
  ASSERT_EQ(add("o=org", {{"objectclass", {"organization"}}, {"o", {"org"}}}), 0);
  auto version_attrs = [](int v) {
    const std::string n = std::to_string(v);
    return std::vector<Modification>{
        mod(MOD_REPLACE, "description", ValueArray{"v" + n}),
        mod(MOD_REPLACE, "title", ValueArray{"t" + n + "a", "t" + n + "b"}),
        mod(MOD_REPLACE, "seealso", ValueArray{"cn=s" + n + ",o=org"})};
  };
  for (int i = 0; i < kCount; i++) {
    ASSERT_EQ(add(dn_of(i), {{"objectclass", {"person"}},
                             {"cn", {"e" + std::to_string(i)}},
                             {"description", {"v0"}},
                             {"title", {"t0a", "t0b"}},
                             {"seealso", {"cn=s0,o=org"}}}),
              0);
  }
  li_->entry_cache.max_entries = 4;
  std::atomic<int> acked[kCount] = {};
  std::atomic<bool> done{false};
  std::atomic<int> packed_seen{0};

  auto read = [&](int seed) {
    for (int n = seed; !done.load() || n < seed + 200; n++) {
      const int i = n % kCount;
      const int at_least = acked[i].load();
      CachedEntry e(&li_->entry_cache, dn_lookup_entry(&be_, dn_of(i), nullptr));
      ASSERT_TRUE(e) << dn_of(i);
      if (entry_is_packed(*e)) packed_seen.fetch_add(1);
      const int v = version_of(e.get());
      EXPECT_GE(v, at_least) << dn_of(i);
      const std::string n_text = std::to_string(v);
      std::optional<AttrRef> title = entry_find_attr(*e, "title");
      std::optional<AttrRef> see = entry_find_attr(*e, "seeAlso");
      ASSERT_TRUE(title && see) << dn_of(i);
      EXPECT_EQ(title->values.to_array(), (ValueArray{"t" + n_text + "a", "t" + n_text + "b"}));
      EXPECT_EQ(see->values.to_array(), ValueArray{"cn=s" + n_text + ",o=org"});
      std::unique_ptr<Filter> f = str2filter(
          ("(&(description=V" + n_text + ")(seealso=CN=S" + n_text + ",O=ORG))").c_str());
      EXPECT_EQ(test_filter(nullptr, e.get(), f.get()), 0) << dn_of(i);
      const std::string text = entry_to_text(*e, true);
      EXPECT_EQ(entry_to_text(*entry_dup(*e), true), text);
      std::unique_ptr<Entry> back = str2entry(text);
      ASSERT_NE(back, nullptr);
      EXPECT_EQ(version_of(back.get()), v);
    }
  };
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; r++) readers.emplace_back(read, r * 5);
  std::thread modifier([&] {
    TestResponder op;
    op.dn = kRoot;
    for (int round = 1; round <= kRounds; round++) {
      for (int i = 0; i < kCount; i++) {
        std::vector<Modification> mods = version_attrs(round);
        if (ldbm_modify(&be_, op, dn_of(i), mods) == 0) acked[i].store(round);
      }
    }
  });
  modifier.join();
  done.store(true);
  for (std::thread& t : readers) t.join();
  EXPECT_GT(packed_seen.load(), 0);
  for (int i = 0; i < kCount; i++) EXPECT_EQ(acked[i].load(), kRounds) << dn_of(i);
}

}  // namespace
}  // namespace quarvel
