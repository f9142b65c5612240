// Tests of the ldbm add: its result codes, what it leaves in the cache and the files,
// and that the files are synced before the answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "backend/ldbm/entry_add.h"
#include "backend/ldbm/index.h"
#include "backend/ldbm/index_spec.h"
#include "backend/ldbm/ldbm_update_test_support.h"

namespace quarvel {
namespace {

using LdbmAdd = LdbmUpdateTest;

// Calls ldbm_add directly so the sent result can be inspected. On success the matched DN is
// present but empty, unlike the absent one sent when no ancestor exists.
TEST_F(LdbmAdd, StoresTheEntryAndAnswersSuccessWithEmptyTexts) {
  ldbm_add(&be_, op_, make_entry("o=org", {{"o", {"org"}}}));
  std::vector<SentResult> r = results();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].code, 0);
  EXPECT_EQ(r[0].matched, "");
  EXPECT_EQ(r[0].text, "");
  clear_sent();

  // The DN goes in with a space after the comma and is stored and cached that way, because
  // ldbm_add normalises only a copy. The lookups below still find the entry under other spellings.
  // Its id is 2 because the suffix entry took 1.
  ASSERT_EQ(add("cn=a, o=org", {{"cn", {"a"}}}), 0);
  const EntryId id = id_of("CN=A,O=ORG");
  ASSERT_EQ(id, 2u);
  EXPECT_EQ(stored_text(id), "2\ndn: cn=a, o=org\ncn: a\n");
  EXPECT_EQ(cached_text("cn=a,o=org"), "dn: cn=a, o=org\ncn: a\n");
  EXPECT_TRUE(all_synced()) << "an answered add left unsynced writes";
}

TEST_F(LdbmAdd, TheAddedEntryIsCachedPacked) {
  ASSERT_EQ(add("o=org", {{"o", {"org"}}}), 0);
  ASSERT_EQ(add("cn=a, o=org", {{"cn", {"a"}}, {"sn", {"b", "c"}}}), 0);
  CachedEntry e(&li_->entry_cache, dn_lookup_entry(&be_, "cn=a,o=org", nullptr));
  ASSERT_TRUE(e);
  EXPECT_TRUE(entry_is_packed(*e));
  EXPECT_EQ(cached_text("cn=a,o=org"), "dn: cn=a, o=org\ncn: a\nsn: b\nsn: c\n");
}

TEST_F(LdbmAdd, WritesTheChildrenListsAndTheIndexKeys) {
  index_line("cn eq");
  seed();
  const EntryId top = id_of("o=org");
  const EntryId child = id_of("cn=a,o=org");
  // Parent id 0 is the key under which entries without a parent are listed, so the suffix entry
  // appears there and its child under the suffix entry's own id.
  EXPECT_EQ(children_of(0), std::vector<EntryId>{top});
  EXPECT_EQ(children_of(top), std::vector<EntryId>{child});
  // Index keys hold the value in upper case: the value "a" is read back as "A", and the DN as
  // "CN=A,O=ORG".
  EXPECT_EQ(ids(index_read_key(&be_, "cn", INDEX_EQUALITY, "A")), std::vector<EntryId>{child});
  EXPECT_EQ(ids(index_read_substring(&be_, "dn", "CN=A,O=ORG", '$')), std::vector<EntryId>{child});

  // A delete leaves the lists as they are: readers test every id they get.
  ASSERT_EQ(del("cn=a,o=org"), 0);
  EXPECT_EQ(children_of(top), std::vector<EntryId>{child});
  EXPECT_EQ(ids(index_read_key(&be_, "cn", INDEX_EQUALITY, "A")), std::vector<EntryId>{child});
}

