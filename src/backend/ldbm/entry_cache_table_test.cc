// The shard table of the entry cache: look-ups, growth and removals that close their
// gaps, checked against a plain map on keys chosen to collide.
#include "backend/ldbm/entry_cache_table.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <vector>

#include "model/entry.h"

namespace quarvel {
namespace {

// Hashes made to collide: only a few distinct homes and tags.
uint32_t crowded_hash(const Entry* e) { return (e->id % 7) * 0x01000193u; }
uint32_t spread_hash(const Entry* e) { return e->id * 0x9E3779B9u; }

void check(const EntryCacheTable& t, const std::map<EntryId, Entry*>& want,
           uint32_t (*hash)(const Entry*), EntryId max_id) {
  ASSERT_EQ(t.size(), want.size());
  for (EntryId id = 0; id <= max_id; ++id) {
    Entry probe;
    probe.id = id;
    Entry* found = t.find(hash(&probe), [id](const Entry* e) { return e->id == id; });
    auto it = want.find(id);
    EXPECT_EQ(found, it == want.end() ? nullptr : it->second) << id;
  }
}

TEST(EntryCacheTable, FindsWhatWasInsertedAndNothingElseThroughGrowthAndRemovals) {
  for (auto hash : {crowded_hash, spread_hash}) {
    constexpr EntryId kIds = 600;
    std::vector<std::unique_ptr<Entry>> entries;
    for (EntryId id = 0; id < kIds; ++id) {
      entries.push_back(std::make_unique<Entry>());
      entries.back()->id = id;
    }
    EntryCacheTable t(hash);
    std::map<EntryId, Entry*> want;
    std::mt19937 rng(7);
    for (int step = 0; step < 5000; ++step) {
      Entry* e = entries[rng() % kIds].get();
      if (want.count(e->id) != 0) {
        EXPECT_TRUE(t.erase(e, hash(e)));
        want.erase(e->id);
      } else {
        t.insert(e, hash(e));
        want[e->id] = e;
      }
      if (step % 500 == 0) check(t, want, hash, kIds);
    }
    check(t, want, hash, kIds);
    // Removing what is not there changes nothing.
    Entry stranger;
    stranger.id = 3;
    EXPECT_FALSE(t.erase(&stranger, hash(&stranger)));
    check(t, want, hash, kIds);
    for (auto& [id, e] : want) EXPECT_TRUE(t.erase(e, hash(e)));
    EXPECT_EQ(t.size(), 0u);
    check(t, {}, hash, kIds);
  }
}

TEST(EntryCacheTable, ClearForgetsEveryEntry) {
  EntryCacheTable t(spread_hash);
  Entry a;
  a.id = 1;
  t.insert(&a, spread_hash(&a));
  t.clear();
  EXPECT_EQ(t.size(), 0u);
  EXPECT_EQ(t.find(spread_hash(&a), [](const Entry*) { return true; }), nullptr);
  t.insert(&a, spread_hash(&a));
  EXPECT_EQ(t.find(spread_hash(&a), [](const Entry*) { return true; }), &a);
}

}  // namespace
}  // namespace quarvel
