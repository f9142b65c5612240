// Tests of filter evaluation against entries.
#include "filter/filter_eval.h"

#include <gtest/gtest.h>

#include <string>

#include "filter/str2filter.h"
#include "model/attr.h"
#include "model/entry.h"
#include "model/syntax.h"
#include "model/test_log_capture.h"
#include "platform/program_folders.h"

namespace quarvel {
namespace {

// An entry from "type: value" pairs.
std::unique_ptr<Entry> make_entry(std::initializer_list<std::pair<const char*, const char*>> avs) {
  auto e = std::make_unique<Entry>();
  e->dn = "cn=test,o=sample";
  for (const auto& [type, value] : avs) attr_merge(e.get(), type, ValueArray{value});
  return e;
}

// Evaluates with a null access pointer, so no access checks are made and -2 cannot come back. 99
// lies outside the results 0, 1, -1 and -2, so text that fails to parse cannot pass for one of
// them.
int eval(const char* text, Entry* e) {
  std::unique_ptr<Filter> f = str2filter(text);
  EXPECT_NE(f, nullptr) << text;
  return f ? test_filter(nullptr, e, f.get()) : 99;
}

class FilterEval : public ::testing::Test {
 protected:
  void SetUp() override {
    console_mode = true;  // messages to standard error, never into a log file
    attr_syntax_table_clear();
    const char* bin[] = {"jpegphoto", "bin"};
    parse_attribute_line("test.conf", 1, 2, const_cast<char**>(bin));
  }
  void TearDown() override { attr_syntax_table_clear(); }
};

TEST_F(FilterEval, Results) {
  // These pointers own the entries and must outlive the table, which holds raw pointers to them.
  // The entry none lacks cn, so a cn test on it gives -1 where an entry with a different cn gives
  // 1.
  auto m = make_entry({{"cn", "M"}, {"sn", "Smith"}});
  auto n = make_entry({{"cn", "n"}});
  auto a = make_entry({{"cn", "A"}, {"mail", "a@x"}});
  auto none = make_entry({{"sn", "x"}});
  auto abc = make_entry({{"cn", "ABCXYZ"}});
  auto xab = make_entry({{"cn", "XABYZ"}});
  auto dot = make_entry({{"cn", "A.C"}, {"description", "1*2"}});
  auto abc2 = make_entry({{"cn", "ABC"}, {"description", "102"}});
  auto jpeg = make_entry({{"jpegphoto", "ABC"}});
  auto smith = make_entry({{"cn", "Smith"}});
  struct Case {
    const char* filter;
    Entry* e;
    int want;
  };
  // (cn=AB*YZ) becomes ^AB.*YZ$, so XABYZ fails on the anchor although it contains both pieces.
  // Values are canonicalised before matching but pieces are not: Smith is matched as SMITH, which
  // the piece smith misses. NOT turns a nonzero result into 0, so (!(cn=*)) matches an entry
  // without cn, where the presence test alone gives -1.
  const Case cases[] = {
      {"(cn>=M)", m.get(), 0},
      {"(cn>=M)", n.get(), 0},
      {"(cn>=M)", a.get(), 1},
      {"(cn<=M)", m.get(), 0},
      {"(cn<=M)", a.get(), 0},
      {"(cn<=M)", n.get(), 1},
      {"(cn=m)", m.get(), 0},  // both sides canonicalised
      {"(cn=x)", m.get(), 1},
      {"(cn=x)", none.get(), -1},
      {"(cn=*)", none.get(), -1},
      {"(!(cn=*))", none.get(), 0},
      {"(!(cn=M))", m.get(), 1},
      {"(!(mail=*))", m.get(), 0},
      {"(!(mail=*))", a.get(), 1},
      {"(&(cn=M)(sn=smith))", m.get(), 0},
      {"(&(cn=M)(sn=jones))", m.get(), 1},
      {"(&(cn=M)(mail=*))", m.get(), 1},  // -1 inside an AND is a plain failure
      {"(|(cn=x)(sn=smith))", m.get(), 0},
      {"(|(cn=x)(mail=*))", m.get(), 1},
      {"(&)", m.get(), 1},
      {"(|)", m.get(), 1},
      {"(cn=AB*YZ)", abc.get(), 0},
      {"(cn=AB*YZ)", xab.get(), 1},
      {"(cn=*XAB*)", xab.get(), 0},
      {"(cn=A.C*)", dot.get(), 0},
      {"(cn=A.C*)", abc2.get(), 1},      // the dot is literal
      {"(cn=*smith*)", smith.get(), 1},  // text pieces are not folded
      {"(cn=*SMITH*)", smith.get(), 0},
      {"(cn=AB*)", none.get(), -1},
      {"(jpegphoto=AB*)", jpeg.get(), -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(eval(c.filter, c.e), c.want) << c.filter << " on " << c.e->attrs->values[0];
  }
}

// Filters with more terms than the entry is searched directly for: they match when
// the same term alone matches (types found ignoring case, the first of
// a repeated type, "surname" not taken for "sn").
TEST_F(FilterEval, ManyTermsGiveTheResultsOfFew) {
  auto e = make_entry({{"cn", "M"}, {"sn", "Smith"}, {"mail", "a@x"}});
  attr_merge(e.get(), "surname", ValueArray{"Jones"});  // a second "sn", after the first
  for (int i = 0; i < 40; ++i) attr_merge(e.get(), "t" + std::to_string(i), ValueArray{"v"});
  // EntryTypes answers the first 32 look-ups directly and builds its hash at the 33rd, so after 40
  // leading terms the last one is answered from the hash. The leading terms must not settle the
  // result: absent ones fail inside an OR, and present ones match inside an AND, which would
  // otherwise stop before the last term. The capital T also makes the look-up fold case.
  std::string absent;
  std::string present;
  for (int i = 0; i < 40; ++i) {
    absent += "(x" + std::to_string(i) + "=v)";
    present += "(T" + std::to_string(i) + "=*)";
  }
  const std::pair<const char*, std::string> cases[] = {
      {"(CN=m)", "(|" + absent + "(CN=m))"},
      {"(sn=smith)", "(|" + absent + "(sn=smith))"},
      {"(sn=jones)", "(|" + absent + "(sn=jones))"},
      {"(surname=*)", "(|" + absent + "(surname=*))"},
      {"(mail=*x)", "(&" + present + "(mail=*x))"},
      {"(t39=w)", "(&" + present + "(t39=w))"},
      {"(!(t5=v))", "(|" + absent + "(!(t5=v)))"},
  };
  for (const auto& [few, many] : cases) {
    // Compares match against no match rather than the exact codes, because a list reduces a
    // member's -1 to 1: a lone term on a missing attribute gives -1, but 1 inside the OR.
    EXPECT_EQ(eval(many.c_str(), e.get()) == 0, eval(few, e.get()) == 0) << few;
  }
}

TEST_F(FilterEval, SubstringPieceWithAsteriskIsLiteral) {
  Filter f;
  f.choice = FILTER_SUBSTRINGS;
  f.substr_type = "description";
  // Set by hand, because an asterisk in filter text separates pieces. The piece is escaped after
  // its .* prefix, so it finds the asterisk in 1*2 and nothing in 12.
  f.substr_any = {"*"};
  auto star = make_entry({{"description", "1*2"}});
  auto plain = make_entry({{"description", "12"}});
  EXPECT_EQ(test_filter(nullptr, star.get(), &f), 0);
  EXPECT_EQ(test_filter(nullptr, plain.get(), &f), 1);
}

TEST_F(FilterEval, EscapeRegexChars) {
  // Starting with ^ shows that the function appends and leaves what is already there unescaped.
  // Letters and parentheses pass through without a backslash.
  std::string out = "^";
  escape_regex_chars(&out, "a$*+.[\\]^b(c)");
  EXPECT_EQ(out, "^a\\$\\*\\+\\.\\[\\\\\\]\\^b(c)");
}

TEST_F(FilterEval, PatternSpaceLimit) {
  auto e = make_entry({{"cn", std::string(300, 'A').c_str()}});
  Filter f;
  f.choice = FILTER_SUBSTRINGS;
  f.substr_type = "cn";
  f.substr_initial = std::string(255, 'A');  // worst case 510: fits
  EXPECT_EQ(test_filter(nullptr, e.get(), &f), 0);

  // 256 characters need 512 in the worst case and are refused, although these letters need no
  // escaping and the pattern would be 257 long. The check goes by the piece's length, not its
  // contents.
  f.substr_initial = std::string(256, 'A');
  std::string log = capture_log(LOG_ANY, [&] { EXPECT_EQ(test_filter(nullptr, e.get(), &f), -1); });
  EXPECT_NE(log.find("not enough pattern space\n"), std::string::npos) << log;

  // The room left is what the pattern so far leaves: "^" and 200 escaped dots take
  // 401 characters, so a final piece may have (510 - 401 - 2) / 2 = 53 characters.
  auto dots = make_entry({{"cn", (std::string(200, '.') + std::string(60, 'A')).c_str()}});
  f.substr_initial = std::string(200, '.');
  f.substr_final = std::string(53, 'A');
  EXPECT_EQ(test_filter(nullptr, dots.get(), &f), 0);
  // One more character needs 2 * 54 + 2 = 110 where 109 are left; 53 needed 108.
  f.substr_final = std::string(54, 'A');
  EXPECT_EQ(test_filter(nullptr, dots.get(), &f), -1);
}

TEST_F(FilterEval, SubstringLogLines) {
  auto jpeg = make_entry({{"jpegphoto", "ABC"}});
  // Finding the two lines adjacent shows that the binary check returns before a pattern is built
  // or matched, and without the end line that an unsuccessful match writes.
  std::string log = capture_log(LOG_FILTER, [&] { eval("(jpegphoto=A*)", jpeg.get()); });
  EXPECT_NE(log.find("begin test_substring_filter\ntest_substring_filter bin attr\n"),
            std::string::npos)
      << log;
  auto cn = make_entry({{"cn", "B"}});
  log = capture_log(LOG_FILTER, [&] { eval("(cn=A*)", cn.get()); });
  EXPECT_NE(log.find("end test_substring_filter 1\n<= test_filter 1\n"), std::string::npos) << log;
}

TEST_F(FilterEval, Approximate) {
  auto e = make_entry({{"cn", "Dr. John Q. Smith"}});
  struct Case {
    const char* filter;
    int want;
  };
  // After a word is found, the search for the next goes on from the word following it. john smith
  // passes over Dr and Q, while smith john finds Smith and has no words left for john. An
  // assertion of punctuation alone holds no words, so it asks for nothing and the first value
  // matches.
  const Case cases[] = {
      {"(cn~=john smith)", 0}, {"(cn~=jon smith)", 0}, {"(cn~=smith john)", 1},
      {"(cn~=john jones)", 1}, {"(cn~=. ,)", 0},       {"(sn~=smith)", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(eval(c.filter, e.get()), c.want) << c.filter;
  auto empty = std::make_unique<Entry>();
  // With no values the loop over them never runs, so even an assertion without words gives 1
  // instead of 0.
  attr_merge(empty.get(), "cn", ValueArray{});
  EXPECT_EQ(eval("(cn~=. ,)", empty.get()), 1);
}

// How many member tests a filter's evaluation made, counted from the log.
int tests_made(const char* text, Entry* e) {
  // test_node writes one EQUALITY line for each equality node at LOG_FILTER, so the count covers
  // the equality terms and leaves out the AND or OR around them.
  std::string log = capture_log(LOG_FILTER, [&] { eval(text, e); });
  int n = 0;
  for (size_t p = log.find("    EQUALITY\n"); p != std::string::npos;
       p = log.find("    EQUALITY\n", p + 1)) {
    ++n;
  }
  return n;
}

TEST_F(FilterEval, AndStopsAtFirstFailureOrTestsAll) {
  auto e = make_entry({{"cn", "M"}});
  EXPECT_EQ(tests_made("(&(cn=x)(cn=M)(cn=M))", e.get()), 1);
  EXPECT_EQ(tests_made("(&(cn=M)(cn=M)(cn=x))", e.get()), 3);
  EXPECT_EQ(tests_made("(|(cn=M)(cn=x)(cn=y))", e.get()), 3);
}

TEST_F(FilterEval, UnknownKindAndEmptyNot) {
  auto e = make_entry({{"cn", "M"}});
  Filter odd;
  odd.choice = 0x99;
  std::string log =
      capture_log(LOG_ANY, [&] { EXPECT_EQ(test_filter(nullptr, e.get(), &odd), -1); });
  EXPECT_NE(log.find("    unknown filter type 153\n"), std::string::npos) << log;
  EXPECT_EQ(eval("(!)", e.get()), -1);
  EXPECT_EQ(eval("(!(cn=x)(cn=M))", e.get()), 0);  // only the first operand counts
}

// Filters evaluated for a requester: search access is checked per attribute tested.
// The requester here may search everything but mail.
class FilterEvalAccess : public FilterEval {
 protected:
  class NoMail : public SearchAccess {
   public:
    bool may_search(Entry*, const std::string& type, const OctetString*) const override {
      return type != "mail";
    }
  };
  int eval_as(const char* text, Entry* e) {
    std::unique_ptr<Filter> f = str2filter(text);
    return test_filter(&access, e, f.get());
  }
  NoMail access;
};

TEST_F(FilterEvalAccess, RefusedAttributesGiveMinusTwo) {
  // The entry does hold mail, so a -2 comes from the access check and not from a missing
  // attribute. The first four filters go through the four routines that make the check: presence,
  // comparison, substrings and phonetic.
  auto e = make_entry({{"cn", "M"}, {"mail", "m@x"}});
  EXPECT_EQ(eval_as("(mail=*)", e.get()), -2);
  EXPECT_EQ(eval_as("(mail=m@x)", e.get()), -2);
  EXPECT_EQ(eval_as("(mail=m*)", e.get()), -2);
  EXPECT_EQ(eval_as("(mail~=m)", e.get()), -2);
  EXPECT_EQ(eval_as("(!(mail=*))", e.get()), 0);  // a refusal under NOT matches
  EXPECT_EQ(eval_as("(cn=M)", e.get()), 0);
  EXPECT_EQ(eval_as("(|(mail=*)(cn=M))", e.get()), 0);
}

TEST_F(FilterEval, TypesThatAreNoAttributeDescriptionAreUndefined) {
  // Even an entry holding such a type (as text written before types were checked
  // could) never matches one.
  auto e = make_entry({{"cn", "a"}, {"x\nmember", "a"}, {"c_n", "a"}});
  // The entry holds the first two types with a value that would match, so their -1 must come from
  // the attr_desc_valid check made ahead of the look-up. Without that check the four filters would
  // find the attribute and could give 0.
  for (const char* type : {"x\nmember", "c_n", "", "cn:"}) {
    Filter eq;
    eq.choice = FILTER_EQUALITY;
    eq.ava.type = type;
    eq.ava.value = "A";
    Filter present;
    present.choice = FILTER_PRESENT;
    present.type = type;
    Filter sub;
    sub.choice = FILTER_SUBSTRINGS;
    sub.substr_type = type;
    sub.substr_initial = "A";
    Filter approx;
    approx.choice = FILTER_APPROX;
    approx.ava = eq.ava;
    for (const Filter* f : {&eq, &present, &sub, &approx}) {
      EXPECT_EQ(test_filter(nullptr, e.get(), f), -1) << type;
    }
  }
}

}  // namespace
}  // namespace quarvel