TEST_F(LdbmAdd, AFailedAddLeavesNoneOfItsWrites) {
  // An entry with more indexed types than files one update may keep open fails at its
  // index writes, after its children list and the first index keys were written: the
  // transaction takes all of them back.
  index_line("default eq");
  seed();
  const EntryId top = id_of("o=org");
  const EntryId child = id_of("cn=a,o=org");
  Attrs attrs = {{"cn", {"big"}}};
  // Under "default eq" each attrN needs an index file of its own, so DB_CACHE_SLOTS + 4 types ask
  // for more open files than there are slots, whatever else the update holds.
  for (int i = 0; i < DB_CACHE_SLOTS + 4; i++) attrs.push_back({"attr" + std::to_string(i), {"v"}});
  EXPECT_EQ(add("cn=big, o=org", attrs), LDAP_OPERATIONS_ERROR);

  EXPECT_EQ(id_of("cn=big,o=org"), NO_ENTRY_ID);
  EXPECT_EQ(cached_text("cn=big,o=org"), "");
  EXPECT_EQ(children_of(top), std::vector<EntryId>{child});
  // Null means the key is absent altogether, not that its list is empty.
  EXPECT_EQ(index_read_key(&be_, "cn", INDEX_EQUALITY, "BIG"), nullptr);
  EXPECT_EQ(index_read_key(&be_, "attr0", INDEX_EQUALITY, "V"), nullptr);

  // The database goes on taking updates.
  ASSERT_EQ(add("cn=b, o=org", {{"cn", {"b"}}}), 0);
  EXPECT_EQ(children_of(top), (std::vector<EntryId>{child, id_of("cn=b,o=org")}));
}

TEST_F(LdbmAdd, RefusalsSendTheirCodeAndLeaveNoEntry) {
  seed();
  global_default_access = ACL_READ;
  struct Case {
    const char* dn;
    const char* requester;
    int code;
    std::optional<std::string> matched;
  };
  // The two 68 cases stop at the duplicate lookup, the second because its DN normalises to the
  // seeded one. The others fail in check_parent: 32 names the nearest existing ancestor, even with
  // two levels missing, and 50 comes from the access or root DN check.
  const Case cases[] = {
      {"cn=a,o=org", kRoot, 68, ""},
      {"CN=A , O=ORG", kRoot, 68, ""},
      {"cn=x,ou=missing,o=org", kRoot, 32, "o=org"},
      {"cn=x,ou=m1,ou=m2,o=org", kRoot, 32, "o=org"},
      {"cn=x,cn=a,o=org", "cn=a,o=org", 50, ""},  // only read access by default
      {"o=other", "cn=a,o=org", 50, ""},          // a top entry needs the root DN
  };
  for (const Case& c : cases) {
    op_.dn = c.requester;
    // The parent is checked only after nextid_allocate, so the 32 and 50 cases do take an id,
    // which has to be returned. The 68 cases never reach the allocation.
    const EntryId next = nextid_peek(&be_);
    ldbm_add(&be_, op_, make_entry(c.dn, {{"cn", {"x"}}}));
    std::vector<SentResult> r = results();
    clear_sent();
    ASSERT_EQ(r.size(), 1u) << c.dn;
    EXPECT_EQ(r[0].code, c.code) << c.dn;
    EXPECT_EQ(r[0].matched, c.matched) << c.dn;
    EXPECT_EQ(nextid_peek(&be_), next) << c.dn << ": the id was not given back";
    // A duplicate's DN does have an entry, the seeded one, so absence can be tested only for the
    // other codes.
    if (c.code != 68) {
      EXPECT_EQ(id_of(c.dn), NO_ENTRY_ID) << c.dn;
    }
  }
  // The refused duplicates carried cn "x"; the seeded entry must keep its own values.
  EXPECT_EQ(cached_text("cn=a,o=org"), "dn: cn=a,o=org\nobjectclass: person\ncn: a\nsn: smith\n");
}

// Without a seed the suffix entry is missing too, so the parent lookup finds no ancestor to report
// and the matched DN stays unset.
TEST_F(LdbmAdd, BelowAMissingSuffixEntryNothingIsMatched) {
  ldbm_add(&be_, op_, make_entry("cn=a,o=org", {{"cn", {"a"}}}));
  std::vector<SentResult> r = results();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].code, 32);
  EXPECT_EQ(r[0].matched, std::nullopt);
}

TEST_F(LdbmAdd, WriteAccessToChildrenOfTheParentLetsOthersAdd) {
  seed();
  global_default_access = ACL_WRITE;
  op_.dn = "cn=a,o=org";
  EXPECT_EQ(add("cn=b,o=org", {{"cn", {"b"}}}), 0);
  // An entry without a parent has no "children" attribute to check access on, so check_parent asks
  // for the root DN and default write access does not help.
  EXPECT_EQ(add("o=top", {{"o", {"top"}}}), 50) << "top entries stay the root DN's";
}

