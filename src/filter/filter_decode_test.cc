// Tests of decoding search filters from BER and their printable forms.
#include "filter/filter_decode.h"

#include <gtest/gtest.h>

#include "ber/ber_buffer.h"
#include "ber/ber_test_util.h"
#include "filter/filter_decode_test_support.h"
#include "model/syntax.h"
#include "model/test_log_capture.h"
#include "platform/program_folders.h"

namespace quarvel {
namespace {

using test_support::tlv;
std::string str(const std::string& v) { return tlv(0x04, v); }
// Type and value go straight under the filter's tag, with no SEQUENCE header between them; the
// version 30 cases add that 0x30 themselves. For 0xA3, cn and Babby the contents take 2 + 2 + 2 +
// 5 = 11 bytes, the 0x0B written out by hand in PrintableForms.
std::string ava(int tag, const std::string& type, const std::string& value) {
  return tlv(tag, str(type) + str(value));
}

struct Decoded {
  int rc;
  std::unique_ptr<Filter> filter;
  std::string text;
};

Decoded decode(const std::string& bytes, int protocol = 0) {
  BerBuffer ber;
  ber_init_read(&ber, bytes);
  Decoded d;
  // Preset so that the empty text expected after a failure proves get_filter cleared it rather
  // than left it alone.
  d.text = "left over";
  d.rc = get_filter(protocol, &ber, &d.filter, &d.text);
  return d;
}

class FilterDecode : public ::testing::Test {
 protected:
  void SetUp() override {
    console_mode = true;  // messages to standard error, never into a log file
    // The syntax table outlives a single test, so it is emptied here and again in TearDown;
    // otherwise the three lines parsed below would carry over into later tests in the same
    // process.
    attr_syntax_table_clear();
    const char* tel[] = {"telephonenumber", "tel"};
    parse_attribute_line("test.conf", 1, 2, const_cast<char**>(tel));
    const char* ces[] = {"userpassword", "ces"};
    parse_attribute_line("test.conf", 2, 2, const_cast<char**>(ces));
    // Under ces the value keeps its lower case, where a cn value is raised to capitals, so the
    // note case below can expect its eight bytes back unchanged, NUL included.
    const char* note[] = {"note", "ces"};
    parse_attribute_line("test.conf", 3, 2, const_cast<char**>(note));
  }
  void TearDown() override { attr_syntax_table_clear(); }
};

TEST_F(FilterDecode, PrintableForms) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const std::string subs =
      str("cn") + tlv(0x30, tlv(0x80, "ab") + tlv(0x81, "cd") + tlv(0x82, "ef"));
  // Splitting a literal ends a hex escape: \x02 followed directly by c would be read as the one
  // escape \x02c. The value with a NUL in it is given an explicit length of 8, since a plain
  // literal would stop at the NUL; its printed form is 6 + 8 + 1 = 15 bytes.
  const Case cases[] = {
      {"\xA3\x0B\x04\x02"
       "cn\x04\x05"
       "Babby",
       "(cn=BABBY)"},
      {"\x87\x0B"
       "objectclass",
       "(objectclass=*)"},
      {"\x87\x0B"
       "objectClass",
       "(objectclass=*)"},
      {ava(0xA3, "surname", "jones"), "(sn=JONES)"},
      // A password being tried is never shown; other values keep every byte.
      {ava(0xA3, "userPassword", "Secret"), "(userpassword=***)"},
      {tlv(0xA4, str("userPassword") + tlv(0x30, tlv(0x80, "se") + tlv(0x82, "et"))),
       "(userpassword=*******)"},
      {ava(0xA3, "note", std::string("a\0)(cn=b", 8)), std::string("(note=a\0)(cn=b)", 15)},
      {ava(0xA3, "telephoneNumber", "+1 555-0100"), "(telephonenumber=+15550100)"},
      {ava(0xA5, "cn", "m"), "(cn>=M)"},
      {ava(0xA6, "cn", "m"), "(cn<=M)"},
      {ava(0xA8, "cn", "jon"), "(cn~=JON)"},
      {tlv(0xA4, subs), "(cn=AB*CD*EF)"},
      {tlv(0xA4, str("cn") + tlv(0x30, tlv(0x80, "ab"))), "(cn=AB*)"},
      {tlv(0xA4, str("cn") + tlv(0x30, tlv(0x81, "cd"))), "(cn=*CD*)"},
      {tlv(0xA4, str("cn") + tlv(0x30, tlv(0x82, "ef"))), "(cn=*EF)"},
      // Pieces may come in any order; the printed form follows the wire order.
      {tlv(0xA4, str("cn") + tlv(0x30, tlv(0x82, "ef") + tlv(0x80, "ab"))), "(cn=*EFAB)"},
      {tlv(0xA0, ""), "(&)"},
      {tlv(0xA1, ava(0xA3, "cn", "a") + tlv(0x87, "sn")), "(|(cn=A)(sn=*))"},
      {tlv(0xA2, ava(0xA3, "cn", "a")), "(!(cn=A))"},
      {tlv(0xA0, tlv(0xA2, tlv(0x87, "mail")) + ava(0xA3, "o", "x")), "(&(!(mail=*))(o=X))"},
  };
  for (const Case& c : cases) {
    Decoded d = decode(c.bytes);
    EXPECT_EQ(d.rc, 0) << c.text;
    EXPECT_EQ(d.text, c.text);
    ASSERT_NE(d.filter, nullptr) << c.text;
  }
}

TEST_F(FilterDecode, RecordsCanonicalFields) {
  Decoded eq = decode(ava(0xA3, "Surname", "jones"));
  ASSERT_EQ(eq.rc, 0);
  EXPECT_EQ(eq.filter->choice, FILTER_EQUALITY);
  EXPECT_EQ(eq.filter->ava.type, "sn");
  EXPECT_EQ(eq.filter->ava.value, "JONES");

  // Middle pieces may repeat, unlike initial and final ones, and keep their order. The pieces not
  // sent must be left unset, which is different from being set to an empty string.
  Decoded sub = decode(tlv(0xA4, str("CN") + tlv(0x30, tlv(0x81, "b") + tlv(0x81, "c"))));
  ASSERT_EQ(sub.rc, 0);
  EXPECT_EQ(sub.filter->substr_type, "cn");
  EXPECT_FALSE(sub.filter->substr_initial);
  EXPECT_EQ(sub.filter->substr_any, (std::vector<std::string>{"B", "C"}));
  EXPECT_FALSE(sub.filter->substr_final);

  Decoded empty_and = decode(tlv(0xA0, ""));
  ASSERT_EQ(empty_and.rc, 0);
  EXPECT_EQ(empty_and.filter->choice, FILTER_AND);
  EXPECT_TRUE(empty_and.filter->members.empty());

  Decoded no = decode(tlv(0xA2, tlv(0x87, "cn")));
  ASSERT_EQ(no.rc, 0);
  ASSERT_EQ(no.filter->members.size(), 1u);
  EXPECT_EQ(no.filter->members[0]->type, "cn");
}

TEST_F(FilterDecode, FailuresLeaveNoOutputs) {
  struct Case {
    const char* name;
    std::string bytes;
    int rc;
  };
  // Code 21 marks a piece that is present but empty; the other faults here give 2. The truncated
  // assertion announces 11 bytes and supplies 8. In the last two cases the fault follows a good
  // member, so a partly built tree must be dropped and the member's own code passed up: 21 from
  // inside the AND, not 2.
  const Case cases[] = {
      {"empty initial", tlv(0xA4, str("cn") + tlv(0x30, tlv(0x80, ""))), 21},
      {"two initials", tlv(0xA4, str("cn") + tlv(0x30, tlv(0x80, "a") + tlv(0x80, "b"))), 2},
      {"two finals", tlv(0xA4, str("cn") + tlv(0x30, tlv(0x82, "a") + tlv(0x82, "b"))), 2},
      {"unknown piece", tlv(0xA4, str("cn") + tlv(0x30, tlv(0x83, "a"))), 2},
      {"unknown tag", "\x89\x01x", 2},
      {"A7 outside version 30", tlv(0xA7, str("cn")), 2},
      {"truncated ava",
       "\xA3\x0B\x04\x02"
       "cn\x04\x05"
       "Ba",
       2},
      {"presence without contents",
       "\x87\x05"
       "cn",
       2},
      {"not over a bad filter", tlv(0xA2, tlv(0xA0, ava(0xA3, "cn", "a") + tlv(0x89, ""))), 2},
      {"and with a bad member",
       tlv(0xA0, ava(0xA3, "cn", "a") + tlv(0xA4, str("cn") + tlv(0x30, tlv(0x81, "")))), 21},
  };
  for (const Case& c : cases) {
    Decoded d = decode(c.bytes);
    EXPECT_EQ(d.rc, c.rc) << c.name;
    EXPECT_EQ(d.filter, nullptr) << c.name;
    EXPECT_EQ(d.text, "") << c.name;
  }
}

TEST_F(FilterDecode, LogsUnknownTypeAndResult) {
  std::string log = capture_log(LOG_ANY, [] { decode(tlv(0xA7, str("cn"))); });
  EXPECT_NE(log.find("begin get_filter\nunknown filter type 167\nend get_filter 2\n"),
            std::string::npos)
      << log;
  // The element itself is whole, its three bytes holding the type c. Only the value is missing, so
  // the failure arises in get_ava, after the EQUALITY line has been logged.
  log = capture_log(LOG_ANY, [] {
    decode(
        "\xA3\x03\x04\x01"
        "c");
  });
  EXPECT_NE(log.find("EQUALITY\n  get_ava ber_scanf\nend get_filter 2\n"), std::string::npos)
      << log;
}

TEST_F(FilterDecode, Version30Wrapping) {
  struct Case {
    std::string bytes;
    const char* text;
  };
  // Assertions, member lists and substrings bodies sit inside one more 0x30 header here, and a
  // presence type inside an octet string. Substring pieces use 0xA0 and 0xA2, the numbers that
  // mean AND and NOT at filter level, so a tag's meaning depends on where it stands.
  const Case cases[] = {
      {tlv(0xA3, tlv(0x30, str("cn") + str("x"))), "(cn=X)"},
      {tlv(0xA5, tlv(0x30, str("cn") + str("x"))), "(cn>=X)"},
      {tlv(0x87, str("cn")), "(cn=*)"},
      {tlv(0xA7, str("cn")), "(cn=*)"},
      {tlv(0xA0, tlv(0x30, tlv(0xA3, tlv(0x30, str("cn") + str("x"))) + tlv(0xA7, str("sn")))),
       "(&(cn=X)(sn=*))"},
      {tlv(0xA4, tlv(0x30, str("cn") + tlv(0x30, tlv(0xA0, str("ab")) + tlv(0xA2, str("z"))))),
       "(cn=AB*Z)"},
  };
  for (const Case& c : cases) {
    Decoded d = decode(c.bytes, 30);
    EXPECT_EQ(d.rc, 0) << c.text;
    EXPECT_EQ(d.text, c.text);
  }
  // The table above compares text alone. Evaluation dispatches on choice, so a presence test sent
  // as 0xA7 must be recorded with the same choice as one sent as 0x87.
  Decoded presence = decode(tlv(0xA7, str("cn")), 30);
  ASSERT_NE(presence.filter, nullptr);
  EXPECT_EQ(presence.filter->choice, FILTER_PRESENT);
}

// depth NOTs around one presence test.
std::string nested_nots(int depth) {
  std::string f = tlv(0x87, "cn");
  for (int i = 0; i < depth; ++i) f = tlv(0xA2, f);
  return f;
}

TEST_F(FilterDecode, NestingIsBounded) {
  // The presence test is itself a level, so 31 NOTs make 32 levels, the deepest accepted. A NOT
  // adds three characters, an opening parenthesis, an exclamation mark and a closing parenthesis,
  // giving 6 + 3 * 31 = 99.
  Decoded ok = decode(nested_nots(FILTER_MAX_DEPTH - 1));
  EXPECT_EQ(ok.rc, 0);
  EXPECT_EQ(ok.text.size(), std::string("(cn=*)").size() + 3 * (FILTER_MAX_DEPTH - 1));

  Decoded deep = decode(nested_nots(FILTER_MAX_DEPTH));
  EXPECT_EQ(deep.rc, 2);
  EXPECT_EQ(deep.filter, nullptr);

  // Far deeper than any stack would take if the decoder recursed all the way down.
  std::string f = tlv(0x87, "cn");
  // Alternating NOT and AND takes the nesting through both ways of descending, the single operand
  // and the member list.
  for (int i = 0; i < 3000; ++i) f = tlv(i % 2 ? 0xA0 : 0xA2, f);
  Decoded hostile = decode(f);
  EXPECT_EQ(hostile.rc, 2);
  EXPECT_EQ(hostile.text, "");
}

TEST_F(FilterDecode, SetsAndSequencesRunningPastTheirEndAreDecodingErrors) {
  using Bytes = std::string;
  // Nine bytes long, a two-byte header and seven of contents. The NOT case below depends on that:
  // its inner AND claims 0x0A = 10 bytes where 9 follow.
  const std::string eq = ava(0xA3, "cn", "a");
  const Bytes cases[] = {
      Bytes("\xA1\x05", 2) + eq,                                // OR set longer than what remains
      Bytes("\xA0\x02", 2) + eq,                                // member longer than the AND set
      tlv(0xA0, eq + Bytes("\xA3\x7F", 2)),                     // second member cut short
      tlv(0xA2, Bytes("\xA0\x0A", 2) + eq),                     // inside a NOT
      tlv(0xA4, str("cn") + Bytes("\x30\x09\x80\x01x", 5)),     // substrings list too long
      tlv(0xA4, str("cn") + tlv(0x30, Bytes("\x80\x05x", 3))),  // piece past the list
  };
  for (const Bytes& bytes : cases) {
    Decoded d = decode(bytes);
    EXPECT_EQ(d.rc, 2) << test_support::hex(bytes);
    EXPECT_EQ(d.filter, nullptr);
  }
  // The empty set is still an empty AND.
  EXPECT_EQ(decode(tlv(0xA0, "")).text, "(&)");
}

}  // namespace
}  // namespace quarvel
