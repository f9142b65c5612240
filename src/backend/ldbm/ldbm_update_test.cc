// Tests of the pieces the ldbm updates share: modification items applied to an
// entry, entry copies and the assertions of an RDN.
#include "backend/ldbm/ldbm_update.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/ldbm/ldbm_update_test_support.h"
#include "model/attr.h"
#include "model/entry_text.h"
#include "model/syntax.h"

namespace quarvel {
namespace {

// Applies modification items straight to entries in memory, with no database, lock or transaction,
// and checks both the returned LDAP code and what is left of the entry. The fixture rebuilds one
// small entry for each test, and the delete cases rebuild it again for every row. Bulk deletion is
// checked against the one-value path, so the two serve as each other's reference. The last two
// tests need no fixture: they check that an entry copy shares nothing with its source and how the
// first RDN is split into assertions.
class ApplyValues : public ::testing::Test {
 protected:
  void SetUp() override {
    // The syntax table is shared by the whole process, so it is emptied here and in TearDown; with
    // no syntax configured, the values below compare without regard to case.
    attr_syntax_table_clear();
    e_.dn = "cn=a,o=org";
    attr_merge(&e_, "cn", {"Alpha", "beta"});
    attr_merge(&e_, "sn", {"smith"});
  }
  void TearDown() override { attr_syntax_table_clear(); }

  std::string text() const { return entry_to_text(e_, false); }
  const Attribute* attr(const char* type) const { return attr_lookup(e_.attrs.get(), type); }