TEST_F(LdbmAdd, SchemaViolationGives65AndAllocatesNoId) {
  seed();
  objectclass_line("objectclass person requires objectclass, sn, cn allows description");
  schema_check = 1;
  // The schema check runs before nextid_allocate, so here the id is never taken, rather than taken
  // and given back.
  const EntryId next = nextid_peek(&be_);
  EXPECT_EQ(add("cn=b,o=org", {{"objectclass", {"person"}}, {"cn", {"b"}}}), 65);
  EXPECT_EQ(nextid_peek(&be_), next);
  EXPECT_EQ(add("cn=b,o=org", {{"objectclass", {"person"}}, {"cn", {"b"}}, {"sn", {"s"}}}), 0);
}

TEST_F(LdbmAdd, AFailedWriteGivesOperationsErrorAndLeavesNoVisibleEntry) {
  // An id2children file that cannot be opened.
  const std::string blocker = folder_ + "/id2children.db2";
  // A directory at the file's path makes the open fail. It is empty, so the plain remove further
  // down clears it.
  std::filesystem::create_directory(blocker);
  EXPECT_EQ(add("o=org", {{"o", {"org"}}}), 1);
  EXPECT_EQ(id_of("o=org"), NO_ENTRY_ID);
  // The entry is cached invisibly before its records are written, so a failed write must also take
  // it out of the cache.
  EXPECT_EQ(li_->entry_cache.entry_count, 0);
  // The aborted transaction took back everything written under its id: it is reused.
  EXPECT_EQ(nextid_peek(&be_), 1u);

  std::filesystem::remove(blocker);
  EXPECT_EQ(add("o=org", {{"o", {"org"}}}), 0);
  EXPECT_EQ(id_of("o=org"), 1u);
}

TEST_F(LdbmAdd, AnIndexFileThatCannotBeOpenedFailsTheAddInsteadOfLeavingItsKeysOut) {
  // Searches by description would miss an entry stored without its keys: the add
  // must fail instead.
  index_line("description eq");
  seed();
  // The id the failing add will receive, kept so that id2entry can be checked directly: a lookup
  // by DN alone would miss a record left under the id.
  const EntryId id = nextid_peek(&be_);
  const std::string blocker = folder_ + "/description.db2";
  // The seeded entries have no description, so no index file exists yet at this path and the
  // directory can be created.
  std::filesystem::create_directory(blocker);
  EXPECT_EQ(add("cn=b,o=org", {{"objectclass", {"person"}}, {"cn", {"b"}}, {"description", {"d"}}}),
            LDAP_OPERATIONS_ERROR);
  EXPECT_EQ(id_of("cn=b,o=org"), NO_ENTRY_ID);
  EXPECT_EQ(stored_text(id), "");

  std::filesystem::remove(blocker);
  EXPECT_EQ(add("cn=b,o=org", {{"objectclass", {"person"}}, {"cn", {"b"}}, {"description", {"d"}}}),
            0);
  EXPECT_EQ(ids(index_read_key(&be_, "description", INDEX_EQUALITY, "D")),
            std::vector<EntryId>{id_of("cn=b,o=org")});
}

// The fault hook is a plain function pointer and cannot capture, so the step to fail is passed
// through this variable.
NewEntryStep failing_step = NewEntryStep::kStored;
bool fail_one_step(NewEntryStep step) { return step == failing_step; }

