// Tests of the ldbm modify operation: result codes, that a failed modify changes
// neither the cache nor the files, that readers keep the entry they hold, and that
// concurrent modifies of one entry lose nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backend/ldbm/index.h"
#include "backend/ldbm/index_spec.h"
#include "backend/ldbm/ldbm_txn.h"
#include "backend/ldbm/ldbm_update_test_support.h"

namespace quarvel {
namespace {

// Sends modifies to the seeded entry cn=a,o=org and checks the answer together with both forms of
// the entry, cached and stored. SetUp seeds the tree before it looks up id_, which the tests use
// to reach the stored record. The method current fails the test when the two forms differ and
// returns the cached text for comparison. After a refused, failed or abandoned modify that text
// must still equal kSeeded.
class LdbmModify : public LdbmUpdateTest {
 protected:
  void SetUp() override {
    LdbmUpdateTest::SetUp();
    seed();
    id_ = id_of("cn=a,o=org");
  }
  // The entry as cached and as stored, which must agree.
  std::string current() {
    std::string cached = cached_text("cn=a,o=org");
    EXPECT_EQ(reloaded_text(id_), cached) << "cache and id2entry disagree";
    return cached;
  }
  static constexpr const char* kSeeded = "dn: cn=a,o=org\nobjectclass: person\ncn: a\nsn: smith\n";
  EntryId id_ = 0;
};

TEST_F(LdbmModify, AppliesTheItemsInOrderAndStoresTheResult) {
  // The space in the DN makes no difference to the lookup. cn goes from a to a and b, then to b
  // alone, because the deleted value A matches a without regard to case.
  EXPECT_EQ(modify("cn=a, o=org", {mod(MOD_ADD, "cn", ValueArray{"b"}),
                                   mod(MOD_REPLACE, "mail", ValueArray{"a@org"}),
                                   mod(MOD_DELETE, "sn"), mod(MOD_DELETE, "cn", ValueArray{"A"})}),
            0);
  EXPECT_EQ(current(), "dn: cn=a,o=org\nobjectclass: person\ncn: b\nmail: a@org\n");
  EXPECT_TRUE(all_synced()) << "an answered modify left unsynced writes";
}

TEST_F(LdbmModify, TheNewVersionIsCachedPackedLikeARecordReadFromTheFile) {
  ASSERT_EQ(modify("cn=a, o=org", {mod(MOD_REPLACE, "mail", ValueArray{"a@org"})}), 0);
  CachedEntry e(&li_->entry_cache, dn_lookup_entry(&be_, "cn=a,o=org", nullptr));
  ASSERT_TRUE(e);
  EXPECT_TRUE(entry_is_packed(*e));
  EXPECT_EQ(current(), "dn: cn=a,o=org\nobjectclass: person\ncn: a\nsn: smith\nmail: a@org\n");
}

TEST_F(LdbmModify, FailuresSendTheirCodeAndChangeNothing) {
  objectclass_line("objectclass person requires objectclass, sn, cn allows mail");
  struct Case {
    const char* name;
    std::vector<Modification> mods;
    int code;
    bool schema = false;
    const char* requester = kRoot;
  };
  // In the second case the mail item succeeds before sn refuses SMITH as equal to smith, so a mail
  // value in the entry afterwards would show a half-applied modify. The 65 cases need the schema
  // check on: sn is required, and seealso is neither required nor allowed.
  Case cases[] = {
      {"add present value first", {mod(MOD_ADD, "cn", ValueArray{"A"})}, 20},
      {"add present value after a change",
       {mod(MOD_ADD, "mail", ValueArray{"m"}), mod(MOD_ADD, "sn", ValueArray{"SMITH"})},
       20},
      {"delete missing value", {mod(MOD_DELETE, "cn", ValueArray{"zz"})}, 16},
      {"delete value of absent attribute", {mod(MOD_DELETE, "mail", ValueArray{"m"})}, 16},
      {"delete absent attribute", {mod(MOD_DELETE, "mail")}, 16},
      {"required attribute removed", {mod(MOD_DELETE, "sn")}, 65, true},
      {"attribute not allowed", {mod(MOD_ADD, "seealso", ValueArray{"x"})}, 65, true},
      {"no write access", {mod(MOD_ADD, "mail", ValueArray{"m"})}, 50, false, "cn=a,o=org"},
  };
  for (Case& c : cases) {
    schema_check = c.schema ? 1 : 0;
    op_.dn = c.requester;
    const std::string stored_before = stored_text(id_);
    ldbm_modify(&be_, op_, "cn=a,o=org", c.mods);
    std::vector<SentResult> r = results();
    clear_sent();
    ASSERT_EQ(r.size(), 1u) << c.name;
    EXPECT_EQ(r[0].code, c.code) << c.name;
    EXPECT_EQ(r[0].matched, std::nullopt) << c.name;
    EXPECT_EQ(current(), kSeeded) << c.name;
    EXPECT_EQ(stored_text(id_), stored_before) << c.name;
  }
}

TEST_F(LdbmModify, OnlyTheServersOwnLastModificationItemsSkipTheAccessCheck) {
  // The first rule gives only read access to the two attributes, the second gives write access to
  // the rest. An item on modifiersname without the server_added mark therefore refuses the whole
  // modify with 50, the permitted mail item included.
  access_line("access to attrs=modifiersname,modifytimestamp by * read");
  access_line("access to * by * write");
  op_.dn = "cn=a,o=org";
  Modification name = mod(MOD_REPLACE, "modifiersname", ValueArray{"cn=forged"});
  EXPECT_EQ(modify("cn=a,o=org", {mod(MOD_ADD, "mail", ValueArray{"m"}), name}), 50);
  EXPECT_EQ(current(), kSeeded);
  name.server_added = true;
  name.values = ValueArray{"cn=a,o=org"};
  EXPECT_EQ(modify("cn=a,o=org", {name, mod(MOD_ADD, "mail", ValueArray{"m"})}), 0);
  EXPECT_NE(current().find("modifiersname: cn=a,o=org\n"), std::string::npos);
}

TEST_F(LdbmModify, AMissingEntryGives32WithTheMatchedAncestor) {
  std::vector<Modification> mods{mod(MOD_DELETE, "cn")};
  ldbm_modify(&be_, op_, "cn=zz,ou=x,o=org", mods);
  std::vector<SentResult> r = results();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].code, 32);
  EXPECT_EQ(r[0].matched, "o=org");
  EXPECT_EQ(r[0].text, std::nullopt);
}

