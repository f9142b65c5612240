// Tests of the entry store: entry id allocation, dn2id, id2entry through the cache,
// the nearest existing ancestor of a missing DN, and the children lists.
#include "backend/ldbm/entry_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/ldbm/entry_cache.h"
#include "backend/ldbm/idlist.h"
#include "backend/ldbm/ldbm_test_support.h"
#include "model/attr.h"
#include "model/entry_text.h"

namespace quarvel {
namespace {

// Runs the entry store's functions against real files in a test folder, with no transaction, so
// each write stands on its own. Entries go in and out through add and remove, which make the same
// store calls in the same order as an update. An added entry stays cached, so a test that wants to
// see what the files hold empties the cache first. Each entry that a fetch, lookup or offer
// returns carries a reference that has to be released. Id tests set NEXTID's text directly and
// reset the two counters in li_ to imitate a fresh open.
class EntryStoreTest : public LdbmFolderTest {
 protected:
  // The one suffix bounds the climb of dn_lookup_entry: DNs outside o=org never get a matched
  // ancestor.
  void SetUp() override {
    LdbmFolderTest::SetUp();
    be_.suffixes = {"o=org"};
  }
  // cache() reaches through li_, so the cache is emptied before the base class takes its turn.
  void TearDown() override {
    entry_cache_clear(cache());
    LdbmFolderTest::TearDown();
  }

  EntryCache* cache() { return &li_->entry_cache; }

