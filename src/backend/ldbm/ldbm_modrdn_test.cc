// Tests of the ldbm rename (modify RDN): the new DN, the values of the new and old
// RDN, the indexes that find the renamed entry, the cache, and the refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/ldbm/index.h"
#include "backend/ldbm/index_spec.h"
#include "backend/ldbm/ldbm_search.h"
#include "backend/ldbm/ldbm_update_test_support.h"
#include "filter/filter.h"

namespace quarvel {
namespace {

// Runs renames against the small tree that seed() builds, in which cn=a,o=org is a leaf below
// o=org. The id of that leaf is noted before any rename, because the renamed copy is stored under
// the same id and can be found by it whatever its name is.
class LdbmModrdn : public LdbmUpdateTest {
 protected:
  void SetUp() override {
    LdbmUpdateTest::SetUp();
    // Set before seed(), so that the cn index is configured when the first entries are added.
    index_line("cn eq");
    seed();
    id_ = id_of("cn=a,o=org");
  }
  EntryId id_ = 0;
};

TEST_F(LdbmModrdn, GivesTheNewDnAndTheNewRdnValues) {
  struct Case {
    int delete_old;
    const char* text;
  };
  // With delete_old 0 the entry ends with both cn values; with 1 apply_rdn_values also takes away
  // "a", which the new RDN does not repeat.
  const Case cases[] = {
      {0, "2\ndn: cn=b,o=org\nobjectclass: person\ncn: a\ncn: b\nsn: smith\n"},
      {1, "2\ndn: cn=b,o=org\nobjectclass: person\ncn: b\nsn: smith\n"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(modrdn("cn=a,o=org", "cn=b", c.delete_old), 0);
    EXPECT_EQ(stored_text(id_), c.text);
    // The stored text opens with the line "2", which the cached text lacks, so substr(2) drops the
    // digit and its newline. The lookup name differs in case and spacing to show that neither
    // matters.
    EXPECT_EQ(cached_text("CN=B, O=ORG"), std::string(c.text).substr(2));
    EXPECT_EQ(id_of("cn=b,o=org"), id_);
    std::optional<std::string> matched;
    EXPECT_EQ(dn_lookup_entry(&be_, "cn=a,o=org", &matched), nullptr);
    // The old name is gone, so the lookup reports the nearest ancestor that still exists.
    EXPECT_EQ(matched, "o=org");
    EXPECT_TRUE(all_synced()) << "an answered rename left unsynced writes";
    // Deleting the old RDN takes "b" away. After the first case "a" is still present and is not
    // added twice; after the second it is added again. Either way cn holds just "a" when the next
    // case starts.
    ASSERT_EQ(modrdn("cn=b,o=org", "cn=a", 1), 0);  // back for the next case
  }
}

TEST_F(LdbmModrdn, TheRenamedEntryIsFoundByItsNewRdnAndUnderItsNewDn) {
  ASSERT_EQ(modrdn("cn=a,o=org", "cn=b", 1), 0);
  EXPECT_EQ(ids(index_read_key(&be_, "cn", INDEX_EQUALITY, "B")), std::vector<EntryId>{id_});
  // index_renamed enters the new DN under the pseudo-attribute dn in upper-case normal form, hence
  // this spelling.
  EXPECT_EQ(ids(index_read_substring(&be_, "dn", "CN=B,O=ORG", '$')), std::vector<EntryId>{id_});

  // A subtree search based at the new DN, for the new RDN value.
  std::unique_ptr<Filter> filter = str2filter("(cn=B)");
  ASSERT_NE(filter, nullptr);
  std::optional<std::string> matched;
  // Starts at a value other than 0, so that the check below proves the call set it.
  int err = -1;
  SearchRequest request;
  request.base = "cn=b,o=org";
  request.scope = SCOPE_SUBTREE;
  request.filter = filter.get();
  IdListPtr found = candidates_subtree(&be_, request, filter.get(), &matched, &err, nullptr, true);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(ids(std::move(found)), std::vector<EntryId>{id_});
}

TEST_F(LdbmModrdn, TheCacheKeepsOnlyTheNewNameAndHoldersKeepTheOldEntry) {
  // This reference is held across the rename. The rename installs a changed copy and leaves this
  // object alone, so its holder goes on reading the old DN.
  Entry* held = dn_lookup_entry(&be_, "cn=a,o=org", nullptr);
  ASSERT_NE(held, nullptr);
  ASSERT_EQ(modrdn("cn=a,o=org", "cn=b", 0), 0);
  EXPECT_EQ(held->dn, "cn=a,o=org");
  EXPECT_EQ(entry_cache_find_dn(&li_->entry_cache, "CN=A,O=ORG"), nullptr);
  Entry* now = entry_cache_find_id(&li_->entry_cache, id_);
  ASSERT_NE(now, nullptr);
  EXPECT_EQ(now->dn, "cn=b,o=org");
  entry_cache_release(&li_->entry_cache, now);
  entry_cache_release(&li_->entry_cache, held);
  // The replaced entry no longer counts once its last holder has released it; its copy has taken
  // its place.
  EXPECT_EQ(li_->entry_cache.entry_count, 2);
}

TEST_F(LdbmModrdn, RefusalsSendTheirCodeAndChangeNothing) {
  // Serves twice: as the name already taken in the first two cases and as the requester without
  // write access in the fourth.
  ASSERT_EQ(add("cn=c,o=org", {{"cn", {"c"}}}), 0);
  struct Case {
    const char* dn;
    const char* new_rdn;
    const char* requester;
    int code;
    std::optional<std::string> matched;
  };
  // An absent matched DN differs from an empty one: 68 is sent without any, 50 and 66 with an
  // empty one. For cn=zz,ou=x,o=org neither the entry nor ou=x exists, so o=org is the match.
  const Case cases[] = {
      {"cn=a,o=org", "cn=c", kRoot, 68, std::nullopt},
      {"cn=a,o=org", "CN=C ", kRoot, 68, std::nullopt},
      {"cn=zz,ou=x,o=org", "cn=b", kRoot, 32, "o=org"},
      {"cn=a,o=org", "cn=b", "cn=c,o=org", 50, ""},
      // Its children's stored DNs name it, so a parent keeps its name.
      {"o=org", "o=new", kRoot, 66, ""},
  };
  const std::string before = stored_text(id_);
  for (const Case& c : cases) {
    op_.dn = c.requester;
    ldbm_modrdn(&be_, op_, c.dn, c.new_rdn, 1);
    std::vector<SentResult> r = results();
    // Emptied on each pass, so that the size check counts the results of one case.
    clear_sent();
    ASSERT_EQ(r.size(), 1u) << c.new_rdn;
    EXPECT_EQ(r[0].code, c.code) << c.new_rdn;
    EXPECT_EQ(r[0].matched, c.matched) << c.new_rdn;
    EXPECT_EQ(stored_text(id_), before) << c.new_rdn;
    EXPECT_EQ(id_of("cn=a,o=org"), id_) << c.new_rdn;
    EXPECT_EQ(id_of("cn=b,o=org"), NO_ENTRY_ID) << c.new_rdn;
  }
}

TEST_F(LdbmModrdn, AnAbandonedRenameSendsNothingAndChangesNothing) {
  const std::string before = stored_text(id_);
  // rename_entry looks at the abandon flag after its refusals but before it copies the entry or
  // writes an index key, so no "B" key may appear below.
  op_.abandon();
  EXPECT_EQ(modrdn("cn=a,o=org", "cn=b", 1), kNothingSent);
  EXPECT_EQ(stored_text(id_), before);
  EXPECT_EQ(id_of("cn=a,o=org"), id_);
  EXPECT_EQ(id_of("cn=b,o=org"), NO_ENTRY_ID);
  EXPECT_TRUE(ids(index_read_key(&be_, "cn", INDEX_EQUALITY, "B")).empty());
}

TEST_F(LdbmModrdn, ASchemaViolationOfTheRenamedEntryGives65) {
  objectclass_line("objectclass person requires objectclass, sn, cn");
  schema_check = 1;
  // The new RDN brings an attribute type the class does not allow.
  EXPECT_EQ(modrdn("cn=a,o=org", "uid=a", 0), 65);
  EXPECT_EQ(id_of("cn=a,o=org"), id_);
  // sn is a type the class allows. The old RDN has to stay here: deleting it would take the
  // entry's sole cn value, which the class requires.
  EXPECT_EQ(modrdn("cn=a,o=org", "sn=jones", 0), 0);
}

TEST_F(LdbmModrdn, UntypedNamesKeepTheirSeparator) {
  be_.suffixes.push_back("example.com");
  ASSERT_EQ(add("example.com", {{"dc", {"example"}}}), 0);
  ASSERT_EQ(add("a.example.com", {{"dc", {"a"}}}), 0);
  // Neither name has a type, so renamed_dn joins "b" and the parent "example.com" with the first
  // separator of the old DN, giving "b.example.com".
  EXPECT_EQ(modrdn("a.example.com", "b", 0), 0);
  EXPECT_NE(id_of("b.example.com"), NO_ENTRY_ID);
  // The untyped RDN "b" adds no attribute value, so dc keeps "a".
  EXPECT_EQ(cached_text("b.example.com"), "dn: b.example.com\ndc: a\n");
}

}  // namespace
}  // namespace quarvel

namespace quarvel {
namespace {

// Moves: a leaf goes below another entry in one transaction; its old parent no longer
// counts it as a child, its new one does.
class LdbmMove : public LdbmUpdateTest {
 protected:
  // Builds two sibling parents, ou=x with the child cn=k and ou=y with none, so that a move
  // changes which of them is a leaf.
  void SetUp() override {
    LdbmUpdateTest::SetUp();
    seed();
    ASSERT_EQ(add("ou=x,o=org", {{"objectclass", {"organizationalunit"}}, {"ou", {"x"}}}), 0);
    ASSERT_EQ(add("ou=y,o=org", {{"objectclass", {"organizationalunit"}}, {"ou", {"y"}}}), 0);
    ASSERT_EQ(add("cn=k,ou=x,o=org", {{"objectclass", {"person"}}, {"cn", {"k"}}}), 0);
  }
  // Moves dn below superior under the name rdn, deleting the old RDN's values, and returns the
  // result code sent.
  int move(const std::string& dn, const std::string& rdn, const std::string& superior) {
    ldbm_modrdn(&be_, op_, dn, rdn, 1, &superior);
    return take_code();
  }
};

TEST_F(LdbmMove, ALeafMovesAndItsOldParentMayGo) {
  const EntryId id = id_of("cn=k,ou=x,o=org");
  ASSERT_EQ(move("cn=k,ou=x,o=org", "cn=k", "ou=y,o=org"), 0);
  EXPECT_EQ(id_of("cn=k,ou=y,o=org"), id);
  EXPECT_EQ(dn_lookup_entry(&be_, "cn=k,ou=x,o=org", nullptr), nullptr);
  EXPECT_TRUE(all_synced());
  EXPECT_EQ(del("ou=y,o=org"), LDAP_NOT_ALLOWED_ON_NONLEAF);
  // The list of children of ou=x still holds the moved id, but children_exist no longer counts it,
  // so ou=x can be deleted.
  EXPECT_EQ(del("ou=x,o=org"), 0);
  // And back, with a new name.
  ASSERT_EQ(move("cn=k,ou=y,o=org", "cn=m", "o=org"), 0);
  EXPECT_EQ(id_of("cn=m,o=org"), id);
  // Refused above while cn=k was below it; the second move has made ou=y a leaf again.
  EXPECT_EQ(del("ou=y,o=org"), 0);
}

TEST_F(LdbmMove, Refusals) {
  struct Case {
    const char* dn;
    const char* rdn;
    const char* superior;
    int code;
  };
  // Listed in the order rename_entry makes its checks: ou=x has a child, the new superior is
  // missing, the new superior is the entry itself, and last the new DN equals the present one, so
  // the lookup of the new name finds the entry being moved.
  const Case cases[] = {
      {"ou=x,o=org", "ou=x", "ou=y,o=org", LDAP_NOT_ALLOWED_ON_NONLEAF},
      {"cn=k,ou=x,o=org", "cn=k", "ou=none,o=org", LDAP_NO_SUCH_OBJECT},
      {"cn=a,o=org", "cn=a", "cn=a,o=org", LDAP_UNWILLING_TO_PERFORM},
      {"cn=k,ou=x,o=org", "cn=k", "ou=x,o=org", LDAP_ALREADY_EXISTS},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(move(c.dn, c.rdn, c.superior), c.code) << c.dn << " below " << c.superior;
    // A refused move must leave the entry reachable under its old name.
    EXPECT_NE(id_of(c.dn), NO_ENTRY_ID) << c.dn;
  }
}

}  // namespace
}  // namespace quarvel
