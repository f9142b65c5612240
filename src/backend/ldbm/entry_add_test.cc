// Tests of storing a new entry outside a transaction, where nothing undoes the writes
// made before a failure: the entry stays invisible, and its id is handed out again only
// when nothing was written under it. (Inside a transaction, as every add and import
// runs, see ldbm_add_test.cc and the import tests.)
#include "backend/ldbm/entry_add.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "backend/ldbm/ldbm_update_test_support.h"

namespace quarvel {
namespace {

NewEntryStep failing_step = NewEntryStep::kStored;
bool fail_one_step(NewEntryStep step) { return step == failing_step; }

class StoreNewEntry : public LdbmUpdateTest {
 protected:
  void TearDown() override {
    new_entry_fault_hook = nullptr;
    LdbmUpdateTest::TearDown();
  }

  // Stores cn=b,o=org below o=org (the parent check refuses when refuse is set).
  NewEntryStep store(bool refuse) {
    std::unique_ptr<Entry> e(make_entry("cn=b, o=org", {{"cn", {"b"}}}));
    e->id = nextid_allocate(&be_);
    auto find_parent = [&](Entry** parent) {
      *parent = dn_lookup_entry(&be_, "o=org", nullptr);
      return !refuse;
    };
    return store_new_entry(&be_, nullptr, std::move(e), "cn=b,o=org", find_parent);
  }
};

TEST_F(StoreNewEntry, WithoutATransactionTheIdIsReusedOnlyWhenNothingWasWritten) {
  seed();
  struct Case {
    NewEntryStep fail;  // kParent: the parent check refuses
    bool reused;
  };
  const Case cases[] = {
      {NewEntryStep::kParent, true},    {NewEntryStep::kIndex, true},
      {NewEntryStep::kChildren, false}, {NewEntryStep::kDn2id, false},
      {NewEntryStep::kId2entry, false},
  };
  new_entry_fault_hook = &fail_one_step;
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fail));
    const EntryId id = nextid_peek(&be_);
    const int cached = li_->entry_cache.entry_count;
    failing_step = c.fail;
    EXPECT_EQ(store(c.fail == NewEntryStep::kParent), c.fail);
    EXPECT_EQ(id_of("cn=b,o=org"), NO_ENTRY_ID);
    EXPECT_EQ(id2entry_fetch(&be_, id), nullptr);
    EXPECT_EQ(stored_text(id), "");
    EXPECT_EQ(li_->entry_cache.entry_count, cached);
    EXPECT_EQ(nextid_peek(&be_), c.reused ? id : id + 1);
  }
  failing_step = NewEntryStep::kStored;
  const EntryId id = nextid_peek(&be_);
  ASSERT_EQ(store(false), NewEntryStep::kStored);
  EXPECT_EQ(id_of("cn=b,o=org"), id);
  EXPECT_EQ(cached_text("cn=b,o=org"), "dn: cn=b, o=org\ncn: b\n");
}

}  // namespace
}  // namespace quarvel