  // Returns the whole text with its newline, so a test can compare the exact bytes; a missing file
  // reads as an empty string.
  std::string read_nextid() {
    std::ifstream in(folder_ + "/NEXTID");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Truncates what was there. The temporary stream closes at the end of the statement, so the text
  // is in the file before the next call reads it.
  void write_nextid(const std::string& text) { std::ofstream(folder_ + "/NEXTID") << text; }

  // Adds an entry the way an add does (children, dn2id, id2entry) and returns its id.
  EntryId add(const std::string& dn, const Entry* parent = nullptr) {
    Entry* e = new Entry;
    e->dn = dn;
    e->id = nextid_allocate(&be_);
    attr_merge(e, "cn", {"x"});
    EXPECT_EQ(children_add(&be_, nullptr, parent, e), 0);
    EXPECT_EQ(dn2id_store(&be_, nullptr, dn, e->id), 0);
    EXPECT_EQ(id2entry_store(&be_, nullptr, e), 0);  // caches it with one reference
    // Copied before the release, because afterwards no reference of ours keeps the entry alive.
    EntryId id = e->id;
    entry_cache_release(cache(), e);
    return id;
  }

  // Deletes an entry the way a delete does.
  void remove(const std::string& dn) {
    // Any spelling of the DN finds the entry. The reference is held across both deletes, so e->dn
    // and e stay valid until the release. A failed ASSERT leaves only this helper, not the test
    // that called it.
    Entry* e = dn_lookup_entry(&be_, dn, nullptr);
    ASSERT_NE(e, nullptr) << dn;
    EXPECT_EQ(dn2id_remove(&be_, nullptr, e->dn), 0);
    EXPECT_EQ(id2entry_remove(&be_, nullptr, e), 0);
    entry_cache_release(cache(), e);
  }

  // Empties the cache so that the next lookups read the files.
  void forget_cache() { entry_cache_clear(cache()); }
};

// The number NEXTID holds, as an id.
EntryId file_value(const std::string& text) { return static_cast<EntryId>(std::stoul(text)); }

TEST_F(EntryStoreTest, NextIdStartsAtOneAndKeepsItsFileAheadOfEveryIdHandedOut) {
  EXPECT_EQ(nextid_peek(&be_), 1u);
  EXPECT_EQ(nextid_allocate(&be_), 1u);
  // The file runs a block ahead, so most allocations write nothing.
  EXPECT_EQ(read_nextid(), std::to_string(1 + NEXTID_RESERVE) + "\n");
  // With a reserve of 64 the file first holds 65. Handing out 65 and then 129 reaches the file's
  // number and forces a rewrite, to 129 and then 193, so the loop crosses both block borders.
  for (EntryId want = 2; want <= 3 * NEXTID_RESERVE; want++) {
    ASSERT_EQ(nextid_allocate(&be_), want);
    // Strictly greater: a file equal to the id would hand that id out a second time after a
    // restart.
    ASSERT_GT(file_value(read_nextid()), want) << "a crash now must not hand out " << want;
  }
  EXPECT_EQ(nextid_peek(&be_), 3u * NEXTID_RESERVE + 1);
  // Closing writes the exact next id.
  EXPECT_EQ(nextid_close(&be_), 0);
  EXPECT_EQ(read_nextid(), std::to_string(3 * NEXTID_RESERVE + 1) + "\n");
}

TEST_F(EntryStoreTest, NextIdIsReadFromAnExistingFile) {
  struct Case {
    const char* text;
    EntryId first;
  };
  const Case cases[] = {
      {"17\n", 17},
      {"17", 17},
      {"42abc\n", 42},
      {"", 1},
      {"abc\n", 1},
      // Ids start at 1: 0 means "no parent", -1 "not read yet".
      {"0\n", 1},
      {"-1\n", 1},
      {"-5\n", 1},
  };
  for (const Case& c : cases) {
    // -1 in both counters means the file has not been read yet. Without the reset, the next
    // allocation would go on from the previous case's number and ignore the new text.
    li_->next_id = -1;
    li_->next_id_on_disk = -1;
    write_nextid(c.text);
    EXPECT_EQ(nextid_allocate(&be_), c.first) << c.text;
    EXPECT_EQ(nextid_close(&be_), 0);
    // The allocation alone leaves the file a block ahead (81 for a first id of 17); the close
    // brings it back to 18.
    EXPECT_EQ(read_nextid(), std::to_string(c.first + 1) + "\n") << c.text;
  }
}

TEST_F(EntryStoreTest, NextIdFileIsRewrittenInPlaceWithTheDatabaseMode) {
  li_->file_mode = 0640;
  write_nextid("99\n");
  ::chmod((folder_ + "/NEXTID").c_str(), 0600);
  EXPECT_EQ(nextid_allocate(&be_), 99u);
  EXPECT_EQ(read_nextid(), std::to_string(99 + NEXTID_RESERVE) + "\n");
  EXPECT_EQ(nextid_close(&be_), 0);  // a shorter number leaves nothing of the longer one
  EXPECT_EQ(read_nextid(), "100\n");
  // A new file gets the database's mode.
  std::filesystem::remove(folder_ + "/NEXTID");
  // The counters still continue from 99, so they are reset too; only then does the missing file
  // make the ids start at 1.
  li_->next_id = -1;
  li_->next_id_on_disk = -1;
  EXPECT_EQ(nextid_allocate(&be_), 1u);
  struct stat st;
  ASSERT_EQ(::stat((folder_ + "/NEXTID").c_str(), &st), 0);
  // st_mode also carries the file type, so only the permission bits are compared.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(EntryStoreTest, GivingBackOnlyUndoesTheLastAllocation) {
  write_nextid("17\n");
  EntryId a = nextid_allocate(&be_);
  EntryId b = nextid_allocate(&be_);
  ASSERT_EQ(b, 18u);
  // The next id is 19, so only 18 can be undone. Taking 17 back would let 18, still in use, be
  // handed out again.
  nextid_give_back(&be_, a);  // not the last one
  EXPECT_EQ(nextid_peek(&be_), 19u);
  nextid_give_back(&be_, b);
  EXPECT_EQ(nextid_peek(&be_), 18u);
  EXPECT_GT(file_value(read_nextid()), 18u);  // the file only ever stays ahead
  EXPECT_EQ(nextid_allocate(&be_), 18u);
  EXPECT_EQ(nextid_close(&be_), 0);
  EXPECT_EQ(read_nextid(), "19\n");
}

TEST_F(EntryStoreTest, Dn2IdIsKeyedByTheNormalisedUpperCaseDn) {
  EXPECT_EQ(dn2id_store(&be_, nullptr, "cn=Alpha, o=org", 5), 0);
  EXPECT_EQ(dn2id_store(&be_, nullptr, "CN=alpha,O=ORG", 6), 1);
  EXPECT_EQ(dn2id_store(&be_, nullptr, "cn = alpha ,  o=org", 7), 1);
  // No entry was cached here, so the answer comes from the dn2id file. It is still 5: the two
  // refused stores did not overwrite it.
  EXPECT_EQ(dn2id_lookup(&be_, "cn=ALPHA,o=Org"), 5u);
  EXPECT_EQ(dn2id_lookup(&be_, "cn=beta,o=org"), NO_ENTRY_ID);

  std::string dn = "cn=alpha, o=org";
  EXPECT_EQ(dn2id_remove(&be_, nullptr, dn), 0);
  EXPECT_EQ(dn, "cn=alpha, o=org");  // the caller's text is not touched
  EXPECT_EQ(dn2id_lookup(&be_, dn), NO_ENTRY_ID);
  EXPECT_EQ(dn2id_remove(&be_, nullptr, dn), 1);
}

TEST_F(EntryStoreTest, AStoredEntryIsReadBackFromItsFile) {
  EntryId id = add("o=org");
  forget_cache();
  Entry* e = id2entry_fetch(&be_, id);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->id, id);
  EXPECT_EQ(e->dn, "o=org");
  EXPECT_EQ(e->cache_state, CACHE_READY);
  EXPECT_EQ(e->ref_count, 1);
  EXPECT_EQ(entry_to_text(*e, true), "1\ndn: o=org\ncn: x\n");
  // The same pointer shows that no second copy was read. Each fetch adds its own reference, hence
  // the two releases below.
  EXPECT_EQ(id2entry_fetch(&be_, id), e);  // now from the cache
  EXPECT_EQ(e->ref_count, 2);
  entry_cache_release(cache(), e);
  entry_cache_release(cache(), e);
  EXPECT_EQ(id2entry_fetch(&be_, 99), nullptr);
}

TEST_F(EntryStoreTest, StoresOnlyMarkTheFilesForTheUpdatesSync) {
  add("o=org");
  for (const DbCacheSlot& s : li_->db_slots) {
    // A slot without a path has no file behind it, so there is nothing to mark.
    if (!s.path.empty()) {
      EXPECT_TRUE(s.dirty) << s.path;
    }
  }
  EXPECT_EQ(dbcache_sync_dirty(&be_), 0);
  for (const DbCacheSlot& s : li_->db_slots) EXPECT_FALSE(s.dirty) << s.path;
}

TEST_F(EntryStoreTest, ASecondCopyOfACachedEntryIsDiscardedForTheCachedOne) {
  EntryId id = add("o=org");
  Entry* cached = id2entry_fetch(&be_, id);
  ASSERT_NE(cached, nullptr);
  // What a thread that missed the cache at the same moment has read.
  std::unique_ptr<Entry> copy = str2entry("1\ndn: o=org\ncn: x\n");
  ASSERT_NE(copy, nullptr);
  // The offer looks for an entry already cached by id and DN, so the id has to be set before the
  // call.
  copy->id = id;
  Entry* got = id2entry_offer(cache(), std::move(copy));  // frees the copy
  EXPECT_EQ(got, cached);
  // One reference from the fetch and one from the offer, both on the cached entry.
  EXPECT_EQ(cached->ref_count, 2);
  EXPECT_EQ(cache()->entry_count, 1);
  entry_cache_release(cache(), got);
  entry_cache_release(cache(), cached);
}

TEST_F(EntryStoreTest, ACopyOfAnEntryStillBeingAddedIsNotHandedOut) {
  Entry* creating = new Entry;
  creating->id = 3;
  creating->dn = "o=org";
  ASSERT_EQ(entry_cache_add(cache(), creating, CACHE_CREATING), 0);
  std::unique_ptr<Entry> copy = str2entry("3\ndn: o=org\n");
  copy->id = 3;
  // Null means no reference was gained, so only the creator's own is released below.
  EXPECT_EQ(id2entry_offer(cache(), std::move(copy)), nullptr);
  EXPECT_EQ(cache()->entry_count, 1);
  entry_cache_release(cache(), creating);
}

TEST_F(EntryStoreTest, ConcurrentMissesOfOneIdShareOneCachedCopy) {
  EntryId id = add("o=org");
  constexpr int kThreads = 8;
  for (int round = 0; round < 20; round++) {
    forget_cache();
    std::vector<Entry*> got(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
      // The vector has its full size before the first thread starts and each thread writes only
      // its own element, so no lock is needed. t is captured by value because the loop goes on
      // changing it.
      threads.emplace_back([&, t] { got[t] = id2entry_fetch(&be_, id); });
    }
    for (std::thread& t : threads) t.join();
    ASSERT_NE(got[0], nullptr);
    for (Entry* e : got) EXPECT_EQ(e, got[0]);
    // A thread whose copy lost still gets a reference on the winner, so eight fetches give a count
    // of eight.
    EXPECT_EQ(got[0]->ref_count, kThreads);
    EXPECT_EQ(cache()->entry_count, 1);
    for (Entry* e : got) entry_cache_release(cache(), e);
  }
}

TEST_F(EntryStoreTest, AMissingDnReportsItsNearestExistingAncestor) {
  add("o=org");
  // The junk value shows that the call really sets the result.
  std::optional<std::string> matched = "junk";
  EXPECT_EQ(dn_lookup_entry(&be_, "cn=a,ou=b,o=org", &matched), nullptr);
  EXPECT_EQ(matched, "o=org");

  add("ou=b,o=org");
  // The climb now stops one step earlier, at ou=b, instead of going on to o=org.
  EXPECT_EQ(dn_lookup_entry(&be_, "cn=a,ou=b,o=org", &matched), nullptr);
  EXPECT_EQ(matched, "ou=b,o=org");

  Entry* e = dn_lookup_entry(&be_, "OU=B, O=ORG", &matched);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->dn, "ou=b,o=org");
  entry_cache_release(cache(), e);
}

TEST_F(EntryStoreTest, AMissingSuffixOrDnOutsideTheDatabaseHasNoMatchedDn) {
  std::optional<std::string> matched = "junk";
  EXPECT_EQ(dn_lookup_entry(&be_, "o=org", &matched), nullptr);
  EXPECT_EQ(matched, std::nullopt);
  // Set again before each call, since the nullopt left by the previous one would hide a call that
  // does not touch it.
  matched = "junk";
  EXPECT_EQ(dn_lookup_entry(&be_, "cn=a,ou=b,o=org", &matched), nullptr);
  EXPECT_EQ(matched, std::nullopt);
  matched = "junk";
  EXPECT_EQ(dn_lookup_entry(&be_, "cn=a,o=elsewhere", &matched), nullptr);
  EXPECT_EQ(matched, std::nullopt);
}

TEST_F(EntryStoreTest, ADeletedEntryLeavesTheCacheEvenWithAnUnnormalisedDn) {
  add("cn=a, o=org");
  Entry* e = dn_lookup_entry(&be_, "cn=a,o=org", nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->dn, "cn=a, o=org");
  entry_cache_release(cache(), e);
  remove("cn=a,o=org");
  EXPECT_EQ(cache()->entry_count, 0);
  EXPECT_EQ(entry_cache_find_dn(cache(), "cn=a, o=org"), nullptr);
  EXPECT_EQ(dn_lookup_entry(&be_, "cn=a,o=org", nullptr), nullptr);
}

TEST_F(EntryStoreTest, TopLevelEntriesAreListedUnderParentZero) {
  EntryId id = add("o=org");
  DbCacheSlot* slot = dbcache_open(&be_, ID2CHILDREN_FILE, DB_FILE_SUFFIX, DB_OPEN_FLAGS);
  ASSERT_NE(slot, nullptr);
  // The length 3 counts the key's NUL after "=0". The list is a copy of its own, so it outlives
  // the slot's release.
  IdListPtr list = idlist_read_key(&be_, slot, "=0", 3);
  dbcache_release(&be_, slot);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(idlist_first(list.get()), id);
  // Nothing follows the first id, so the list holds exactly one.
  EXPECT_EQ(idlist_next(list.get(), id), NO_ENTRY_ID);
}

TEST_F(EntryStoreTest, AParentWhoseChildrenWereAllDeletedIsALeafAgain) {
  add("o=org");
  Entry* parent = dn_lookup_entry(&be_, "o=org", nullptr);
  ASSERT_NE(parent, nullptr);
  EXPECT_EQ(children_exist(&be_, parent), 0);
  add("cn=one,o=org", parent);
  add("cn=two,o=org", parent);
  EXPECT_EQ(children_exist(&be_, parent), 1);

  // The parent's list keeps the ids 2 and 3 throughout; the answer changes only because the
  // deleted child is in neither the cache nor id2entry.
  remove("cn=one,o=org");
  EXPECT_EQ(children_exist(&be_, parent), 1);
  forget_cache();  // the remaining child is only in its file now
  parent = dn_lookup_entry(&be_, "o=org", nullptr);
  ASSERT_NE(parent, nullptr);
  EXPECT_EQ(children_exist(&be_, parent), 1);
  remove("cn=two,o=org");
  EXPECT_EQ(children_exist(&be_, parent), 0);
  entry_cache_release(cache(), parent);
}

TEST_F(EntryStoreTest, AChildStillBeingAddedCounts) {
  add("o=org");
  Entry* parent = dn_lookup_entry(&be_, "o=org", nullptr);
  ASSERT_NE(parent, nullptr);
  Entry* child = new Entry;
  child->dn = "cn=new,o=org";
  child->id = nextid_allocate(&be_);
  // The cache is the only place that shows this child exists, so it goes in before its id is
  // listed and checked.
  ASSERT_EQ(entry_cache_add(cache(), child, CACHE_CREATING), 0);
  ASSERT_EQ(children_add(&be_, nullptr, parent, child), 0);
  EXPECT_EQ(children_exist(&be_, parent), 1);  // no id2entry record yet
  entry_cache_release(cache(), child);
  entry_cache_release(cache(), parent);
}

}  // namespace
}  // namespace quarvel