  Entry e_;
};

TEST_F(ApplyValues, AddAppendsNewValuesAndRefusesPresentOnesIgnoringCase) {
  EXPECT_EQ(apply_add_values(&e_, mod(MOD_ADD, "cn", ValueArray{"gamma"})), 0);
  EXPECT_EQ(attr("cn")->values, (ValueArray{"Alpha", "beta", "gamma"}));

  const std::string before = text();
  // "delta" is new but "ALPHA" equals the stored "Alpha". Every value is checked before any is
  // merged, so the item is refused with 20 and "delta" is not added either.
  EXPECT_EQ(apply_add_values(&e_, mod(MOD_ADD, "cn", ValueArray{"delta", "ALPHA"})), 20);
  EXPECT_EQ(text(), before) << "a refused add changes nothing";

  EXPECT_EQ(apply_add_values(&e_, mod(MOD_ADD, "mail", ValueArray{"a@org"})), 0);
  EXPECT_EQ(attr("mail")->values, ValueArray{"a@org"});
  EXPECT_EQ(apply_add_values(&e_, mod(MOD_ADD, "description", ValueArray{})), 0);
  EXPECT_EQ(attr("description"), nullptr) << "no attribute without values";
}

TEST_F(ApplyValues, DeleteRemovesValuesOrTheWholeAttribute) {
  struct Case {
    Modification item;
    int rc;
    const char* cn_after;  // the cn values joined by '|', or null when cn is gone
  };
  const Case cases[] = {
      {mod(MOD_DELETE, "cn", ValueArray{"ALPHA"}), 0, "beta"},
      {mod(MOD_DELETE, "cn"), 0, nullptr},
      {mod(MOD_DELETE, "cn", ValueArray{}), 0, nullptr},
      {mod(MOD_DELETE, "cn", ValueArray{"nothere"}), 16, "Alpha|beta"},
      // Values before the missing one are gone (the caller discards the copy).
      {mod(MOD_DELETE, "cn", ValueArray{"beta", "nothere"}), 16, "Alpha"},
      // The last value taken takes the attribute with it.
      {mod(MOD_DELETE, "cn", ValueArray{"alpha", "BETA"}), 0, nullptr},
      {mod(MOD_DELETE, "mail"), 16, "Alpha|beta"},
      {mod(MOD_DELETE, "mail", ValueArray{"x"}), 16, "Alpha|beta"},
  };
  for (const Case& c : cases) {
    // SetUp merges into e_, so what the previous row left must go first, or its values would mix
    // with the fresh ones.
    e_.attrs.reset();
    SetUp();
    EXPECT_EQ(apply_delete_values(&e_, c.item), c.rc);
    // Looked up only after the deletion, which may have destroyed the attribute.
    const Attribute* cn = attr("cn");
    if (c.cn_after == nullptr) {
      EXPECT_EQ(cn, nullptr);
    } else {
      ASSERT_NE(cn, nullptr);
      std::string joined;
      for (const OctetString& v : cn->values) joined += (joined.empty() ? "" : "|") + v;
      EXPECT_EQ(joined, c.cn_after);
    }
    EXPECT_NE(attr("sn"), nullptr);
  }
}

// Deleting many values at once from a large attribute removes what deleting them one
// at a time would, and answers the same.
TEST_F(ApplyValues, DeletingManyValuesActsAsOneAtATime) {
  ValueArray stored;
  // Gives v0 to v14, then v0 to v4 again. With the "V3" added below, v3 is in the list three
  // times, at positions 3, 18 and 20, and v0 twice.
  for (int i = 0; i < 20; ++i) stored.push_back("v" + std::to_string(i % 15));
  stored.push_back("V3");
  // Each list has more than 8 values (kDirectValues), as has the attribute, so the deletion goes
  // through equality keys. The rows cover duplicates used up exactly (v3 three times), a missing
  // value with "v9" after it that must stay, every value removed, and a third v0 when only two are
  // stored.
  const ValueArray deletions[] = {
      {"v1", "V2", "v3", "v3", "v3", "v4", "v5", "v6", "v7", "v8"},
      {"v1", "v2", "v3", "v4", "v5", "v6", "v7", "v8", "nothere", "v9"},
      stored,
      {"v0", "v0", "v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7"},
  };
  for (const ValueArray& remove : deletions) {
    Entry many;
    Entry single;
    attr_merge(&many, "description", stored);
    attr_merge(&single, "description", stored);
    int rc = apply_delete_values(&many, mod(MOD_DELETE, "description", remove));
    int expected = 0;
    for (const OctetString& v : remove) {
      // A single value stays under the limit, so this takes the path that walks the stored values.
      expected = apply_delete_values(&single, mod(MOD_DELETE, "description", ValueArray{v}));
      // The bulk deletion stops at the first value not found; going on here would remove later
      // values and overwrite the 16.
      if (expected != 0) break;
    }
    EXPECT_EQ(rc, expected);
    // Compares the survivors' order as well as their values.
    EXPECT_EQ(entry_to_text(many, false), entry_to_text(single, false));
  }
}

TEST_F(ApplyValues, ReplaceSetsTheValuesAndCreatesAnAbsentAttribute) {
  EXPECT_EQ(apply_replace_values(&e_, mod(MOD_REPLACE, "cn", ValueArray{"x"})), 0);
  EXPECT_EQ(attr("cn")->values, ValueArray{"x"});
  EXPECT_EQ(apply_replace_values(&e_, mod(MOD_REPLACE, "mail", ValueArray{"m"})), 0);
  EXPECT_EQ(attr("mail")->values, ValueArray{"m"});
  EXPECT_EQ(apply_replace_values(&e_, mod(MOD_REPLACE, "sn", ValueArray{})), 0);
  EXPECT_EQ(attr("sn"), nullptr);
}

TEST(EntryDup, CopiesDnIdAndAttributesDeeply) {
  Entry e;
  e.dn = "cn=a,o=org";
  e.id = 7;
  // Set so that the copy's count of 0 shows the cache fields are not carried over.
  e.ref_count = 3;
  attr_merge(&e, "cn", {"a"});
  attr_merge(&e, "telephonenumber", {"1-2"});
  std::unique_ptr<Entry> copy = entry_dup(e);
  EXPECT_EQ(copy->id, 7u);
  EXPECT_EQ(copy->ref_count, 0);
  EXPECT_EQ(entry_to_text(*copy, true), entry_to_text(e, true));
  // Changing the copy must leave the source's list alone.
  copy->attrs->values.push_back("b");
  EXPECT_EQ(e.attrs->values, ValueArray{"a"});
}

TEST(RdnAssertions, TypesAndValuesOfTheFirstRdn) {
  using Pairs = std::vector<std::pair<std::string, OctetString>>;
  struct Case {
    const char* dn;
    Pairs expected;
  };
  // "+" continues the first RDN, while "," or ";" ends it unless quoted or escaped. Unescaped
  // trailing space is dropped, so "Bob Smith " gives "Bob Smith", and types come back canonical,
  // as Surname does as sn.
  const Case cases[] = {
      {"cn=a,o=org", {{"cn", "a"}}},
      {"CN=Bob Smith , o=org", {{"cn", "Bob Smith"}}},
      {"cn=a+Surname=b;o=org", {{"cn", "a"}, {"sn", "b"}}},
      {"cn=\"x, y\",o=org", {{"cn", "x, y"}}},
      {"cn=x\\,y,o=org", {{"cn", "x,y"}}},
      {"cn=b", {{"cn", "b"}}},
      {"host.example.com", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(rdn_assertions(c.dn), c.expected) << c.dn;
}

}  // namespace
}  // namespace quarvel