// A new version written inside a transaction that is then undone, as modify and rename
// write it (a private copy stored over the entry's record), never reaches the cache:
// while the body is inside, a reader on another thread gets the old version from the
// cache, and after a run refused for a deadlock and a run whose write fails, cache and
// record both hold the old version.
TEST_F(LdbmModify, AVersionWrittenByAnUndoneBodyIsNeverSeen) {
  struct Case {
    const char* name;
    const char* new_dn;  // null: the DN stays (a modify); else a rename's new DN
  };
  const Case cases[] = {{"modify", nullptr}, {"rename", "cn=b,o=org"}};
  for (const Case& c : cases) {
    UpdateNames names{{"cn=a,o=org"}, {}};
    if (c.new_dn != nullptr) names.own.push_back(c.new_dn);
    int runs = 0;
    std::vector<std::string> seen_inside;   // what a concurrent reader got by the old DN
    std::vector<std::string> seen_renamed;  // and by the new one
    std::vector<std::string> seen_by_body;  // the version each run started from
    TestResponder op;
    op.dn = kRoot;
    ldbm_run_update(&be_, op, names, [&](LdbmTxn* txn) {
      const UpdateResult failed = ldbm_result(LDAP_OPERATIONS_ERROR, std::nullopt, nullptr);
      CachedEntry e(&li_->entry_cache, dn_lookup_entry(&be_, "cn=a,o=org", nullptr));
      if (!e) return failed;
      seen_by_body.push_back(entry_to_text(*e, false));
      std::unique_ptr<Entry> copy = entry_dup(*e);
      if (c.new_dn != nullptr) copy->dn = c.new_dn;
      apply_replace_values(copy.get(), mod(MOD_REPLACE, "sn", ValueArray{"jones"}));
      if (id2entry_store(&be_, txn, copy.get()) != 0) return failed;
      if (copy->ref_count != 0) {
        // The store cached the new version before any commit.
        ADD_FAILURE() << c.name << ": the uncommitted version entered the cache";
        CachedEntry given_back(&li_->entry_cache, copy.release());
      }
      // A reader that missed the cache would wait for the page this body wrote.
      auto reader = std::async(std::launch::async, [&] {
        seen_inside.push_back(cached_text("cn=a,o=org"));
        if (c.new_dn != nullptr) seen_renamed.push_back(cached_text(c.new_dn));
      });
      EXPECT_EQ(reader.wait_for(std::chrono::seconds(20)), std::future_status::ready)
          << c.name << ": the reader did not get the entry from the cache";
      if (++runs == 1) {
        // Chosen to break a deadlock: undone and run again.
        txn->failed = true;
        txn->deadlocked = true;
      }
      return failed;  // the second run's write fails for good
    });
    std::vector<SentResult> r = results();
    clear_sent();
    ASSERT_EQ(r.size(), 1u) << c.name;
    EXPECT_EQ(r[0].code, LDAP_OPERATIONS_ERROR) << c.name;
    EXPECT_EQ(runs, 2) << c.name;
    EXPECT_EQ(seen_by_body, std::vector<std::string>(2, kSeeded)) << c.name;
    EXPECT_EQ(seen_inside, std::vector<std::string>(2, kSeeded)) << c.name;
    if (c.new_dn != nullptr) {
      EXPECT_EQ(seen_renamed, std::vector<std::string>(2, "")) << c.name;
      EXPECT_EQ(cached_text(c.new_dn), "") << c.name;
    }
    EXPECT_EQ(current(), kSeeded) << c.name;
  }
  // The next modify starts from the version the database has.
  EXPECT_EQ(modify("cn=a,o=org", {mod(MOD_ADD, "mail", ValueArray{"m"})}), 0);
  EXPECT_EQ(current(), "dn: cn=a,o=org\nobjectclass: person\ncn: a\nsn: smith\nmail: m\n");
}

