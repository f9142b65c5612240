// Tests of the escaping of client text for the log.
#include "platform/log_escape.h"

#include <gtest/gtest.h>

#include <string>

namespace quarvel {
namespace {

using namespace std::string_literals;

// Checks the escaping in both directions: a table of texts with their logged forms, a round trip
// over all 256 byte values, and broken escapes that must be refused. Each table row is escaped and
// compared, then its logged form must unescape to the sent bytes.
struct EscapeCase {
  std::string sent;
  std::string logged;
};

TEST(LogEscape, EscapesWhatCouldEndALineOrAFieldAndNothingElse) {
  // The s suffix on the NUL row keeps all six bytes; a plain literal would end at the NUL.
  const EscapeCase cases[] = {
      {"", ""},
      {"cn=Babs Jensen, o=test", "cn=Babs Jensen, o=test"},
      {"(&(cn=a*b)(!(sn<=z))(mail~=x@y))", "(&(cn=a*b)(!(sn<=z))(mail~=x@y))"},
      {"cn=x\nconn=1 op=1 RESULT err=0", "cn=x\\0Aconn=1 op=1 RESULT err=0"},
      {"a\rb", "a\\0Db"},
      {"say \"hi\"", "say \\22hi\\22"},
      {"back\\slash", "back\\5Cslash"},
      {"\\0A", "\\5C0A"},
      {"\x01\x1f\x20\x7e\x7f", "\\01\\1F ~\\7F"},
      {"caf\xc3\xa9", "caf\\C3\\A9"},
      {"\xff", "\\FF"},
      {"nul\0in"s, "nul\\00in"},
      {"\t", "\\09"},
  };
  for (const EscapeCase& c : cases) {
    EXPECT_EQ(log_escape(c.sent), c.logged);
    std::string back;
    ASSERT_TRUE(log_unescape(c.logged, &back)) << c.logged;
    EXPECT_EQ(back, c.sent) << c.logged;
  }
}

TEST(LogEscape, EveryByteReadsBack) {
  std::string all;
  // An int counter, since an unsigned char would wrap from 255 to 0 and never end the loop.
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const std::string logged = log_escape(all);
  for (char c : logged) {
    const auto u = static_cast<unsigned char>(c);
    EXPECT_TRUE(u >= 0x20 && u < 0x7f && c != '"') << static_cast<int>(u);
  }
  std::string back;
  ASSERT_TRUE(log_unescape(logged, &back));
  EXPECT_EQ(back, all);
}

TEST(LogEscape, UnescapeRefusesABrokenEscape) {
  std::string out;
  for (const char* bad : {"\\", "a\\4", "\\G0", "\\0g", "x\\"}) {
    EXPECT_FALSE(log_unescape(bad, &out)) << bad;
  }
  ASSERT_TRUE(log_unescape("\\5c\\0a", &out));
  EXPECT_EQ(out, "\\\n");
}

}  // namespace
}  // namespace quarvel
