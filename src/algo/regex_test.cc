// Tests of the regular-expression engine: the pattern language, the compile errors
// and the bound on matching work.
#include "algo/regex.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/debug_log.h"
#include "platform/program_folders.h"

namespace quarvel {
namespace {

struct MatchCase {
  const char* pattern;
  const char* subject;
  int expected;
};

const MatchCase kMatches[] = {
    // Anchors.
    {"^AB.*YZ$", "ABCXYZ", 1},
    {"^AB.*YZ$", "ABYZ", 1},
    {"^AB.*YZ$", "XABYZ", 0},
    {"^AB.*YZ$", "ABYZX", 0},
    {"^$", "", 1},
    {"^$", "a", 0},
    {"a$b", "a$b", 1},  // a dollar sign inside is literal
    {"a$b", "ab", 0},
    {"a^b", "xa^b", 1},  // so is a caret after the first character
    {"bc", "abcd", 1},   // unanchored
    // Only positions up to the last character are tried, unless the subject is empty.
    {"x*$", "abc", 0},
    {"x*$", "", 1},
    {".*$", "abc", 1},
    // Literals.
    {"a\\+b", "a+b", 1},
    {"a\\+b", "ab", 0},
    {"a\\+b", "aab", 0},
    {"\\.", "a", 0},
    {"\\.", ".", 1},
    {"a?b{1}|c", "a?b{1}|c", 1},
    {"a?b", "ab", 0},
    {"\xe9", "caf\xe9", 1},
    {"\xe9", "cafe", 0},
    {"Abc", "abc", 0},  // case-sensitive
    // A final backslash stands for itself.
    {"a\\", "a\\", 1},
    {"a\\", "a", 0},
    {"\\", "\\", 1},
    {"\\\\", "x\\y", 1},
    // Any.
    {"a.c", "abc", 1},
    {"a.c", "ac", 0},
    {"a.", "a", 0},
    // Closures.
    {"ab*c", "ac", 1},
    {"ab*c", "abbbc", 1},
    {"ab**c", "abbc", 1},  // a second asterisk changes nothing
    {"ab+c", "ac", 0},
    {"ab+c", "abc", 1},
    {"^a+$", "aaa", 1},
    {"^a+$", "aab", 0},
    {"a+*", "a", 1},
    {"a.*b.*c", "axxbyyc", 1},
    {"a.*b.*c", "axxcyyb", 0},
    {"^.*x.*x$", "axbxcx", 1},
    {"[0-9]+", "abc", 0},
    {"[0-9]+", "a1", 1},
    {"[^0-9]*x", "hello x", 1},
    {"^[^0-9]*x", "ab3x", 0},
    // Classes.
    {"[abc]", "xbx", 1},
    {"[a-c]", "b", 1},
    {"[a-c]", "d", 0},
    {"[]a]", "]", 1},
    {"[]a]", "b", 0},
    {"[-a]", "-", 1},
    {"[a-]", "-", 1},
    {"[^-a]", "-", 0},
    {"[^-a]", "a", 0},
    {"[^-a]", "b", 1},
    {"[^]a]", "]", 0},
    {"[^]a]", "b", 1},
    {"[c-a]", "c", 1},  // a backward range adds only its first character
    {"[c-a]", "b", 0},
    {"[a-c-e]", "d", 1},
    {"[a]", "\xe1", 1},  // bytes from 128 up share the bits of the byte 128 below
    {"[^a]", "\xe1", 0},
    {"a[^b]", "a", 0},  // the end of the subject is never in a class
    {"[^a][^a]", "x", 0},
    {"^[^a]*$", "xyz", 1},
    // Groups and back references.
    {"\\(ab\\)\\1", "abab", 1},
    {"\\(ab\\)\\1", "abAB", 0},
    {"\\(a\\)\\(b\\)\\2\\1", "abba", 1},
    {"\\(a\\)\\(b\\)\\2\\1", "abab", 0},
    {"^\\(..*\\)\\1$", "abcabc", 1},
    {"^\\(..*\\)\\1$", "abcab", 0},
    {"\\(a\\(b\\)\\2\\)\\1", "abbabb", 1},
    // Word boundaries.
    {"\\<cat\\>", "the cat sat", 1},
    {"\\<cat\\>", "concatenate", 0},
    {"\\<cat\\>", "cat", 1},
    {"\\<cat\\>", "cats", 0},
    {"cat\\>", "cat.", 1},
    {"\\<", "  ", 0},
    {"\\<", " a", 1},
    {"\\<x_1\\>", "(x_1)", 1},
};

TEST(RegexProgram, MatchTable) {
  for (const MatchCase& c : kMatches) {
    RegexProgram program;
    ASSERT_EQ(program.compile(c.pattern), nullptr) << c.pattern;
    EXPECT_EQ(program.exec(c.subject), c.expected) << c.pattern << " on \"" << c.subject << '"';
  }
}

struct ErrorCase {
  std::string pattern;
  const char* message;
};

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(RegexProgram, CompileErrorTable) {
  const ErrorCase cases[] = {
      {"[abc", "Missing ]"},
      {"[", "Missing ]"},
      {"[]", "Missing ]"},
      {"[^]", "Missing ]"},
      {"[-]", "Missing ]"},
      {"[a-", "Missing ]"},
      {"*a", "Empty closure"},
      {"+a", "Empty closure"},
      {"^*", "Illegal closure"},
      {"^+", "Illegal closure"},
      {"\\(*", "Illegal closure"},
      {"\\(a\\)*", "Illegal closure"},
      {"\\<*", "Illegal closure"},
      {"a\\>*", "Illegal closure"},
      {"\\(a\\)\\1+", "Illegal closure"},
      {repeat("\\(a\\)", 10), "Too many \\(\\) pairs"},
      {"\\(\\)", "Null pattern inside \\(\\)"},
      {"a\\)", "Unmatched \\)"},
      {"\\)", "Unmatched \\)"},
      {"\\<\\>", "Null pattern inside \\<\\>"},
      {"\\(a\\1\\)", "Cyclical reference"},
      {"\\(a\\(b\\1\\)\\)", "Cyclical reference"},  // an enclosing group has no end yet
      {"\\1", "Undetermined reference"},
      {"\\(a\\)\\2", "Undetermined reference"},
      {"\\(a", "Unmatched \\("},
      {"\\(a\\(b\\)", "Unmatched \\("},
      {repeat("a", 512), REGEX_TOO_LONG},            // 1024 bytes and no room for the end
      {repeat("[a]", 59) + "[b]+", REGEX_TOO_LONG},  // the copy for + does not fit
  };
  for (const ErrorCase& c : cases) {
    RegexProgram program;
    ASSERT_EQ(program.compile("x"), nullptr);
    EXPECT_STREQ(program.compile(c.pattern.c_str()), c.message) << c.pattern;
    EXPECT_FALSE(program.compiled());
    EXPECT_EQ(program.exec("x"), 0) << c.pattern;  // the old program is gone
    EXPECT_EQ(program.exec(c.pattern.c_str()), 0) << c.pattern;
  }
}

TEST(RegexProgram, LongestProgramsThatFit) {
  RegexProgram program;
  std::string pattern = repeat("a", 511);  // 1022 bytes and the end
  EXPECT_EQ(program.compile(pattern.c_str()), nullptr);
  EXPECT_EQ(program.exec(pattern.c_str()), 1);
  pattern = repeat("[a]", 59) + "[b]";  // 1020 bytes and the end; with "+" it would not fit
  EXPECT_EQ(program.compile(pattern.c_str()), nullptr);
  pattern = repeat("\\(a\\)", 9) + "\\9\\1";
  EXPECT_EQ(program.compile(pattern.c_str()), nullptr);
  EXPECT_EQ(program.exec("aaaaaaaaaaa"), 1);
  EXPECT_EQ(program.exec("aaaaaaaaaa"), 0);
}

TEST(RegexProgram, ClosureLayout) {
  RegexProgram program;
  ASSERT_EQ(program.compile("ab*"), nullptr);
  const uint8_t star[] = {REGEX_CHAR, 'a', REGEX_CLOSURE, REGEX_CHAR, 'b', REGEX_END, REGEX_END};
  EXPECT_EQ(std::vector<uint8_t>(program.code(), program.code() + sizeof star),
            std::vector<uint8_t>(star, star + sizeof star));
  ASSERT_EQ(program.compile("b+"), nullptr);
  const uint8_t plus[] = {REGEX_CHAR, 'b', REGEX_CLOSURE, REGEX_CHAR, 'b', REGEX_END, REGEX_END};
  EXPECT_EQ(std::vector<uint8_t>(program.code(), program.code() + sizeof plus),
            std::vector<uint8_t>(plus, plus + sizeof plus));
}

TEST(RegexProgram, EmptyPatternReusesTheLastProgram) {
  RegexProgram program;
  EXPECT_STREQ(program.compile(""), "No previous regular expression");
  EXPECT_STREQ(program.compile(nullptr), "No previous regular expression");
  ASSERT_EQ(program.compile("b+"), nullptr);
  EXPECT_EQ(program.compile(""), nullptr);
  EXPECT_EQ(program.compile(nullptr), nullptr);
  EXPECT_EQ(program.exec("abc"), 1);
  EXPECT_STREQ(program.compile("[b"), "Missing ]");
  EXPECT_STREQ(program.compile(""), "No previous regular expression");
  EXPECT_EQ(program.exec("abc"), 0);
}

TEST(RegexProgram, EarlierPatternsLeaveNothingBehind) {
  RegexProgram program;
  // A class left unfinished must not add its members to the next class.
  EXPECT_STREQ(program.compile("[abc"), "Missing ]");
  ASSERT_EQ(program.compile("[x]"), nullptr);
  EXPECT_EQ(program.exec("a"), 0);
  // The checks on the item before a group or word end look at this pattern only.
  ASSERT_EQ(program.compile("\\(a\\)"), nullptr);
  EXPECT_STREQ(program.compile("\\)"), "Unmatched \\)");
  ASSERT_EQ(program.compile("\\<a"), nullptr);
  EXPECT_EQ(program.compile("\\>"), nullptr);
  EXPECT_EQ(program.exec("ab c"), 1);
  EXPECT_EQ(program.exec(" "), 0);
}

TEST(RegexProgram, NullSubjectDoesNotMatch) {
  RegexProgram program;
  ASSERT_EQ(program.compile(".*"), nullptr);
  EXPECT_EQ(program.exec(nullptr), 0);
}

class RegexStepLimit : public ::testing::Test {
 protected:
  void SetUp() override {
    console_mode = true;
    saved_mask_ = log_mask;
    log_mask = 256;
    debug_log_reset();
  }
  void TearDown() override {
    log_mask = saved_mask_;
    debug_log_reset();
  }
  int32_t saved_mask_ = 0;
};

TEST_F(RegexStepLimit, HostilePatternGivesUpAndSaysSo) {
  RegexProgram program;
  ASSERT_EQ(program.compile((repeat("a*", 16) + "b").c_str()), nullptr);
  // A match exists at the last byte, but every earlier start takes exponential work.
  std::string subject = std::string(40, 'a') + "cb";
  testing::internal::CaptureStderr();
  EXPECT_EQ(program.exec(subject.c_str()), 0);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("re_exec: match abandoned after 1000000 steps\n"), std::string::npos) << log;
  // The bound is per match: the next one starts afresh.
  EXPECT_EQ(program.exec("aab"), 1);
}

TEST_F(RegexStepLimit, LongSubjectsStayWithinTheBound) {
  RegexProgram program;
  std::string subject(200000, 'x');
  testing::internal::CaptureStderr();
  ASSERT_EQ(program.compile(".*foo"), nullptr);
  EXPECT_EQ(program.exec(subject.c_str()), 0);
  ASSERT_EQ(program.compile(".*foo.*bar"), nullptr);
  EXPECT_EQ(program.exec((subject + "foo" + subject + "bar").c_str()), 1);
  ASSERT_EQ(program.compile("^x*y$"), nullptr);
  EXPECT_EQ(program.exec(subject.c_str()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(RegexProgram, OneProgramServesManyThreads) {
  RegexProgram program;
  ASSERT_EQ(program.compile("^\\(a*\\)b\\1$"), nullptr);
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        std::string yes = std::string(i % 7, 'a') + "b" + std::string(i % 7, 'a');
        std::string no = yes + "a";
        if (program.exec(yes.c_str()) != 1 || program.exec(no.c_str()) != 0) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace quarvel