TEST_F(LdbmModify, AnIndexFailureGivesOperationsErrorAndChangesNothing) {
  index_line("mail eq");
  // A directory under the index file's name keeps that file from being opened. Index keys are
  // written before the record is stored and the copy installed, so the failure comes while both
  // are unchanged.
  std::filesystem::create_directory(folder_ + "/mail.db2");
  EXPECT_EQ(modify("cn=a,o=org", {mod(MOD_ADD, "mail", ValueArray{"m"})}), 1);
  EXPECT_EQ(current(), kSeeded);
}

TEST_F(LdbmModify, AnAbandonedModifySendsNothingAndChangesNothing) {
  // modify_changed tests for an abandon before its first index write, when only its private copy
  // has been changed.
  op_.abandon();
  EXPECT_EQ(modify("cn=a,o=org", {mod(MOD_ADD, "mail", ValueArray{"m"})}), kNothingSent);
  EXPECT_EQ(current(), kSeeded);
}

TEST_F(LdbmModify, IndexesTheNewValues) {
  index_line("cn eq");
  EXPECT_EQ(modify("cn=a,o=org", {mod(MOD_REPLACE, "cn", ValueArray{"zeta"})}), 0);
  // The index holds the value in upper case, so zeta is looked up as ZETA.
  IdListPtr list = index_read_key(&be_, "cn", INDEX_EQUALITY, "ZETA");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(idlist_first(list.get()), id_);
}

TEST_F(LdbmModify, AReaderKeepsItsEntryWhileLaterLookupsSeeTheChange) {
  Entry* held = dn_lookup_entry(&be_, "cn=a,o=org", nullptr);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(modify("cn=a,o=org", {mod(MOD_REPLACE, "sn", ValueArray{"jones"})}), 0);
  EXPECT_EQ(entry_to_text(*held, false), kSeeded);
  EXPECT_EQ(current(), "dn: cn=a,o=org\nobjectclass: person\ncn: a\nsn: jones\n");
  entry_cache_release(&li_->entry_cache, held);  // the old copy goes now
  // The two are o=org and the new copy of cn=a; the replaced copy no longer counts.
  EXPECT_EQ(li_->entry_cache.entry_count, 2);
}

TEST_F(LdbmModify, ConcurrentModifiesOfOneEntryLoseNothing) {
  constexpr int kPerThread = 25;
  auto worker = [this](char tag) {
    TestResponder op;
    op.dn = kRoot;
    for (int i = 0; i < kPerThread; ++i) {
      std::vector<Modification> mods{
          mod(MOD_ADD, "description", ValueArray{std::string(1, tag) + std::to_string(i)})};
      ldbm_modify(&be_, op, "cn=a,o=org", mods);
    }
  };
  std::thread one(worker, 'x');
  std::thread two(worker, 'y');
  one.join();
  two.join();
  for (const SentResult& r : results()) EXPECT_EQ(r.code, 0);
  EXPECT_EQ(results().size(), 2u * kPerThread);

  Entry* e = dn_lookup_entry(&be_, "cn=a,o=org", nullptr);
  ASSERT_NE(e, nullptr);
  const std::optional<AttrRef> d = entry_find_attr(*e, "description");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->values.size(), 2u * kPerThread);
  entry_cache_release(&li_->entry_cache, e);
  current();  // the stored record holds the same
}

}  // namespace
}  // namespace quarvel
