// Tests of the attribute syntax table and the "attribute" configuration line.
#include "model/syntax.h"

#include <gtest/gtest.h>

#include "model/test_log_capture.h"
#include "model/value.h"
#include "platform/debug_log.h"
#include "platform/fatal_exit.h"

namespace quarvel {
namespace {

// Sends attribute lines through the parser and checks the outcome from two sides: the syntax a
// name then yields, and the text that was logged. The table and log_mask are process-wide, so the
// fixture resets both around each test. Where a line is meant to fail, a hook that throws takes
// the place of the process exit, which lets the test go on and read the message.
class SyntaxTable : public ::testing::Test {
 protected:
  void SetUp() override {
    attr_syntax_table_clear();
    // The duplicate test relies on this mask also letting LOG_ARGS messages through.
    log_mask = LOG_ANY;
  }
  void TearDown() override {
    attr_syntax_table_clear();
    log_mask = 256;
  }
  // Runs one line and returns what it logged.
  std::string line(int lineno, std::vector<std::string> words) {
    // Hands on the current log_mask, so a test can change the mask first and see what then gets
    // logged.
    return capture_log(log_mask, [&] { parse_attribute_line("test.conf", lineno, words); });
  }
};

TEST_F(SyntaxTable, KeywordsInAnyCase) {
  // The numbers are combined bits: 9 is CaseIgnore (1) with Telephone (8), and 17 is CaseIgnore
  // with DnSyntax (16).
  const std::pair<const char*, int> cases[] = {
      {"caseignorestring", 1}, {"CIS", 1}, {"telephone", 9}, {"Tel", 9}, {"DN", 17},
      {"caseExactString", 2},  {"ces", 2}, {"binary", 4},    {"BIN", 4},
  };
  int n = 0;
  for (const auto& [word, syntax] : cases) {
    // Every case needs a fresh first name (a0, a1, ...): a repeated one would be discarded and the
    // lookup would give the earlier syntax.
    std::string name = "a" + std::to_string(n++);
    EXPECT_EQ(line(1, {name, word}), "");
    EXPECT_EQ(attr_type_syntax(name), syntax) << word;
  }
}

TEST_F(SyntaxTable, LookupByFirstThenOtherNames) {
  line(1, {"telephonenumber", "phone", "tel"});
  line(2, {"jpegphoto", "photo", "bin"});
  line(3, {"other", "photo", "ces"});
  EXPECT_EQ(attr_type_syntax("TelephoneNumber"), 9);
  EXPECT_EQ(attr_type_syntax("PHONE"), 9);
  EXPECT_EQ(attr_type_syntax("photo"), 4);  // the earlier line wins
  EXPECT_EQ(attr_type_syntax("never"), ValueSyntax::CaseIgnore);
  EXPECT_EQ(attr_type_syntax("tel"), ValueSyntax::CaseIgnore);  // the syntax word is no name
}

// A bad line is reported and ends through fatal_exit (an error of the configuration).
TEST_F(SyntaxTable, BadLinesAreErrors) {
  struct Left {};
  // Throwing is what takes control out of parse_attribute_line at the point of failure, before it
  // can go on to use the bad words.
  const FatalExitHook previous = set_fatal_exit_hook([](int) { throw Left{}; });
  auto bad_line = [&](int lineno, std::vector<std::string> words) {
    bool left = false;
    std::string out = capture_log(log_mask, [&] {
      // The exception is caught inside the captured code so that capture_log runs to its end,
      // collects the output and restores log_mask.
      try {
        parse_attribute_line("test.conf", lineno, words);
      } catch (const Left&) {
        left = true;
      }
    });
    EXPECT_TRUE(left) << lineno;
    return out;
  };
  EXPECT_EQ(bad_line(4, {"cn"}),
            "test.conf: line 4: missing name in \"attribute <name>+ <syntax>\"\n");
  EXPECT_EQ(bad_line(5, {}), "test.conf: line 5: missing name in \"attribute <name>+ <syntax>\"\n");
  EXPECT_EQ(bad_line(6, {"cn", "foo"}),
            "test.conf: line 6: unknown syntax \"foo\" in attribute line\n"
            "possible syntaxes are \"cis\", \"ces\", \"tel\", \"dn\", or \"bin\"\n");
  // The hook is process-wide, so the previous one is put back for later tests.
  set_fatal_exit_hook(previous);
  EXPECT_EQ(attr_type_syntax("cn"), ValueSyntax::CaseIgnore);
}

TEST_F(SyntaxTable, DuplicateFirstNameKeepsEarlierDefinition) {
  EXPECT_EQ(line(1, {"x", "ces"}), "");
  EXPECT_EQ(line(2, {"X", "ces"}), "");  // same syntax: silent
  EXPECT_EQ(line(3, {"x", "cis"}), "test.conf: line 3: duplicate attribute\n");
  EXPECT_EQ(attr_type_syntax("x"), ValueSyntax::CaseExact);
}

// The first line's cis stays in force throughout: the second line is discarded even though nothing
// is logged, so the third still conflicts with the first.
TEST_F(SyntaxTable, DuplicateIsLoggedAtArgsLevelOnly) {
  line(1, {"x", "cis"});
  log_mask = LOG_STATS;
  EXPECT_EQ(line(2, {"x", "ces"}), "");
  log_mask = LOG_ARGS;
  EXPECT_EQ(line(3, {"x", "ces"}), "test.conf: line 3: duplicate attribute\n");
}

TEST_F(SyntaxTable, ArgvForm) {
  // Arrays rather than literals, because argv takes pointers to writable characters.
  char a[] = "seealso", b[] = "dn";
  char* argv[] = {a, b};
  parse_attribute_line("test.conf", 9, 2, argv);
  EXPECT_EQ(attr_type_syntax("seeAlso"), 17);
}

}  // namespace
}  // namespace quarvel