TEST_F(LdbmAdd, AWriteFailureAtEachStepLeavesNoTraceAndTheIdIsReused) {
  index_line("cn eq");
  seed();
  const EntryId top = id_of("o=org");
  const EntryId child = id_of("cn=a,o=org");
  const int cached = li_->entry_cache.entry_count;
  // The write steps, which add_locked answers with operationsError. kCached and kParent are left
  // out because they map to other results.
  const NewEntryStep steps[] = {NewEntryStep::kIndex, NewEntryStep::kChildren, NewEntryStep::kDn2id,
                                NewEntryStep::kId2entry};
  // Read once before the loop: each failed pass must return the same id, so the add after four
  // failures still gets it.
  const EntryId id = nextid_peek(&be_);
  for (NewEntryStep step : steps) {
    SCOPED_TRACE(static_cast<int>(step));
    failing_step = step;
    new_entry_fault_hook = &fail_one_step;
    EXPECT_EQ(add("cn=b, o=org", {{"cn", {"b"}}}), LDAP_OPERATIONS_ERROR);
    // Cleared before the checks so that the later add runs without the fault.
    new_entry_fault_hook = nullptr;

    EXPECT_EQ(id_of("cn=b,o=org"), NO_ENTRY_ID);
    EXPECT_EQ(cached_text("cn=b,o=org"), "");
    EXPECT_EQ(li_->entry_cache.entry_count, cached);
    EXPECT_EQ(id2entry_fetch(&be_, id), nullptr);
    EXPECT_EQ(stored_text(id), "");
    EXPECT_EQ(children_of(top), std::vector<EntryId>{child});
    EXPECT_EQ(index_read_key(&be_, "cn", INDEX_EQUALITY, "B"), nullptr);
    EXPECT_EQ(index_read_substring(&be_, "dn", "CN=B,O=ORG", '$'), nullptr);
    EXPECT_EQ(nextid_peek(&be_), id) << "nothing stays under the id, so it is handed out again";
  }
  ASSERT_EQ(add("cn=b, o=org", {{"cn", {"b"}}}), 0);
  EXPECT_EQ(id_of("cn=b,o=org"), id);
  EXPECT_EQ(children_of(top), (std::vector<EntryId>{child, id}));
  EXPECT_EQ(ids(index_read_key(&be_, "cn", INDEX_EQUALITY, "B")), std::vector<EntryId>{id});
}

// A key found standing for every entry is learned (and no longer read by adds) only
// once the transaction that found it has committed: an undone body teaches nothing.
TEST_F(LdbmAdd, AKeyStandingForEveryEntryIsLearnedOnlyFromACommittedAdd) {
  index_line("cn eq");
  seed();
  auto known = [this] {
    SharedGuard guard(li_->all_ids_lock);
    return li_->all_ids_keys.size();
  };
  // Blocks of two ids and no continuation: the third id makes the key all-IDs.
  DbSlotRef slot = dbcache_hold(&be_, "cn", DB_FILE_SUFFIX, DB_OPEN_FLAGS);
  ASSERT_TRUE(slot);
  slot->max_ids = 2;
  slot->max_blocks = 1;
  ASSERT_EQ(add("cn=b1, o=org", {{"cn", {"b1", "shared"}}}), 0);
  ASSERT_EQ(add("cn=b2, o=org", {{"cn", {"b2", "shared"}}}), 0);
  ASSERT_EQ(add("cn=b3, o=org", {{"cn", {"b3", "shared"}}}), 0);
  ASSERT_TRUE(index_read_key(&be_, "cn", INDEX_EQUALITY, "SHARED")->is_all_ids());
  // The third add met an ordinary block of two ids and replaced it with the marker. Learning takes
  // a later add that reads the marker.
  EXPECT_EQ(known(), 0u) << "the add that wrote the marker read a block";

  // Index keys are written before dn2id, so this add has already read the marker when it fails.
  failing_step = NewEntryStep::kDn2id;
  new_entry_fault_hook = &fail_one_step;
  EXPECT_EQ(add("cn=b4, o=org", {{"cn", {"b4", "shared"}}}), LDAP_OPERATIONS_ERROR);
  new_entry_fault_hook = nullptr;
  EXPECT_EQ(known(), 0u) << "learned from an undone body";

  // The first committed add to find the marker. Only "shared" is learned; "b5" has an ordinary
  // list.
  ASSERT_EQ(add("cn=b5, o=org", {{"cn", {"b5", "shared"}}}), 0);
  EXPECT_EQ(known(), 1u);
  ASSERT_EQ(add("cn=b6, o=org", {{"cn", {"b6", "shared"}}}), 0);
  EXPECT_TRUE(index_read_key(&be_, "cn", INDEX_EQUALITY, "SHARED")->is_all_ids());
  // Skipping the learned key must not skip the entry's other keys in the same index.
  EXPECT_EQ(ids(index_read_key(&be_, "cn", INDEX_EQUALITY, "B6")),
            std::vector<EntryId>{id_of("cn=b6,o=org")});
}

}  // namespace
}  // namespace quarvel
