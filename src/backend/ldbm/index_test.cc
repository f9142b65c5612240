// Tests of the attribute indexes: the keys written for values of each syntax, the
// index definitions that apply to a type, reading keys and substring pieces, and the
// types that never name an index file.
#include "backend/ldbm/index.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "algo/phonetic.h"
#include "backend/ldbm/index_spec.h"
#include "backend/ldbm/index_test_support.h"
#include "model/syntax.h"
#include "model/value.h"

namespace quarvel {
namespace {

using Keys = std::set<std::string>;
// Leaves out the approximate kind, so expected key sets built on this mask can be written as plain
// literals with no phonetic_code call.
constexpr int kPresEqSub = INDEX_PRESENCE | INDEX_EQUALITY | INDEX_SUBSTRING;
constexpr int kAllKinds = kPresEqSub | INDEX_APPROX;

TEST(IndexKeyPrefix, OnePrefixPerKind) {
  EXPECT_EQ(index_key_prefix(INDEX_PRESENCE), 0);
  EXPECT_EQ(index_key_prefix(INDEX_EQUALITY), '=');
  EXPECT_EQ(index_key_prefix(INDEX_APPROX), '~');
  EXPECT_EQ(index_key_prefix(INDEX_SUBSTRING), '*');
  EXPECT_EQ(index_key_prefix(INDEX_BUILTIN), 0);
  // Equality and substring together make 2 | 8 = 10, which matches no case of the switch. The
  // function takes one kind at a time, not a mask.
  EXPECT_EQ(index_key_prefix(INDEX_EQUALITY | INDEX_SUBSTRING), 0);
}

// Each case defines its own type and so fills its own file. The whole key set of that file is
// compared, so a surplus key fails the test just as a missing one does. The keys are listed
// without their closing NUL.
TEST_F(IndexTest, KeysWrittenForOneValueOfEachSyntax) {
  struct Case {
    const char* type;
    int mask;
    int syntax;
    std::string value;
    Keys keys;
  };
  // The short values mark the limits of the substring keys. "x" has one character and fails n > 1,
  // so it gives none. "xy" gives both anchored keys, but no run of three, since 0 + 3 <= 2 is
  // false. The telephone case asks for all kinds yet expects no "~" key, because digits yield no
  // phonetic code and empty codes are skipped.
  const Case cases[] = {
      {"cn",
       kAllKinds,
       ValueSyntax::CaseIgnore,
       "Smith",
       {"*", "=SMITH", "~" + phonetic_code("SMITH"), "*^SM", "*TH$", "*SMI", "*MIT", "*ITH"}},
      // The pieces come from the canonical text 123, not from the 5 bytes received.
      {"telephonenumber",
       kAllKinds,
       ValueSyntax::CaseIgnore | ValueSyntax::Telephone,
       "1-2 3",
       {"*", "=123", "*^12", "*23$", "*123"}},
      {"sn", kPresEqSub, ValueSyntax::CaseIgnore, "x", {"*", "=X"}},
      {"givenname", kPresEqSub, ValueSyntax::CaseIgnore, "xy", {"*", "=XY", "*^XY", "*XY$"}},
      {"uid", kPresEqSub, ValueSyntax::CaseExact, "MiX", {"*", "=MiX", "*^Mi", "*iX$", "*MiX"}},
      {"seealso",
       INDEX_EQUALITY,
       ValueSyntax::CaseIgnore | ValueSyntax::DnSyntax,
       "cn=a, o=b",
       {"=CN=A,O=B"}},
      {"jpegphoto", kAllKinds, ValueSyntax::Binary, std::string("ab\0cd", 5), {"*"}},
      {"description",
       INDEX_APPROX,
       ValueSyntax::CaseIgnore,
       "red fox",
       {"~" + phonetic_code("RED"), "~" + phonetic_code("FOX")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    add_spec(c.type, c.mask, c.syntax);
    ASSERT_EQ(index_write_values(&be_, nullptr, c.type, ValueArray{c.value}, 7), 0);
    EXPECT_EQ(keys_in(c.type), c.keys);
    // The key set alone would not show which entry was listed, so the ID list under each key is
    // checked too.
    for (const std::string& key : c.keys)
      EXPECT_EQ(ids_under(c.type, key), std::vector<EntryId>{7});
  }
}

// Both values of entry 5 produce the presence key "*". index_write_values sorts the keys and drops
// repeats before writing, so 5 is listed there once. The later call for entry 9 extends the lists
// already stored under "*" and "=AB" and leaves "=CD" alone.
TEST_F(IndexTest, EveryValueAddsItsIdOnce) {
  add_spec("cn", kPresEqSub);
  ASSERT_EQ(index_write_values(&be_, nullptr, "cn", ValueArray{"ab", "cd"}, 5), 0);
  ASSERT_EQ(index_write_values(&be_, nullptr, "cn", ValueArray{"ab"}, 9), 0);
  EXPECT_EQ(ids_under("cn", "*"), (std::vector<EntryId>{5, 9}));
  EXPECT_EQ(ids_under("cn", "=AB"), (std::vector<EntryId>{5, 9}));
  EXPECT_EQ(ids_under("cn", "=CD"), (std::vector<EntryId>{5}));
}

TEST_F(IndexTest, BinaryValuesGetOnlyOnePresenceKey) {
  // The equality bit is removed by index_masks_for: (2 | 1) & 1 leaves presence. The value loop
  // then emits "*" for "one" and stops before it reaches "two".
  add_spec("usercertificate", INDEX_EQUALITY | INDEX_PRESENCE, ValueSyntax::Binary);
  ASSERT_EQ(index_write_values(&be_, nullptr, "usercertificate", ValueArray{"one", "two"}, 3), 0);
  EXPECT_EQ(keys_in("usercertificate"), Keys{"*"});
  EXPECT_EQ(ids_under("usercertificate", "*"), std::vector<EntryId>{3});
}

TEST_F(IndexTest, EntryIndexesItsNormalisedDnAndEveryAttribute) {
  // INDEX_BUILTIN is a bit in the mask for which no key is written; the substring bit alone
  // produces the dn keys expected below.
  add_spec("dn", INDEX_SUBSTRING | INDEX_BUILTIN, ValueSyntax::CaseIgnore | ValueSyntax::DnSyntax);
  add_spec("cn", INDEX_EQUALITY);
  auto e = make_entry(4, "cn=Al, o=B", {{"cn", {"Al", "Bo"}}, {"mail", {"x@y"}}});
  EXPECT_EQ(index_write_entry(&be_, nullptr, e.get()), 0);
  // The DN is normalised to CN=AL,O=B before it is cut. Its 9 characters give 7 runs of three, and
  // the two anchored keys bring the total to 9.
  EXPECT_EQ(keys_in("dn"),
            (Keys{"*^CN", "*=B$", "*CN=", "*N=A", "*=AL", "*AL,", "*L,O", "*,O=", "*O=B"}));
  EXPECT_EQ(keys_in("cn"), (Keys{"=AL", "=BO"}));
  EXPECT_FALSE(std::filesystem::exists(path_of("mail")));  // not indexed
}

TEST_F(IndexTest, ModificationsIndexAddedAndReplacedValuesOnly) {
  add_spec("cn", INDEX_EQUALITY);
  // The 0x80 flag is masked off before the operation is compared, so the first item counts as a
  // plain add. Both deletes are skipped by their operation, whether or not they carry values. The
  // two remaining values are gathered under "cn" and written by one call.
  std::vector<Modification> mods = {
      {MOD_ADD | 0x80, "cn", ValueArray{"added"}},
      {MOD_DELETE, "cn", ValueArray{"deleted"}},
      {MOD_REPLACE, "cn", ValueArray{"replaced"}},
      {MOD_DELETE, "cn", std::nullopt},
  };
  EXPECT_EQ(index_write_mods(&be_, nullptr, mods, 8), 0);
  EXPECT_EQ(keys_in("cn"), (Keys{"=ADDED", "=REPLACED"}));
}

TEST_F(IndexTest, FileThatCannotBeOpenedFailsWritesAndReads) {
  add_spec("cn", kAllKinds);
  // The changed path must still be short enough for index_type_is_file_name. If it were too long,
  // the type would count as not indexed and the writes would return 0 instead of -1.
  li_->directory = folder_ + "/missing";
  EXPECT_EQ(index_write_values(&be_, nullptr, "cn", ValueArray{"a"}, 1), -1);
  EXPECT_EQ(index_write_mods(&be_, nullptr, {{MOD_ADD, "cn", ValueArray{"a"}}}, 1), -1);
  auto e = make_entry(1, "cn=a", {{"cn", {"a"}}});
  // An entry whose keys cannot all be written is refused, not stored with some left out.
  EXPECT_EQ(index_write_entry(&be_, nullptr, e.get()), -1);
  // Null is also the answer for a key that does not exist, so a caller cannot tell the two cases
  // apart from the result.
  EXPECT_EQ(index_read_key(&be_, "cn", INDEX_EQUALITY, "A"), nullptr);
  // Types that are not indexed need no file.
  EXPECT_EQ(index_write_values(&be_, nullptr, "sn", ValueArray{"a"}, 1), 0);
}

TEST_F(IndexTest, DefinitionsApplyByNameThenByDefault) {
  // Registers phone with the telephone syntax. The "default" definition supplies only its mask,
  // and the syntax is then looked up by type, so this has to come before the masks are read.
  parse_attribute_line("test", 0, {"phone", "tel"});
  add_spec("CN", INDEX_PRESENCE, ValueSyntax::CaseExact);
  // CaseExact here differs from the syntaxes expected for phone and description, so the test would
  // notice if the default's own syntax were applied to them.
  add_spec("default", INDEX_EQUALITY, ValueSyntax::CaseExact);
  struct Case {
    const char* type;
    int mask;
    int syntax;
  };
  const Case cases[] = {
      {"cn", INDEX_PRESENCE, ValueSyntax::CaseExact},  // its own definition, any case
      {"phone", INDEX_EQUALITY, ValueSyntax::CaseIgnore | ValueSyntax::Telephone},
      {"description", INDEX_EQUALITY, ValueSyntax::CaseIgnore},
  };
  for (const Case& c : cases) {
    int mask = -1;
    int syntax = -1;
    index_masks_for(li_, c.type, &mask, &syntax);
    EXPECT_EQ(mask, c.mask) << c.type;
    EXPECT_EQ(syntax, c.syntax) << c.type;
  }
  // With "index default eq", an attribute without a definition of its own is indexed
  // for equality with its own syntax.
  ASSERT_EQ(index_write_values(&be_, nullptr, "phone", ValueArray{"1-2 3"}, 2), 0);
  EXPECT_EQ(keys_in("phone"), Keys{"=123"});
  // The syntax table is not part of one database's definitions; clearing it keeps the phone entry
  // from reaching later tests in the same process.
  attr_syntax_table_clear();
}

TEST_F(IndexTest, NoDefinitionMeansNotIndexed) {
  int mask = -1;
  int syntax = -1;
  index_masks_for(li_, "cn", &mask, &syntax);
  EXPECT_EQ(mask, 0);
  // All-IDs means the index cannot narrow the search. Null would mean no candidates, and entries
  // that do match would be lost.
  EXPECT_TRUE(is_all_ids(index_read_key(&be_, "cn", INDEX_PRESENCE, "*").get()));
  EXPECT_EQ(index_write_values(&be_, nullptr, "cn", ValueArray{"a"}, 1), 0);
  EXPECT_TRUE(files().empty());
}

TEST_F(IndexTest, ReadingAKindTheTypeIsNotIndexedForGivesAllIds) {
  IndexSpec* def = add_spec("cn", kAllKinds);
  ASSERT_EQ(index_write_values(&be_, nullptr, "cn", ValueArray{"abc"}, 3), 0);
  EXPECT_EQ(members(index_read_key(&be_, "cn", INDEX_EQUALITY, "ABC").get()),
            std::vector<EntryId>{3});
  EXPECT_EQ(index_read_key(&be_, "cn", INDEX_EQUALITY, "ABD"), nullptr);
  // Definitions are looked up again on every call, so changing the mask through this pointer takes
  // effect at the next read.
  def->mask = INDEX_PRESENCE;  // the equality keys are still in the file
  EXPECT_TRUE(is_all_ids(index_read_key(&be_, "cn", INDEX_EQUALITY, "ABC").get()));
  EXPECT_EQ(members(index_read_key(&be_, "cn", INDEX_PRESENCE, "*").get()),
            std::vector<EntryId>{3});
}

TEST_F(IndexTest, KeyPiecesEndAtTheirFirstNul) {
  add_spec("cn", INDEX_EQUALITY);
  ASSERT_EQ(index_write_values(&be_, nullptr, "cn", ValueArray{std::string("ab\0zz", 5)}, 3), 0);
  EXPECT_EQ(keys_in("cn"), Keys{"=AB"});
  // The piece is cut at its first NUL and then given a single NUL of its own. Without the cut, the
  // key would end in three NULs and miss the stored "=AB".
  EXPECT_EQ(members(index_read_key(&be_, "cn", INDEX_EQUALITY, std::string("AB\0\0", 4)).get()),
            std::vector<EntryId>{3});
}

TEST_F(IndexTest, BinaryTypeIsIndexedForPresenceOnly) {
  add_spec("photo", kAllKinds, ValueSyntax::Binary);
  ASSERT_EQ(index_write_values(&be_, nullptr, "photo", ValueArray{"abcd"}, 3), 0);
  int mask = 0;
  int syntax = 0;
  index_masks_for(li_, "photo", &mask, &syntax);
  EXPECT_EQ(mask, INDEX_PRESENCE);
  EXPECT_EQ(members(index_read_key(&be_, "photo", INDEX_PRESENCE, "*").get()),
            std::vector<EntryId>{3});
  // The definition asks for all kinds, but reads go through the same reduced mask as writes.
  // Otherwise this would look for a key that was never written and get null, which would hide
  // entry 3.
  EXPECT_TRUE(is_all_ids(index_read_key(&be_, "photo", INDEX_EQUALITY, "abcd").get()));
  EXPECT_TRUE(is_all_ids(index_read_key(&be_, "photo", INDEX_SUBSTRING, "abc").get()));
  EXPECT_TRUE(is_all_ids(index_read_key(&be_, "photo", INDEX_APPROX, "ABK").get()));
}

// Shows that the result is a set of candidates, not of matches. "ABC BCD" does not contain ABCD,
// yet entry 2 is returned because it has both the ABC and BCD keys. For ABCD anchored at the
// start, "*^AB" lists 1, 2 and 4, and the two runs list 1, 2 and 3, which leaves 1 and 2.
TEST_F(IndexTest, SubstringPiecesIntersectTheirKeys) {
  add_spec("cn", INDEX_SUBSTRING);
  ASSERT_EQ(index_write_values(&be_, nullptr, "cn", ValueArray{"ABCD"}, 1), 0);
  ASSERT_EQ(index_write_values(&be_, nullptr, "cn", ValueArray{"ABC BCD"}, 2), 0);
  ASSERT_EQ(index_write_values(&be_, nullptr, "cn", ValueArray{"XABCDE"}, 3), 0);
  ASSERT_EQ(index_write_values(&be_, nullptr, "cn", ValueArray{"ABX"}, 4), 0);
  struct Case {
    const char* piece;
    char anchor;
    std::vector<EntryId> ids;
  };
  const Case cases[] = {
      {"ABCD", 0, {1, 2, 3}},  // ABC and BCD anywhere, also apart
      {"ABCD", '^', {1, 2}},   // and starting with AB
      {"BCD", '$', {1, 2}},    // ending with CD
      {"AB", '^', {1, 2, 4}},  // the anchored key alone
      {"ABCDE", 0, {3}},       //
      {"QQQ", 0, {}},          // a missing key: no candidates
      {"ABX", '$', {4}},       //
      {"CDX", 0, {}},          // missing third piece
  };
  for (const Case& c : cases) {
    IdListPtr list = index_read_substring(&be_, "cn", c.piece, c.anchor);
    EXPECT_EQ(members(list.get()), c.ids) << c.piece << " anchor " << int(c.anchor);
  }
  // Pieces too short for a key narrow nothing.
  EXPECT_TRUE(is_all_ids(index_read_substring(&be_, "cn", "A", '^').get()));
  // Two characters anywhere in a value match no single key, since unanchored keys hold three. With
  // an anchor the same piece is long enough.
  EXPECT_TRUE(is_all_ids(index_read_substring(&be_, "cn", "AB", 0).get()));
}

TEST_F(IndexTest, TypesThatCannotNameAFileAreNotIndexed) {
  // With a default definition for all kinds, every type would be indexed if its name were
  // accepted, so a mask of 0 below can come only from the name check.
  add_spec("default", kAllKinds);
  std::filesystem::path outside = std::filesystem::path(folder_).parent_path() / "x.db2";
  // Remembers whether the file was there beforehand, so that one left by something else does not
  // fail the final comparison.
  bool outside_existed = std::filesystem::exists(outside);
  // A name with a dot must be a numeric identifier: "1..2" fails at its second dot, "1.2." ends
  // without a digit, and "a.b" has letters. The entry store's names are refused in any case. The
  // 300-letter name exceeds the 255 characters allowed with the suffix.
  const std::string hostile[] = {
      "../x",
      "id2entry",
      "ID2ENTRY",
      "dn2id",
      "a/b",
      "/etc/passwd",
      ".x",
      ".",
      "..",
      "1..2",
      "1.2.",
      "a.b",
      "a b",
      "a\\b",
      "",
      std::string("cn\0x", 4),
      std::string(300, 'a'),
  };
  for (const std::string& type : hostile) {
    SCOPED_TRACE(type);
    int mask = -1;
    int syntax = 0;
    index_masks_for(li_, type, &mask, &syntax);
    EXPECT_EQ(mask, 0);
    EXPECT_EQ(index_write_values(&be_, nullptr, type, ValueArray{"value"}, 1), 0);
    EXPECT_EQ(index_write_mods(&be_, nullptr, {{MOD_ADD, type, ValueArray{"value"}}}, 1), 0);
    EXPECT_TRUE(is_all_ids(index_read_key(&be_, type, INDEX_EQUALITY, "VALUE").get()));
    EXPECT_TRUE(is_all_ids(index_read_substring(&be_, type, "VALUE", 0).get()));
  }
  auto e = make_entry(1, "cn=x", {{"../x", {"v"}}, {"id2entry", {"v"}}, {"dn2id", {"v"}}});
  // Attributes with refused names are passed over without failing the entry. Its DN is still
  // indexed, through the default definition, so dn.db2 is the only file.
  EXPECT_EQ(index_write_entry(&be_, nullptr, e.get()), 0);
  EXPECT_EQ(files(), (std::set<std::string>{"dn.db2"}));
  EXPECT_EQ(std::filesystem::exists(outside), outside_existed);

  // Plain names, numeric object identifiers and id2children are index files.
  for (const char* type : {"x-y", "2.5.4.3", "id2children", "cn"}) {
    EXPECT_EQ(index_write_values(&be_, nullptr, type, ValueArray{"v"}, 1), 0);
    EXPECT_TRUE(std::filesystem::exists(path_of(type))) << type;
  }
}

TEST_F(IndexTest, TypeNamesTheirFileInCanonicalForm) {
  add_spec("sn", INDEX_EQUALITY);
  // The write uses "SN" and the read "Sn", while the definition says "sn". The file is opened
  // under the canonical type in both directions; otherwise the spellings could lead to separate
  // files and the read would miss the key.
  ASSERT_EQ(index_write_values(&be_, nullptr, "SN", ValueArray{"a"}, 1), 0);
  EXPECT_EQ(files(), (std::set<std::string>{"sn.db2"}));
  EXPECT_EQ(members(index_read_key(&be_, "Sn", INDEX_EQUALITY, "A").get()),
            std::vector<EntryId>{1});
}

}  // namespace
}  // namespace quarvel
