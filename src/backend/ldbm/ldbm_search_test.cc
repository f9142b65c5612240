// Tests of the search's building blocks: the scope tests, the limits, referral
// entries and the base look-ups of the candidate functions.
#include "backend/ldbm/ldbm_search.h"

#include <gtest/gtest.h>

#include <string>

#include "backend/ldbm/entry_cache.h"
#include "backend/ldbm/entry_store.h"
#include "backend/ldbm/ldbm_test_support.h"
#include "model/attr.h"

namespace quarvel {
namespace {

TEST(SearchScope, SubtreeHoldsTheBaseAndWhatLiesBelowAnRdnBoundary) {
  struct Case {
    const char* dn;
    const char* base;
    bool inside;
  };
  // dn_in_subtree normalises only the DN, so each base here is written in normalised form already.
  const Case cases[] = {
      {"cn=a,o=org", "o=org", true},     {"o=org", "o=org", true},
      {"O=ORG", "o=org", true},          {"cn=a, o=org", "o=org", true},  // normalised first
      {"cn=a;o=org", "o=org", true},     {"cn=b,cn=a,o=org", "cn=a,o=org", true},
      {"cn=xo=org", "o=org", false},      // not at an RDN boundary
      {"cn=a\\,o=org", "o=org", false},   // an escaped comma is part of the value
      {"cn=a\\\\,o=org", "o=org", true},  // an escaped backslash, then a separator
      {"o=org", "cn=a,o=org", false},    {"cn=a,o=other", "o=org", false},
      {"cn=anything", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dn_in_subtree(c.dn, c.base), c.inside) << c.dn << " under " << c.base;
  }
}

TEST(SearchScope, OneLevelHoldsTheChildrenOfTheBase) {
  Backend be;
  // The suffix decides where parents end: o=org has none in this database, so it counts as a child
  // of the empty base, while cn=a,o=org has o=org as its parent and does not.
  be.suffixes = {"o=org"};
  struct Case {
    const char* dn;
    const char* base;
    int scope;
    bool inside;
  };
  // Base scope is true even for the unrelated cn=zzz, because entry_in_scope does not look at the
  // DN there: candidates_base has already narrowed the list to the base entry. Scope 3 is none of
  // the three known values and falls to the default, false.
  const Case cases[] = {
      {"cn=a, o=org", "o=org", SCOPE_ONE_LEVEL, true},
      {"CN=A,O=ORG", "o=org", SCOPE_ONE_LEVEL, true},
      {"cn=b,cn=a,o=org", "o=org", SCOPE_ONE_LEVEL, false},
      {"o=org", "o=org", SCOPE_ONE_LEVEL, false},
      {"o=org", "", SCOPE_ONE_LEVEL, true},  // no parent in this database
      {"cn=a,o=org", "", SCOPE_ONE_LEVEL, false},
      {"cn=zzz", "o=org", SCOPE_BASE, true},
      {"cn=b,cn=a,o=org", "o=org", SCOPE_SUBTREE, true},
      {"cn=a,o=org", "o=org", 3, false},
  };
  for (const Case& c : cases) {
    // The scope test reads nothing of the entry but its DN, so no attributes or id are set.
    Entry e;
    e.dn = c.dn;
    EXPECT_EQ(entry_in_scope(&be, &e, c.base, c.scope), c.inside)
        << c.dn << " base " << c.base << " scope " << c.scope;
  }
}

TEST(SearchLimits, RequestsAreBoundByTheDatabaseLimitExceptZeroForTheRootDn) {
  struct Case {
    int requested;
    int backend_limit;
    bool root;
    int effective;
  };
  // The root DN's 0 is settled first and gives -1. Otherwise a backend limit of -1 (no limit) is
  // below any positive request: 10 > -1, so the result is -1 and not 10.
  const Case cases[] = {
      {0, 500, false, 500}, {0, 500, true, -1},    {1000, 500, true, 500},
      {10, 500, false, 10}, {-3, 500, false, 500}, {10, -1, false, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(search_effective_limit(c.requested, c.backend_limit, c.root), c.effective)
        << c.requested << " " << c.backend_limit << " " << c.root;
  }
}

TEST(SearchReferrals, AReferralEntryIsNamedRefAndHasRefValues) {
  struct Case {
    const char* dn;
    bool has_ref;
    bool referral;
  };
  // Both conditions must hold. The bare "ref" has the attribute but is three characters long,
  // short of the four that "ref=" needs.
  const Case cases[] = {
      {"ref=x,o=org", true, true}, {"REF=x,o=org", true, true}, {"ref=x,o=org", false, false},
      {"cn=x,o=org", true, false}, {"ref", true, false},
  };
  for (const Case& c : cases) {
    Entry e;
    e.dn = c.dn;
    if (c.has_ref) attr_merge(&e, "ref", {"ldap://elsewhere/"});
    EXPECT_EQ(is_referral_entry(&e), c.referral) << c.dn;
  }
}

class SearchCandidatesTest : public LdbmFolderTest {
 protected:
  void SetUp() override {
    LdbmFolderTest::SetUp();
    be_.suffixes = {"o=org"};
  }
  void TearDown() override {
    // li_ is inherited, so the cache is emptied before the base class tears down its part.
    entry_cache_clear(&li_->entry_cache);
    LdbmFolderTest::TearDown();
  }
  // Stores an entry under a fresh id, both as DN to id and as id to entry, then gives its
  // reference back: the tests expect a count of zero on every cached entry.
  EntryId add(const std::string& dn) {
    Entry* e = new Entry;
    e->dn = dn;
    e->id = nextid_allocate(&be_);
    EXPECT_EQ(dn2id_store(&be_, nullptr, dn, e->id), 0);
    EXPECT_EQ(id2entry_store(&be_, nullptr, e), 0);
    entry_cache_release(&li_->entry_cache, e);
    return e->id;
  }
  // A search of the base with the fixture's filter.
  SearchRequest request(const std::string& base) {
    SearchRequest r;
    r.base = base;
    // The filter is a member of the fixture, not a heap object. A candidate function that lent it
    // to a built node without taking it out again would have the node delete it.
    r.filter = &filter_;
    return r;
  }
  Filter filter_;
};

TEST_F(SearchCandidatesTest, ABaseSearchHasTheBaseEntryAloneOrNoSuchObject) {
  EntryId id = add("o=org");
  std::optional<std::string> matched;
  // Starting from -1 shows that the function itself sets err to 0 on success.
  int err = -1;
  IdListPtr list = candidates_base(&be_, request("o=org"), &matched, &err);
  EXPECT_EQ(err, 0);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(idlist_first(list.get()), id);
  EXPECT_EQ(idlist_next(list.get(), id), NO_ENTRY_ID);
  // The base entry was given back.
  entry_cache_each(&li_->entry_cache, [](const Entry* e) { EXPECT_EQ(e->ref_count, 0) << e->dn; });

  // Neither cn=a,ou=b,o=org nor ou=b,o=org is stored, so the nearest existing ancestor is two
  // levels up.
  list = candidates_base(&be_, request("cn=a,ou=b,o=org"), &matched, &err);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(err, 32);
  EXPECT_EQ(matched, "o=org");
}

TEST_F(SearchCandidatesTest, ScopedSearchesOfAMissingBaseGiveNoSuchObject) {
  add("o=org");
  // Both functions return at the failed base look-up, before they build a node around the filter.
  for (int scope : {SCOPE_ONE_LEVEL, SCOPE_SUBTREE}) {
    std::optional<std::string> matched;
    int err = -1;
    IdListPtr list = scope == SCOPE_ONE_LEVEL
                         ? candidates_one_level(&be_, request("ou=b,o=org"), &matched, &err)
                         : candidates_subtree(&be_, request("ou=b,o=org"), &filter_, &matched, &err,
                                              nullptr, true);
    EXPECT_EQ(list, nullptr) << scope;
    EXPECT_EQ(err, 32) << scope;
    EXPECT_EQ(matched, "o=org") << scope;
  }
  // The caller's filter comes back untouched, and the base entry was given back.
  EXPECT_TRUE(filter_.members.empty());
  entry_cache_each(&li_->entry_cache, [](const Entry* e) { EXPECT_EQ(e->ref_count, 0) << e->dn; });
}

TEST_F(SearchCandidatesTest, ScopedSearchesOfAnExistingBaseGiveTheBaseEntryBack) {
  add("o=org");
  add("cn=a,o=org");
  // A suffix, an entry below it, and the empty base, which skips the base look-up and asks for the
  // children of id 0.
  for (const char* base : {"o=org", "cn=a,o=org", ""}) {
    std::optional<std::string> matched;
    int err = -1;
    IdListPtr one = candidates_one_level(&be_, request(base), &matched, &err);
    // Only err is checked: a null list together with err 0 is a valid answer, meaning that no
    // entry can match.
    EXPECT_EQ(err, 0) << base;
    IdListPtr sub =
        candidates_subtree(&be_, request(base), &filter_, &matched, &err, nullptr, true);
    EXPECT_EQ(err, 0) << base;
  }
  EXPECT_TRUE(filter_.members.empty());
  entry_cache_each(&li_->entry_cache, [](const Entry* e) { EXPECT_EQ(e->ref_count, 0) << e->dn; });
}

}  // namespace
}  // namespace quarvel
