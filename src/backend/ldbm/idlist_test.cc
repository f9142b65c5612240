// Tests of ID lists: block growth, continuation blocks and the all-IDs marker under a
// key, reading keys back, the set operations and iteration.
#include "backend/ldbm/idlist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/ldbm/ldbm_test_support.h"

namespace quarvel {

namespace {

// Capacity equals the number of ids but is at least 1, because capacity 0 would turn an empty list
// into an all-IDs one. The ids must already be strictly increasing: they are copied as given.
IdListPtr list_of(std::vector<EntryId> ids) {
  IdListPtr list = idlist_new(static_cast<std::uint32_t>(std::max<size_t>(1, ids.size())));
  std::copy(ids.begin(), ids.end(), list->ids.begin());
  list->count = static_cast<std::uint32_t>(ids.size());
  return list;
}

// Leaving capacity at 0 is what makes this an all-IDs list. The next id comes from the caller, not
// from a database, so all_of(4) has the members 1, 2 and 3 whatever the fixture's next id is.
IdListPtr all_of(std::uint32_t next_id) {
  auto list = std::make_unique<IdList>();
  list->count = next_id;
  return list;
}

// Collects ids through idlist_first and idlist_next, so explicit and all-IDs lists compare the
// same way and a null list gives an empty vector.
std::vector<EntryId> members(const IdList* list) {
  std::vector<EntryId> out;
  for (EntryId id = idlist_first(list); id != NO_ENTRY_ID; id = idlist_next(list, id)) {
    out.push_back(id);
  }
  return out;
}

// An empty vector when from is above to. `to` must be below the largest EntryId, or the loop
// condition would never turn false.
std::vector<EntryId> range(EntryId from, EntryId to) {  // from .. to inclusive
  std::vector<EntryId> out;
  for (EntryId id = from; id <= to; id++) out.push_back(id);
  return out;
}

TEST(IdListAddId, CapacityDoublesUpToTheCap) {
  IdListPtr list = idlist_new(1);
  std::vector<std::uint32_t> capacities;
  for (EntryId id = 1; id <= 1022; id++) {
    // The first id goes into an empty list and so becomes its new first id (1); each later one is
    // appended (0).
    ASSERT_EQ(idlist_add_id(*list, id, 1022), id == 1 ? 1 : 0);
    if (capacities.empty() || capacities.back() != list->capacity) {
      capacities.push_back(list->capacity);
    }
  }
  // The last step is cut short: doubling 512 would give 1024, which is above the cap of 1022.
  EXPECT_EQ(capacities, (std::vector<std::uint32_t>{1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1022}));
  // On a full block an absent id is refused with 3, while one already present still gives 2, so a
  // caller doesn't split a block for an id it holds.
  EXPECT_EQ(idlist_add_id(*list, 2000, 1022), 3);
  EXPECT_EQ(idlist_add_id(*list, 500, 1022), 2);
  EXPECT_EQ(list->count, 1022u);
}

TEST(IdListAddId, KeepsOrderAndZeroesUnusedSlots) {
  IdListPtr list = list_of({5, 9});
  // list_of leaves no spare slot, so two are added by hand. Capacity and the ids vector must
  // change together, since ids holds exactly `capacity` slots.
  list->capacity = 4;
  list->ids.resize(4, 0);
  // 7 lands between 5 and 9, and 2 then moves all three up a slot, filling the list. Adding 11
  // must grow it from 4 to 8 slots, still under the cap of 10, with the new tail zeroed.
  EXPECT_EQ(idlist_add_id(*list, 7, 10), 0);
  EXPECT_EQ(idlist_add_id(*list, 2, 10), 1);
  EXPECT_EQ(list->ids, (std::vector<EntryId>{2, 5, 7, 9}));
  EXPECT_EQ(idlist_add_id(*list, 11, 10), 0);
  EXPECT_EQ(list->capacity, 8u);
  EXPECT_EQ(list->ids, (std::vector<EntryId>{2, 5, 7, 9, 11, 0, 0, 0}));
  IdListPtr all = all_of(10);
  // An all-IDs list has no slots to insert into; the id counts as already there.
  EXPECT_EQ(idlist_add_id(*all, 3, 10), 2);
}

TEST(IdListSplit, AroundTheNewId) {
  IdListPtr block = list_of({10, 20, 30, 40});
  // 25 falls between 20 and 30, so it opens the upper block, and 25 becomes the id that block is
  // stored under.
  auto [low, high] = idlist_split_block(*block, 25);
  EXPECT_EQ(low->ids, (std::vector<EntryId>{10, 20}));
  EXPECT_EQ(high->ids, (std::vector<EntryId>{25, 30, 40}));
  EXPECT_EQ(low->count, low->capacity);
  EXPECT_EQ(high->count, high->capacity);
  // With no id below 5 the lower block would be empty, so 5 stands alone and the old block stays
  // whole, keeping its first id.
  auto [alone, rest] = idlist_split_block(*block, 5);
  EXPECT_EQ(alone->ids, (std::vector<EntryId>{5}));
  EXPECT_EQ(rest->ids, (std::vector<EntryId>{10, 20, 30, 40}));
}

// Opens a "cn" index file in the folder that LdbmFolderTest sets up, and gives access to one key
// both through the list functions and as raw stored records. The next id of 5000 is above the ids
// most tests add and is what an all-IDs list would report.
class IdListKeyTest : public LdbmFolderTest {
 protected:
  void SetUp() override {
    LdbmFolderTest::SetUp();
    li_->next_id = 5000;
    slot_ = dbcache_open(&be_, "cn", DB_FILE_SUFFIX, DB_OPEN_FLAGS);
    ASSERT_NE(slot_, nullptr);
  }
  void TearDown() override {
    // The slot goes back while the base fixture's backend still exists.
    dbcache_release(&be_, slot_);
    LdbmFolderTest::TearDown();
  }

