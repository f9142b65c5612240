// Tests of the ldbm modify operation: result codes, that a failed modify changes
// neither the cache nor the files, that readers keep the entry they hold, and that
// concurrent modifies of one entry lose nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "backend/ldbm/index.h"
#include "backend/ldbm/index_spec.h"
#include "backend/ldbm/ldbm_update_test_support.h"

namespace quarvel {
namespace {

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

TEST_F(LdbmModify, AnIndexFailureGivesOperationsErrorAndChangesNothing) {
  index_line("mail eq");
  std::filesystem::create_directory(folder_ + "/mail.db2");
  EXPECT_EQ(modify("cn=a,o=org", {mod(MOD_ADD, "mail", ValueArray{"m"})}), 1);
  EXPECT_EQ(current(), kSeeded);
}

TEST_F(LdbmModify, AnAbandonedModifySendsNothingAndChangesNothing) {
  op_.abandon();
  EXPECT_EQ(modify("cn=a,o=org", {mod(MOD_ADD, "mail", ValueArray{"m"})}), kNothingSent);
  EXPECT_EQ(current(), kSeeded);
}

TEST_F(LdbmModify, IndexesTheNewValues) {
  index_line("cn eq");
  EXPECT_EQ(modify("cn=a,o=org", {mod(MOD_REPLACE, "cn", ValueArray{"zeta"})}), 0);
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
