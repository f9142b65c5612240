// Tests of search candidates: the lists each kind of filter gives over a small indexed
// database, and that every candidate list holds all the entries the filter matches.
#include "backend/ldbm/candidates.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "algo/phonetic.h"
#include "backend/ldbm/index_test_support.h"
#include "model/syntax.h"

namespace quarvel {
namespace {

using Ids = std::vector<EntryId>;

// No filter decoder runs here, so the value goes in as given and callers must write it in
// canonical form: "JOHN SMITH" finds the stored "John Smith".
std::unique_ptr<Filter> eq(const std::string& type, const std::string& value) {
  auto f = std::make_unique<Filter>();
  f->choice = FILTER_EQUALITY;
  f->ava = {type, value};
  return f;
}

// Reuses the equality layout because approximate tests read the same type and value pair; only the
// choice decides which branch of candidates_for_filter runs.
std::unique_ptr<Filter> ava(uint32_t choice, const std::string& type, const std::string& value) {
  auto f = eq(type, value);
  f->choice = choice;
  return f;
}

// The type goes into the filter's own field, not into the assertion, since that is where the
// presence branch reads it.
std::unique_ptr<Filter> present(const std::string& type) {
  auto f = std::make_unique<Filter>();
  f->choice = FILTER_PRESENT;
  f->type = type;
  return f;
}

// An absent piece is skipped, while a piece that is present but empty would count as too short and
// give all-IDs. Callers therefore pass {} for a piece the filter does not have.
std::unique_ptr<Filter> substrings(const std::string& type, std::optional<std::string> initial,
                                   std::vector<std::string> any, std::optional<std::string> final) {
  auto f = std::make_unique<Filter>();
  f->choice = FILTER_SUBSTRINGS;
  f->substr_type = type;
  f->substr_initial = std::move(initial);
  f->substr_any = std::move(any);
  f->substr_final = std::move(final);
  return f;
}

// Members are taken by value and moved in, because unique_ptr cannot be copied out of an
// initializer list. The fold pushes them in argument order, which is the order an AND narrows in.
template <typename... Members>
std::unique_ptr<Filter> list(uint32_t choice, Members... members) {
  auto f = std::make_unique<Filter>();
  f->choice = choice;
  (f->members.push_back(std::move(members)), ...);
  return f;
}

// A small directory: cn indexed for everything, sn for equality only, telephone
// numbers for equality and substrings, a binary photo, and the built-in dn index.
class CandidatesTest : public IndexTest {
 protected:
  void SetUp() override {
    IndexTest::SetUp();
    add_spec("cn", INDEX_PRESENCE | INDEX_EQUALITY | INDEX_APPROX | INDEX_SUBSTRING);
    // With equality as its only kind, sn gives all-IDs for presence, approximate and substring
    // tests.
    add_spec("sn", INDEX_EQUALITY);
    add_spec("telephonenumber", INDEX_EQUALITY | INDEX_SUBSTRING,
             ValueSyntax::CaseIgnore | ValueSyntax::Telephone);
    add_spec("photo", INDEX_PRESENCE | INDEX_EQUALITY | INDEX_SUBSTRING, ValueSyntax::Binary);
    add_spec("dn", INDEX_SUBSTRING | INDEX_BUILTIN,
             ValueSyntax::CaseIgnore | ValueSyntax::DnSyntax);
    write(1, "cn=John Smith, o=Acme", {{"cn", {"John Smith"}}, {"sn", {"Smith"}}});
    // Smyth shares its phonetic code with entry 1's Smith but not its equality key, which
    // separates approximate from equality results. The telephone number is looked up as "123",
    // without its separators.
    write(2, "cn=Ann Smyth,o=Acme",
          {{"cn", {"Ann Smyth"}}, {"sn", {"Smyth"}}, {"telephonenumber", {"1-2 3"}}});
    write(3, "cn=ABCD,o=Other", {{"cn", {"ABCD"}}, {"photo", {"\x01\x02\x03"}}});
    // Holds the pieces ABC and BCD and ends in CD, yet does not contain ABCD. This makes it the
    // false candidate that shows a list may be larger than the set of matches.
    write(4, "cn=ABC BCD,o=Other", {{"cn", {"ABC BCD"}}});
    // Has no cn, so it stays out of every list read from the cn index, and its o attribute has no
    // index of its own.
    write(5, "o=Empty", {{"o", {"Empty"}}});
  }

  // Returns void because ASSERT_EQ needs it; a failure leaves this helper only, and SetUp goes on
  // with the next entry.
  void write(EntryId id, const std::string& dn,
             const std::vector<std::pair<std::string, ValueArray>>& attrs) {
    auto e = make_entry(id, dn, attrs);
    ASSERT_EQ(index_write_entry(&be_, nullptr, e.get()), 0);
  }