  // No transaction is passed, so each addition runs under the slot's lock. sizeof key_ is 7, which
  // counts the terminating NUL as the key length must.
  int add(EntryId id) { return idlist_add_to_key(&be_, slot_, nullptr, key_, sizeof key_, id); }
  // A failed ASSERT leaves this helper but not the test that called it; the message names the id
  // that failed.
  void add_all(const std::vector<EntryId>& ids) {
    for (EntryId id : ids) ASSERT_EQ(add(id), 0) << id;
  }
  IdListPtr read() { return idlist_read_key(&be_, slot_, key_, sizeof key_); }

  // The raw value under a key (the main key when `first` is empty, else the
  // continuation block starting at `first`).
  std::string raw(std::optional<EntryId> first = std::nullopt) {
    // The NUL is appended as a char because it is part of the stored key; appending the string
    // literal "\0" would add nothing.
    std::string k = first ? "\\" + std::string(key_) + std::to_string(*first) + '\0'
                          : std::string(key_, sizeof key_);
    return dbcache_fetch(slot_, k.data(), static_cast<std::uint32_t>(k.size())).bytes;
  }
  // Decodes a single record without gathering continuation blocks, so a header shows up as a list
  // with count 0. Null when there is no such record.
  IdListPtr stored(std::optional<EntryId> first = std::nullopt) {
    std::string bytes = raw(first);
    return idlist_decode(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  }
  // The key must exist and hold a header. The result keeps the closing NO_ENTRY_ID, so tests
  // compare the whole slot array.
  std::vector<EntryId> header_firsts() {
    IdListPtr h = stored();
    EXPECT_EQ(h->count, 0u);
    return h->ids;
  }
  // Cuts off the unused zero slots after `count`; a missing block gives an empty vector.
  std::vector<EntryId> block_ids(EntryId first) {
    IdListPtr b = stored(first);
    if (!b) return {};
    return std::vector<EntryId>(b->ids.begin(), b->ids.begin() + b->count);
  }
  // True when an addition wrote nothing.
  bool add_writes_nothing(EntryId id) {
    // Syncing first clears the mark left by earlier writes, so a dirty slot afterwards can come
    // only from this addition.
    dbcache_sync_dirty(&be_);
    return add(id) == 0 && !slot_->dirty;
  }

  const char key_[7] = "=SMITH";
  DbCacheSlot* slot_ = nullptr;
};

TEST_F(IdListKeyTest, FirstIdMakesABlockOfOne) {
  EXPECT_EQ(read(), nullptr);
  ASSERT_EQ(add(7), 0);
  // Capacity 1, count 1 and id 7 as three words, lowest byte first. The length 12 is given because
  // the literal contains NULs.
  EXPECT_EQ(raw(), std::string("\x01\0\0\0\x01\0\0\0\x07\0\0\0", 12));
}

TEST_F(IdListKeyTest, OneDirectBlockHolds1022Ids) {
  add_all(range(1, 1022));
  // 4096 bytes are two words of 4 bytes plus 1022 ids of 4 bytes: 8 + 4088.
  EXPECT_EQ(raw().size(), 4096u);
  IdListPtr list = read();
  EXPECT_EQ(list->capacity, 1022u);
  EXPECT_EQ(members(list.get()), range(1, 1022));
  EXPECT_TRUE(add_writes_nothing(1));
  EXPECT_TRUE(add_writes_nothing(1022));
}

TEST_F(IdListKeyTest, The1023rdIdSplitsIntoContinuationBlocks) {
  add_all(range(1, 1023));
  IdListPtr header = stored();
  // Two blocks plus the closing NO_ENTRY_ID. Id 1023 lies above the full block and no block
  // follows, so it starts one of its own, with capacity 1.
  EXPECT_EQ(header->capacity, 3u);
  EXPECT_EQ(header->ids, (std::vector<EntryId>{1, 1023, NO_ENTRY_ID}));
  EXPECT_EQ(block_ids(1), range(1, 1022));
  EXPECT_EQ(stored(1)->capacity, 1022u);
  EXPECT_EQ(block_ids(1023), (std::vector<EntryId>{1023}));
  EXPECT_EQ(stored(1023)->capacity, 1u);
  // The continuation key is a backslash, the key text and the first id.
  std::string k("\\=SMITH1023", 12);
  // The length 12 is 11 visible characters plus the literal's own terminating NUL, which belongs
  // to the key.
  EXPECT_FALSE(dbcache_fetch(slot_, k.data(), 12).empty());

  ASSERT_EQ(add(1024), 0);
  EXPECT_EQ(stored(1023)->capacity, 2u);
  EXPECT_EQ(members(read().get()), range(1, 1024));
  // Already present, in either block and as a block's first id: nothing is written.
  for (EntryId id : {1u, 500u, 1023u, 1024u}) EXPECT_TRUE(add_writes_nothing(id)) << id;
}

TEST_F(IdListKeyTest, IdBelowAFullFirstBlockGetsABlockInFront) {
  add_all(range(10, 1031));  // one full block
  add_all({2000});           // header [10, 2000]
  ASSERT_EQ(header_firsts(), (std::vector<EntryId>{10, 2000, NO_ENTRY_ID}));
  // 5 belongs in front of block 10, which is full, so it gets a block alone and block 10 keeps its
  // key and contents.
  ASSERT_EQ(add(5), 0);
  EXPECT_EQ(header_firsts(), (std::vector<EntryId>{5, 10, 2000, NO_ENTRY_ID}));
  EXPECT_EQ(block_ids(5), (std::vector<EntryId>{5}));
  EXPECT_EQ(block_ids(10), range(10, 1031));
  // Below every block with room: the front block gets a new first id and key.
  ASSERT_EQ(add(3), 0);
  EXPECT_EQ(header_firsts(), (std::vector<EntryId>{3, 10, 2000, NO_ENTRY_ID}));
  EXPECT_EQ(block_ids(3), (std::vector<EntryId>{3, 5}));
  // A block is stored under its first id, so when 3 becomes the first, the record under 5 must go
  // or it would stay behind unreferenced.
  EXPECT_TRUE(raw(5).empty());
}

TEST_F(IdListKeyTest, IdAfterAFullBlockStartsTheNextBlock) {
  std::vector<EntryId> evens;
  // 1022 even ids, exactly one full block with gaps, so an odd id can later fall inside its range.
  for (EntryId id = 2; id <= 2044; id += 2) evens.push_back(id);
  add_all(evens);
  add_all({3000});
  // The following block still has room, so 2045 becomes its first id instead of opening a third
  // block, and that block moves from key 3000 to key 2045.
  ASSERT_EQ(add(2045), 0);  // above block 0, which is full
  EXPECT_EQ(header_firsts(), (std::vector<EntryId>{2, 2045, NO_ENTRY_ID}));
  EXPECT_EQ(block_ids(2045), (std::vector<EntryId>{2045, 3000}));
  EXPECT_TRUE(raw(3000).empty());
  // An id inside the full block's range splits it instead, keeping the blocks in order.
  ASSERT_EQ(add(1001), 0);
  EXPECT_EQ(header_firsts(), (std::vector<EntryId>{2, 1001, 2045, NO_ENTRY_ID}));
  // The ids 2 to 1000 stay below the split, 500 of them; the upper block gets 1001 and the other
  // 522.
  EXPECT_EQ(block_ids(2).size(), 500u);
  EXPECT_EQ(block_ids(1001).front(), 1001u);
  EXPECT_EQ(block_ids(1001).back(), 2044u);
  EXPECT_EQ(block_ids(2045), (std::vector<EntryId>{2045, 3000}));
  std::vector<EntryId> expected = evens;
  expected.insert(expected.end(), {1001, 2045, 3000});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(members(read().get()), expected);
}

TEST_F(IdListKeyTest, FullLastBlockSplitsInTheMiddle) {
  add_all(range(1, 1022));
  std::vector<EntryId> evens;
  for (EntryId id = 2000; id < 2000 + 2 * 1022; id += 2) evens.push_back(id);
  add_all(evens);  // header [1, 2000], second block full
  // Only 2000 lies below 2001, so the full block splits into {2000} and a block of 2001 plus the
  // remaining 1021 ids, which is full again.
  ASSERT_EQ(add(2001), 0);
  EXPECT_EQ(header_firsts(), (std::vector<EntryId>{1, 2000, 2001, NO_ENTRY_ID}));
  EXPECT_EQ(block_ids(2000), (std::vector<EntryId>{2000}));
  EXPECT_EQ(block_ids(2001).size(), 1022u);
  EXPECT_EQ(read()->count, 1022u + 1022u + 1u);
}

TEST_F(IdListKeyTest, FifthBlockTurnsTheKeyIntoAllIds) {
  li_->next_id = 4090;
  // 4088 ids are four full blocks of 1022, the most the key can hold, so 4089 would need a fifth.
  add_all(range(1, 4088));
  ASSERT_EQ(header_firsts(), (std::vector<EntryId>{1, 1023, 2045, 3067, NO_ENTRY_ID}));
  EXPECT_EQ(read()->count, 4088u);
  ASSERT_EQ(add(4089), 0);
  // The marker is two words with no slots: capacity 0 and 4090, which is 0x0ffa. The four
  // continuation records must be gone as well.
  EXPECT_EQ(raw(), std::string("\0\0\0\0\xfa\x0f\0\0", 8));  // count 4090
  for (EntryId first : {1u, 1023u, 2045u, 3067u}) EXPECT_TRUE(raw(first).empty());
  // Reading the marker gives the current next id, not the stored one.
  li_->next_id = 6000;
  IdListPtr list = read();
  EXPECT_TRUE(list->is_all_ids());
  EXPECT_EQ(list->count, 6000u);
  EXPECT_TRUE(add_writes_nothing(5000));
}

// The records a bulk load writes for a key are those that adding its ids one by one
// leaves: every record of the file, for counts around each capacity step, split and
// the all-IDs limit, with ids that are not consecutive.
TEST_F(IdListKeyTest, LayoutOfAddedIdsIsWhatTheAddsLeave) {
  for (std::size_t n : {1u, 2u, 3u, 5u, 512u, 513u, 1021u, 1022u, 1023u, 1024u, 2044u, 2045u, 2046u,
                        4087u, 4088u, 4089u, 4500u}) {
    SCOPED_TRACE(n);
    std::vector<EntryId> ids;
    // Ids 7, 10, 13 and so on: ascending, as idlist_layout_of_added requires, but with gaps.
    for (std::size_t i = 0; i < n; i++) ids.push_back(static_cast<EntryId>(3 * i + 7));
    // One above the last id. The same number is passed to the layout as all_ids_count, so the
    // markers match for 4089 and 4500 ids.
    li_->next_id = static_cast<std::int32_t>(ids.back() + 1);
    add_all(ids);
    std::map<std::string, std::string> added;
    // Copies every record of the file, not just this key's value, so a leftover continuation block
    // would show up as a difference.
    dbfile_walk(slot_->db, false, [&](std::string_view k, std::string_view v) {
      added.emplace(std::string(k), std::string(v));
      return true;
    });
    std::map<std::string, std::string> laid_out;
    std::string value;
    std::vector<IdListRecord> blocks;
    idlist_layout_of_added(key_, sizeof key_, ids.data(), ids.size(), DB_SLOT_MAX_IDS,
                           DB_SLOT_MAX_BLOCKS, static_cast<std::uint32_t>(li_->next_id), &value,
                           &blocks);
    laid_out.emplace(std::string(key_, sizeof key_), value);
    for (const IdListRecord& b : blocks) laid_out.emplace(b.key, b.value);
    EXPECT_EQ(laid_out, added);
    // Empties the file for the next count, working from the copied keys after the walk has ended.
    for (const auto& [k, v] : added) {
      ASSERT_EQ(dbcache_delete(slot_, nullptr, k.data(), static_cast<std::uint32_t>(k.size())), 0);
    }
  }
}

TEST_F(IdListKeyTest, MissingContinuationBlocks) {
  add_all(range(1, 1024));
  std::string k = "\\=SMITH1023";
  k += '\0';
  ASSERT_EQ(dbcache_delete(slot_, nullptr, k.data(), static_cast<std::uint32_t>(k.size())), 0);
  // Ids 1023 and 1024 went with their block; the rest of the key still reads.
  EXPECT_EQ(members(read().get()), range(1, 1022));
  // Adding into the missing block fails and writes nothing.
  dbcache_sync_dirty(&be_);
  // The header still lists 1023 as a first id, so 1030 belongs to the block that can't be read.
  EXPECT_EQ(add(1030), -1);
  EXPECT_FALSE(slot_->dirty);
  // With every block gone the key reads as an empty list, not as all-IDs.
  k = "\\=SMITH1";
  k += '\0';
  ASSERT_EQ(dbcache_delete(slot_, nullptr, k.data(), static_cast<std::uint32_t>(k.size())), 0);
  IdListPtr list = read();
  // The header record still exists, so the result is an empty list and not the null of a missing
  // key. Its capacity must not be 0, or it would match every entry.
  ASSERT_NE(list, nullptr);
  EXPECT_FALSE(list->is_all_ids());
  EXPECT_EQ(list->count, 0u);
}

TEST_F(IdListKeyTest, ConcurrentAddsToOneKeyLoseNothing) {
  constexpr int kThreads = 6;
  constexpr EntryId kPerThread = 300;  // 1800 ids: crosses the first split
  // Interleaved ids split blocks anywhere, so the blocks may end up far from full and
  // the key could reach the all-IDs marker, which loses nothing but hides a lost id.
  // With room for any number of blocks the list must come out exact.
  slot_->max_blocks = 1000;
  std::vector<std::thread> threads;
  // Each thread writes only its own element, and the results are read after the joins, so no lock
  // is needed.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      DbCacheSlot* s = dbcache_open(&be_, "cn", DB_FILE_SUFFIX, DB_OPEN_FLAGS);
      for (EntryId k = 0; k < kPerThread; k++) {
        // Thread t adds 1 + t, 7 + t, 13 + t and so on; together the six threads add each id from
        // 1 to 1800 exactly once.
        if (idlist_add_to_key(&be_, s, nullptr, key_, sizeof key_, 1 + t + k * kThreads) != 0) {
          failures[t]++;
        }
      }
      dbcache_release(&be_, s);
    });
  }
  for (std::thread& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
  EXPECT_EQ(members(read().get()), range(1, kThreads * kPerThread));
}

// Set operations. A list is written as null, all(next id) or explicit ids.
struct Operand {
  enum Kind { kNull, kAll, kIds } kind;
  std::vector<EntryId> ids;
  std::uint32_t next_id = 0;
};
Operand none() { return {Operand::kNull, {}, 0}; }
Operand all(std::uint32_t next_id) { return {Operand::kAll, {}, next_id}; }
Operand ids(std::vector<EntryId> v) { return {Operand::kIds, std::move(v), 0}; }

IdListPtr make(const Operand& o) {
  switch (o.kind) {
    case Operand::kNull:
      return nullptr;
    case Operand::kAll:
      return all_of(o.next_id);
    default:
      return list_of(o.ids);
  }
}

// Checks the kind of list as well as its members, but not the capacity of an explicit list, which
// the operations may choose. `label` names the failing table case.
void expect_list(const IdList* got, const Operand& want, const std::string& label) {
  switch (want.kind) {
    case Operand::kNull:
      EXPECT_EQ(got, nullptr) << label;
      return;
    case Operand::kAll:
      ASSERT_NE(got, nullptr) << label;
      EXPECT_TRUE(got->is_all_ids()) << label;
      EXPECT_EQ(got->count, want.next_id) << label;
      return;
    default:
      ASSERT_NE(got, nullptr) << label;
      EXPECT_FALSE(got->is_all_ids()) << label;
      EXPECT_EQ(members(got), want.ids) << label;
      // Unused slots stay zero.
      for (std::uint32_t i = got->count; i < got->capacity; i++) {
        EXPECT_EQ(got->ids[i], 0u) << label;
      }
  }
}

struct SetCase {
  const char* op;
  Operand a, b, want;
};

using IdListSetTest = LdbmFolderTest;

TEST_F(IdListSetTest, AndOrMinusTable) {
  li_->next_id = 50;  // the all-IDs list of this database
  // Results that are easy to get wrong: "and" without common ids gives null, but "minus" with
  // nothing left gives an empty list. "or" with an all-IDs operand takes its count from the
  // database (50), not from the operand. Subtracting from all(10) ignores ids outside 1 to 9, such
  // as 0 and 70.
  const SetCase cases[] = {
      {"and", none(), ids({1}), none()},
      {"and", ids({1}), none(), none()},
      {"and", ids({1, 3}), ids({2, 4}), none()},
      {"and", ids({1, 3, 5, 7}), ids({3, 4, 5}), ids({3, 5})},
      {"and", all(10), ids({2, 5}), ids({2, 5})},
      {"and", ids({2, 5}), all(10), ids({2, 5})},
      {"and", all(10), all(20), all(20)},
      {"or", none(), none(), none()},
      {"or", none(), ids({4}), ids({4})},
      {"or", ids({4}), none(), ids({4})},
      {"or", ids({1, 3, 5}), ids({2, 3, 6}), ids({1, 2, 3, 5, 6})},
      {"or", ids({1}), all(10), all(50)},
      {"or", all(10), ids({1}), all(50)},
      {"or", ids({}), ids({}), ids({})},
      {"minus", none(), ids({1}), none()},
      {"minus", ids({1, 2}), none(), ids({1, 2})},
      {"minus", ids({1, 2}), all(10), ids({1, 2})},
      {"minus", ids({1, 2, 3, 4}), ids({2, 4, 9}), ids({1, 3})},
      {"minus", ids({1, 2}), ids({1, 2}), ids({})},
      {"minus", ids({5, 6}), ids({1, 2}), ids({5, 6})},
      {"minus", all(10), ids({2, 5}), ids({1, 3, 4, 6, 7, 8, 9})},
      {"minus", all(10), ids({0, 2, 5, 70}), ids({1, 3, 4, 6, 7, 8, 9})},
      {"minus", all(1), ids({2}), ids({})},
      {"minus", all(4001), ids({5}), ids([] {
         // all(4001) has 4000 members; dropping id 5, at index 4, leaves 3999, one short of
         // IDLIST_MINUS_MAX_IDS, so the result stays explicit.
         auto r = range(1, 4000);
         r.erase(r.begin() + 4);
         return r;
       }())},
      {"minus", all(4002), ids({5}), all(50)},  // 4000 ids: too many
  };
  for (const SetCase& c : cases) {
    IdListPtr a = make(c.a);
    IdListPtr b = make(c.b);
    IdListPtr a_before = idlist_dup(a.get());
    std::string op = c.op;
    IdListPtr got = op == "and"  ? idlist_and(&be_, a.get(), b.get())
                    : op == "or" ? idlist_or(&be_, a.get(), b.get())
                                 : idlist_minus(&be_, a.get(), b.get());
    // `c` refers to an element of `cases`, so the pointer difference is its index in the table.
    std::string label = op + " case " + std::to_string(&c - cases);
    expect_list(got.get(), c.want, label);
    if (a) {
      EXPECT_EQ(a->ids, a_before->ids) << label;  // inputs unchanged
    }
  }
}

TEST(IdListIterate, AllIdsAndExplicitLists) {
  EXPECT_EQ(members(all_of(1).get()), std::vector<EntryId>{});
  // Count 0 and count 1 both mean no members; the upper bound count - 1 must not wrap around for
  // 0.
  EXPECT_EQ(members(all_of(0).get()), std::vector<EntryId>{});
  EXPECT_EQ(members(all_of(4).get()), (std::vector<EntryId>{1, 2, 3}));
  EXPECT_EQ(members(list_of({2, 5, 9}).get()), (std::vector<EntryId>{2, 5, 9}));
  EXPECT_EQ(members(list_of({}).get()), std::vector<EntryId>{});
  EXPECT_EQ(idlist_first(nullptr), NO_ENTRY_ID);
  // The next id after one that is not a member is the next larger member.
  IdListPtr list = list_of({2, 5, 9});
  EXPECT_EQ(idlist_next(list.get(), 3), 5u);
  EXPECT_EQ(idlist_next(list.get(), 9), NO_ENTRY_ID);
  // Passing the end value back in stays at the end and doesn't start over.
  EXPECT_EQ(idlist_next(all_of(4).get(), NO_ENTRY_ID), NO_ENTRY_ID);
}

TEST(IdListFormat, EncodeDecodeAndMalformedValues) {
  IdListPtr list = list_of({3, 4});
  list->capacity = 4;
  list->ids.resize(4, 0);
  std::string bytes = idlist_encode(*list);
  EXPECT_EQ(bytes, std::string("\x04\0\0\0\x02\0\0\0\x03\0\0\0\x04\0\0\0\0\0\0\0\0\0\0\0", 24));
  IdListPtr back = idlist_decode(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->capacity, 4u);
  EXPECT_EQ(back->ids, list->ids);
  // Capacity 4 needs 8 + 16 = 24 bytes, so 20 are refused; 6 bytes don't even hold the two leading
  // words.
  EXPECT_EQ(idlist_decode(bytes.data(), 20), nullptr);  // capacity disagrees with size
  EXPECT_EQ(idlist_decode(bytes.data(), 6), nullptr);
  std::string over("\x01\0\0\0\x02\0\0\0\x03\0\0\0", 12);  // count above capacity
  EXPECT_EQ(idlist_decode(over.data(), 12), nullptr);
}

}  // namespace
}  // namespace quarvel
