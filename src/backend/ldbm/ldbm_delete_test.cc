// Tests of the ldbm delete: its result codes, what it leaves in the cache and the
// files, and that the files are synced before the answer.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "backend/ldbm/ldbm_update_test_support.h"

namespace quarvel {
namespace {

using LdbmDelete = LdbmUpdateTest;

// Deletes entries from a small seeded tree, the parent o=org with its child cn=a, and then checks
// the answer sent and whether the name, the record and the cached entry are still there.
TEST_F(LdbmDelete, RemovesALeafFromCacheAndFiles) {
  seed();
  const EntryId id = id_of("cn=a,o=org");
  EXPECT_EQ(del("cn=a,o=org"), 0);
  EXPECT_EQ(id_of("cn=a,o=org"), NO_ENTRY_ID);
  EXPECT_EQ(stored_text(id), "");
  EXPECT_EQ(li_->entry_cache.entry_count, 1);
  EXPECT_TRUE(all_synced()) << "an answered delete left unsynced writes";
}

TEST_F(LdbmDelete, RefusalsSendTheirCode) {
  seed();
  struct Case {
    const char* dn;
    const char* requester;
    int code;
    std::optional<std::string> matched;
  };
  // The matched DN is the nearest ancestor that exists: ou=none is missing too, so the second case
  // still names o=org.
  const Case cases[] = {
      {"cn=zz,o=org", kRoot, 32, "o=org"},
      {"cn=zz,ou=none,o=org", kRoot, 32, "o=org"},
      {"o=org", kRoot, 66, ""},
      {"cn=a,o=org", "cn=a,o=org", 50, ""},
  };
  for (const Case& c : cases) {
    op_.dn = c.requester;
    ldbm_delete(&be_, op_, c.dn);
    std::vector<SentResult> r = results();
    clear_sent();
    ASSERT_EQ(r.size(), 1u) << c.dn;
    EXPECT_EQ(r[0].code, c.code) << c.dn;
    EXPECT_EQ(r[0].matched, c.matched) << c.dn;
  }
  EXPECT_NE(id_of("cn=a,o=org"), NO_ENTRY_ID);
}

// A deleted entry's id stays in its parent's children list, so o=org has to count as a leaf once
// none of the listed entries exists, although the list is not empty.
TEST_F(LdbmDelete, AParentWhoseChildrenAreGoneIsALeafAgain) {
  seed();
  ASSERT_EQ(add("cn=b,o=org", {{"cn", {"b"}}}), 0);
  EXPECT_EQ(del("o=org"), 66);
  EXPECT_EQ(del("cn=a,o=org"), 0);
  EXPECT_EQ(del("o=org"), 66);
  EXPECT_EQ(del("cn=b,o=org"), 0);
  EXPECT_EQ(del("o=org"), 0);
}

}  // namespace
}  // namespace quarvel