  // A null list comes out as an empty Ids, so {} in the tables below means that no entry can
  // match, while kAll means that the index narrowed nothing.
  Ids candidates(const Filter* f) { return members(candidates_for_filter(&be_, f).get()); }
};

TEST_F(CandidatesTest, EachFilterKindGivesItsCandidates) {
  struct Case {
    const char* what;
    std::unique_ptr<Filter> filter;
    Ids ids;
  };
  // For "JON SMYTHE" the first word shares its code with John and the second with both Smith and
  // Smyth, so the intersection is {1}. QUIXOTE has a code but no key, which ends the narrowing
  // with null. " 12, 3 " yields no code at all, so nothing is narrowed and the result is all-IDs.
  Case cases[] = {
      {"equality reads one key", eq("cn", "JOHN SMITH"), {1}},
      {"equality of a missing value", eq("cn", "NOBODY"), {}},
      {"equality on an equality-only index", eq("sn", "SMYTH"), {2}},
      {"equality, not indexed", eq("o", "EMPTY"), kAll},
      {"presence", present("cn"), {1, 2, 3, 4}},
      {"presence, not indexed for presence", present("sn"), kAll},
      {"presence, not indexed", present("o"), kAll},
      {"greater-or-equal", ava(FILTER_GE, "cn", "A"), kAll},
      {"less-or-equal", ava(FILTER_LE, "cn", "Z"), kAll},
      {"approximate: Smith sounds like Smyth", ava(FILTER_APPROX, "cn", "SMITH"), {1, 2}},
      {"approximate of two words", ava(FILTER_APPROX, "cn", "JON SMYTHE"), {1}},
      {"approximate word not there", ava(FILTER_APPROX, "cn", "SMITH QUIXOTE"), {}},
      {"approximate, not indexed", ava(FILTER_APPROX, "sn", "SMITH"), kAll},
      {"approximate without words", ava(FILTER_APPROX, "cn", " 12, 3 "), kAll},
      {"approximate with an empty value", ava(FILTER_APPROX, "cn", ""), kAll},
      {"unknown filter kind", ava(0xA9, "cn", "JOHN SMITH"), {}},
  };
  for (Case& c : cases) EXPECT_EQ(candidates(c.filter.get()), c.ids) << c.what;
  EXPECT_EQ(candidates(nullptr), Ids{});
}

TEST_F(CandidatesTest, SubstringPiecesReadTheirKeys) {
  struct Case {
    const char* what;
    std::unique_ptr<Filter> filter;
    Ids ids;
  };
  // An anchored piece needs two characters and an unanchored one three: "AB" works as an initial
  // piece but not as a middle one. "*BC BCD" drops entry 3 because its keys include ones with the
  // space. For "AB*TH" the lists {3,4} and {1,2} have nothing in common. Without any piece the
  // running list stays null.
  Case cases[] = {
      {"AB*", substrings("cn", "AB", {}, {}), {3, 4}},
      {"A*: initial too short", substrings("cn", "A", {}, {}), kAll},
      {"*AB*: any too short", substrings("cn", {}, {"AB"}, {}), kAll},
      {"*ABCD: CD$, ABC and BCD", substrings("cn", {}, {}, "ABCD"), {3, 4}},
      {"*BC BCD", substrings("cn", {}, {}, "BC BCD"), {4}},
      {"*BCD", substrings("cn", {}, {}, "BCD"), {3, 4}},
      {"*ABCD*: pieces in another arrangement too", substrings("cn", {}, {"ABCD"}, {}), {3, 4}},
      {"JO*SM*TH", substrings("cn", "JO", {"SMI"}, "TH"), {1}},
      {"AB*TH: no common entry", substrings("cn", "AB", {}, "TH"), {}},
      {"*QQQ*: missing key", substrings("cn", {}, {"QQQ"}, {}), {}},
      {"no pieces", substrings("cn", {}, {}, {}), {}},
      {"not indexed for substrings", substrings("sn", "SM", {}, {}), kAll},
      {"telephone", substrings("telephonenumber", "12", {}, "23"), {2}},
      // Canonicalising "1-" in place leaves "1" with the size of 2: too short.
      {"telephone piece shortened in place",
       substrings("telephonenumber", std::string("1\0", 2), {}, {}), kAll},
      {"subtree by dn suffix", substrings("dn", {}, {}, ",O=ACME"), {1, 2}},
  };
  for (Case& c : cases) EXPECT_EQ(candidates(c.filter.get()), c.ids) << c.what;
}

// The lookup must stop at the first NUL: a key made from all 5 bytes would differ from the stored
// "123" and miss entry 2.
TEST_F(CandidatesTest, ValuesEndAtTheirFirstNul) {
  // The equality value "1-2 3" canonicalised in place: "123" in 5 bytes.
  auto f = eq("telephonenumber", std::string("123\0\0", 5));
  EXPECT_EQ(candidates(f.get()), Ids{2});
}

TEST_F(CandidatesTest, AndIntersectsOrUnites) {
  struct Case {
    const char* what;
    std::unique_ptr<Filter> filter;
    Ids ids;
  };
  // An all-IDs member leaves the other list of an AND as it is, but turns a whole OR into all-IDs.
  // The three-member AND guards the early return: narrow takes a null running list to mean "first
  // member", so going on after the empty intersection would let the last member bring every entry
  // back.
  Case cases[] = {
      {"and", list(FILTER_AND, present("cn"), eq("sn", "SMYTH")), {2}},
      {"and with an unindexed member", list(FILTER_AND, eq("o", "X"), eq("sn", "SMITH")), {1}},
      {"and of disjoint lists", list(FILTER_AND, eq("sn", "SMITH"), eq("sn", "SMYTH")), {}},
      {"and stays empty after a third member",
       list(FILTER_AND, eq("sn", "SMITH"), eq("sn", "SMYTH"), present("o")),
       {}},
      {"and with a member without candidates",
       list(FILTER_AND, present("o"), eq("cn", "NOBODY")),
       {}},
      {"and of only unindexed members", list(FILTER_AND, present("o"), present("sn")), kAll},
      {"or", list(FILTER_OR, eq("sn", "SMITH"), eq("cn", "ABCD")), {1, 3}},
      {"or with an all-IDs member", list(FILTER_OR, eq("sn", "SMITH"), present("o")), kAll},
      {"or whose members give nothing",
       list(FILTER_OR, eq("cn", "NOBODY"), eq("sn", "NOBODY")),
       {}},
      {"or skips a member without candidates",
       list(FILTER_OR, eq("cn", "NOBODY"), eq("sn", "SMYTH"), eq("cn", "NONE")),
       {2}},
      {"empty and", list(FILTER_AND), {}},
      {"empty or", list(FILTER_OR), {}},
      {"nested",
       list(FILTER_AND, present("cn"), list(FILTER_OR, eq("sn", "SMITH"), eq("cn", "ABCD"))),
       {1, 3}},
  };
  for (Case& c : cases) EXPECT_EQ(candidates(c.filter.get()), c.ids) << c.what;
}

// A negation's candidates are every entry: the operand's candidates may hold entries
// that do not match it, and those match the negation.
TEST_F(CandidatesTest, NotGivesEveryEntry) {
  // Here the operand's list {1} is exact, and the negation still gives all-IDs: the code never
  // looks at the operand.
  auto explicit_operand = list(FILTER_NOT, eq("sn", "SMITH"));
  EXPECT_TRUE(is_all_ids(candidates_for_filter(&be_, explicit_operand.get()).get()));
  // Subtracting an all-IDs operand would leave nothing, although entries without o match the
  // negation.
  auto all_operand = list(FILTER_NOT, present("o"));
  EXPECT_TRUE(is_all_ids(candidates_for_filter(&be_, all_operand.get()).get()));

  // Entry 4 ("ABC BCD") is a candidate of (cn=*ABCD*) without matching it, so it
  // matches (!(cn=*ABCD*)) and must stay a candidate of the negation.
  auto operand = substrings("cn", {}, {"ABCD"}, {});
  // Checked before the operand is moved into the negation, which leaves the pointer null. The rest
  // of the test means something only if entry 4 really is in this list.
  ASSERT_EQ(candidates(operand.get()), (Ids{3, 4}));
  auto negation = list(FILTER_NOT, std::move(operand));
  IdListPtr result = candidates_for_filter(&be_, negation.get());
  ASSERT_NE(result, nullptr);
  EXPECT_TRUE(is_all_ids(result.get()));
}

// Only the presence key is written for binary values; the other kinds narrow nothing.
TEST_F(CandidatesTest, BinaryAttributeIsIndexedForPresenceOnly) {
  EXPECT_EQ(candidates(present("photo").get()), Ids{3});
  // The photo index asks for equality and substring keys too, but its binary syntax prevents them.
  // The answer must then be all-IDs, since null would hide entry 3, which does hold this value.
  EXPECT_EQ(candidates(eq("photo", "\x01\x02\x03").get()), kAll);
  EXPECT_EQ(candidates(substrings("photo", {}, {"\x01\x02\x03"}, {}).get()), kAll);
  EXPECT_EQ(candidates(ava(FILTER_APPROX, "photo", "PHOTO").get()), kAll);
}

TEST_F(CandidatesTest, HostileTypesOpenNoFile) {
  // Asks for all four kinds of key by default, so the all-IDs answers below are checked with that
  // default in place.
  add_spec("default", INDEX_PRESENCE | INDEX_EQUALITY | INDEX_APPROX | INDEX_SUBSTRING);
  // Taken after the setup has written its entries, so a difference at the end can only come from
  // the lookups.
  std::set<std::string> before = files();
  // An index name is joined to the database directory with "/", so a type such as "../x" would
  // lead out of it if it were used as a file name.
  for (const char* type : {"../x", "id2entry", "dn2id", "/tmp/x", ".x"}) {
    EXPECT_EQ(candidates(eq(type, "A").get()), kAll) << type;
    EXPECT_EQ(candidates(present(type).get()), kAll) << type;
    EXPECT_EQ(candidates(ava(FILTER_APPROX, type, "SMITH").get()), kAll) << type;
    // The pieces are long enough for keys, and SMITH above has a phonetic code, so all-IDs here
    // comes from the type and not from a value too short to look up.
    EXPECT_EQ(candidates(substrings(type, "ABC", {"DEF"}, "GHI").get()), kAll) << type;
  }
  EXPECT_EQ(files(), before);
}

}  // namespace
}  // namespace quarvel
