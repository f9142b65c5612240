// Tests of the stored entry text: line forms, folding, reading back and bad lines.
#include "model/entry_text.h"

#include <gtest/gtest.h>

#include <sstream>
#include <tuple>

#include "model/syntax.h"
#include "model/test_log_capture.h"

namespace quarvel {
namespace {

std::string line_of(std::string_view type, std::string_view value) {
  std::string out;
  write_text_line(&out, type, value);
  return out;
}

// getline drops the line feeds, so the sizes checked below count the bytes before them, and the
// feed that ends the text adds no empty last line.
std::vector<std::string> physical_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

TEST(WriteTextLine, ChoosesPlainOrBase64) {
  struct Case {
    std::string value;
    const char* want;
  };
  // 0x1f and 0x7f sit just outside the two ends of the plain range. White space and ":" matter
  // only as the first byte, so trailing spaces and "a:b" stay plain. The value with a NUL is built
  // with its length, since a bare literal would stop at the NUL.
  const Case cases[] = {
      {"one", "cn: one\n"},
      {" two", "cn:: IHR3bw==\n"},
      {":x", "cn:: Ong=\n"},
      {"\tx", "cn:: CXg=\n"},
      {"a\x1f", "cn:: YR8=\n"},
      {"a\x7f", "cn:: YX8=\n"},
      {"caf\xc3\xa9", "cn:: Y2Fmw6k=\n"},
      {std::string("a\0b", 3), "cn:: YQBi\n"},
      {"ends with spaces  ", "cn: ends with spaces  \n"},
      {"a:b", "cn: a:b\n"},
      {"", "cn: \n"},
  };
  for (const Case& c : cases) EXPECT_EQ(line_of("cn", c.value), c.want) << c.value;
}

// For a plain value the column counter starts at type size + 1, here 3, and a fold comes once it
// has passed 76, so 74 bytes fit after the 4 bytes of "cn: ". A fold resets the counter to 1,
// which gives 76 bytes after the space. That leaves 200 - 74 - 76 = 50 for the third line.
TEST(WriteTextLine, FoldsPlainAt78ThenAt77) {
  std::string value(200, 'x');
  std::vector<std::string> lines = physical_lines(line_of("cn", value));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "cn: " + std::string(74, 'x'));
  EXPECT_EQ(lines[0].size(), 78u);  // before its line feed
  EXPECT_EQ(lines[1], " " + std::string(76, 'x'));
  EXPECT_EQ(lines[2], " " + std::string(50, 'x'));
}

TEST(WriteTextLine, FoldsBase64PaddingLikeOtherCharacters) {
  const std::string value = " " + std::string(51, 'v');  // 52 bytes: 72 characters, "=="
  // "mail:: " leaves room for 70 characters on the first line: the fold falls right
  // before the padding. "uid:: " leaves 71: the fold falls between the two "=".
  std::vector<std::string> mail = physical_lines(line_of("mail", value));
  ASSERT_EQ(mail.size(), 2u);
  EXPECT_EQ(mail[0].size(), 77u);
  EXPECT_EQ(mail[1], " ==");
  std::vector<std::string> uid = physical_lines(line_of("uid", value));
  ASSERT_EQ(uid.size(), 2u);
  EXPECT_EQ(uid[0].back(), '=');
  EXPECT_EQ(uid[1], " =");

  // parse_line drops the fold markers before it decodes, so padding cut by a fold reads back
  // whole. The dn line is needed because str2entry returns null without one.
  for (const char* type : {"mail", "uid"}) {
    std::string text = "dn: o=x\n" + line_of(type, value);
    auto e = str2entry(text);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(attr_lookup(e->attrs.get(), type)->values, ValueArray{value}) << type;
  }
}

TEST(ParseLine, Table) {
  struct Case {
    const char* line;
    int result;
    const char* type;
    std::string value;
  };
  const Case cases[] = {
      {"cn:value", 0, "cn", "value"},
      {"cn :  value", 0, "cn", "value"},
      {"cn:: dmFsdWU=", 0, "cn", "value"},
      {"  cn\t: value  ", 0, "cn", "value  "},
      {"cn:: YQ==", 0, "cn", "a"},
      {"cn:: YWI=", 0, "cn", "ab"},
      {"cn:: YQBi", 0, "cn", std::string("a\0b", 3)},
      {"cn:: YQ==YWJj", 0, "cn", "a"},  // padding ends the value
      {"cn: a: b", 0, "cn", "a: b"},
      {"cn:", -1, "", ""},
      {"cn:   ", -1, "", ""},
      {"cn:: ", -1, "", ""},
      {"no colon", -1, "", ""},
      {"cn:: dmF", -1, "", ""},       // group cut short
      {"cn:: =mFs", -1, "", ""},      // "=" first in a group
      {"cn:: d=Fs", -1, "", ""},      // "=" second in a group
      {"cn:: dmFs=A==", -1, "", ""},  // ... also in a later group
      {"cn:: dm!s", -1, "", ""},
      {"cn:: dmFs dWU=", -1, "", ""},
  };
  for (const Case& c : cases) {
    // parse_line writes NULs into the line and closes up the value in place, so it needs a
    // writable copy of the literal.
    std::string buf = c.line;
    char* type = nullptr;
    char* value = nullptr;
    size_t length = 0;
    ASSERT_EQ(parse_line(buf.data(), &type, &value, &length), c.result) << c.line;
    // On failure parse_line can return before it has set value and length, so the empty type and
    // value of a failing row are not compared.
    if (c.result != 0) continue;
    EXPECT_STREQ(type, c.type) << c.line;
    EXPECT_EQ(std::string(value, length), c.value) << c.line;
    // Indexing by length, not by strlen, finds the real end of the decoded value that itself
    // contains a NUL.
    EXPECT_EQ(value[length], '\0');
  }
}

TEST(NextTextLine, JoinsContinuationLines) {
  // A fold takes away the line feed and exactly one white-space byte after it, space or tab. So "
  // b" adds "b", "\tc" adds "c" and "  d" keeps its second space, which gives "abc d".
  std::string text = "cn: a\n b\n\tc\n  d\nsn: e\n\nsn: after blank\n";
  char* pos = text.data();
  char* line = next_text_line(&pos);
  ASSERT_NE(line, nullptr);
  char *type, *value;
  size_t length;
  ASSERT_EQ(parse_line(line, &type, &value, &length), 0);
  EXPECT_EQ(std::string(value, length), "abc d");
  line = next_text_line(&pos);
  ASSERT_NE(line, nullptr);
  EXPECT_STREQ(line, "sn: e");
  // The position stays on the blank line's feed, so further calls would also return null and "sn:
  // after blank" is not reached.
  EXPECT_EQ(next_text_line(&pos), nullptr);  // the blank line ends the entry

  std::string unterminated = "cn: x";
  pos = unterminated.data();
  // Without a line feed the line ends at the buffer's own NUL and the position becomes null, which
  // the next call takes as the end.
  EXPECT_STREQ(next_text_line(&pos), "cn: x");
  EXPECT_EQ(pos, nullptr);
  EXPECT_EQ(next_text_line(&pos), nullptr);
}

class EntryText : public ::testing::Test {
 protected:
  // Runs before each test of this fixture, so that no test depends on what an earlier one left in
  // the table.
  void SetUp() override { attr_syntax_table_clear(); }
};

TEST_F(EntryText, WritesTheDocumentedExample) {
  Entry e;
  e.id = 17;
  e.dn = "cn=one, o=sample";
  attr_merge(&e, "cn", {"one", " two"});
  EXPECT_EQ(entry_to_text(e, true), "17\ndn: cn=one, o=sample\ncn: one\ncn:: IHR3bw==\n");
  EXPECT_EQ(entry_to_text(e, false), "dn: cn=one, o=sample\ncn: one\ncn:: IHR3bw==\n");
}

TEST_F(EntryText, RoundTrip) {
  Entry e;
  e.id = 4242;
  e.dn = "cn=" + std::string(100, 'd') + ", o=sample";
  attr_merge(&e, "objectClass", {"top", "person"});
  attr_merge(&e, "cn", {std::string(200, 'c'), "trailing  ", " leading", ":colon"});
  // The 0x01 byte equals the fold marker that parse_line removes; it survives because a value
  // holding it is written in base64. The 300 bytes of 0xfe become 400 base64 characters, so that
  // value is folded as well.
  attr_merge(&e, "jpegPhoto", {std::string("\x00\x01\xff\x80\n\r", 6), std::string(300, '\xfe')});
  attr_merge(&e, "description", {"multi\nline"});
  // The counter starts at 101, already past the limit, so the fold falls before the first byte of
  // the value. The reader must skip the space after the colon and then drop the markers to find
  // "long type".
  attr_merge(&e, std::string(100, 't'), {"long type"});

  std::string text = entry_to_text(e, true);
  auto back = str2entry(text);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->id, 4242u);
  EXPECT_EQ(back->dn, e.dn);
  const Attribute* a = e.attrs.get();
  const Attribute* b = back->attrs.get();
  for (; a != nullptr && b != nullptr; a = a->next.get(), b = b->next.get()) {
    EXPECT_EQ(b->type, a->type);
    EXPECT_EQ(b->values, a->values) << a->type;
  }
  // The loop stops at the end of the shorter list, so both pointers must be null for the two lists
  // to be equally long.
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(entry_to_text(*back, true), text);
}

TEST_F(EntryText, ReadsAnEntryWithoutIdLine) {
  // The first byte is not a digit, so read_leading_id leaves the position alone and the id keeps
  // its default.
  auto e = str2entry("dn: o=x\no: x\n");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->id, 0u);
  EXPECT_EQ(e->dn, "o=x");
}

TEST_F(EntryText, TypeComingBackAfterAnotherKeepsEveryValue) {
  // The four runs cn, sn, CN, sn give two attributes in order of first appearance; a returning run
  // finds its attribute whatever the case of its letters.
  auto e = str2entry("1\ndn: o=x\ncn: a\ncn: b\nsn: s\nCN: c\nsn: t\n");
  ASSERT_NE(e, nullptr);
  const Attribute* cn = e->attrs.get();
  ASSERT_NE(cn, nullptr);
  EXPECT_EQ(cn->type, "cn");
  EXPECT_EQ(cn->values, (ValueArray{"a", "b", "c"}));
  const Attribute* sn = cn->next.get();
  ASSERT_NE(sn, nullptr);
  EXPECT_EQ(sn->values, (ValueArray{"s", "t"}));
  EXPECT_EQ(sn->next, nullptr);
}

TEST_F(EntryText, LongTypesSharingAPrefixStayApart) {
  // The types differ only in byte 71. If the run check compared a shortened type, the second line
  // would count as part of the first run and "b" would land under t1.
  const std::string t1 = std::string(70, 'x') + "1";
  const std::string t2 = std::string(70, 'x') + "2";
  auto e = str2entry("dn: o=x\n" + t1 + ": a\n" + t2 + ": b\n");
  ASSERT_NE(e, nullptr);
  ASSERT_NE(attr_lookup(e->attrs.get(), t1), nullptr);
  ASSERT_NE(attr_lookup(e->attrs.get(), t2), nullptr);
  EXPECT_EQ(attr_lookup(e->attrs.get(), t1)->values, ValueArray{"a"});
  EXPECT_EQ(attr_lookup(e->attrs.get(), t2)->values, ValueArray{"b"});
}

TEST_F(EntryText, BadLinesAreSkippedWithTheirMessage) {
  std::unique_ptr<Entry> e;
  // The skip message is logged at trace level, hence LOG_TRACE. Three lines fail: "=" first in a
  // group, no value, and no colon. The good line after them still adds "b" to cn.
  std::string log = capture_log(
      LOG_TRACE, [&] { e = str2entry("dn: o=x\ncn: a\ncn:: =QQ=\ncn:\nno colon\ncn:: Yg==\n"); });
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(attr_lookup(e->attrs.get(), "cn")->values, (ValueArray{"a", "b"}));
  size_t skipped = 0;
  for (size_t p = 0; (p = log.find("<= str2entry NULL (parse_line)\n", p)) != std::string::npos;
       ++p)
    ++skipped;
  EXPECT_EQ(skipped, 3u);
  // rfind from position 0 can match only at the very start, so this checks that the log begins
  // with the entry message.
  EXPECT_EQ(log.rfind("=> str2entry\n", 0), 0u);
  EXPECT_NE(log.find("<= str2entry 0x"), std::string::npos);
}

TEST_F(EntryText, SecondDnIsIgnored) {
  std::unique_ptr<Entry> e;
  std::string log =
      capture_log(LOG_ANY, [&] { e = str2entry("5\ndn: o=first\ncn: a\ndn: o=second\n"); });
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->dn, "o=first");
  EXPECT_NE(log.find("str2entry: entry 5 has multiple dns \"o=first\" and \"o=second\" "
                     "(second ignored)\n"),
            std::string::npos)
      << log;
}

TEST_F(EntryText, TextWithoutDnGivesNull) {
  // In the last text the blank first line ends the entry before the dn line is reached, so it
  // fails like the texts that have none.
  const char* texts[] = {"7\n", "7\ncn: a\n", "", "\ndn: o=after blank\n"};
  for (const char* t : texts) {
    std::unique_ptr<Entry> e;
    std::string log = capture_log(LOG_ANY, [&] { e = str2entry(t); });
    EXPECT_EQ(e, nullptr) << t;
    EXPECT_NE(log.find("has no dn\n"), std::string::npos) << t;
  }
  std::string log = capture_log(LOG_ANY, [] { str2entry("7\ncn: a\n"); });
  EXPECT_NE(log.find("str2entry: entry 7 has no dn\n"), std::string::npos);
}

TEST_F(EntryText, EmptyValueIsWrittenButNotReadBack) {
  Entry e;
  e.dn = "o=x";
  attr_merge(&e, "cn", {"a"});
  // The empty value is written as "cn: ", where parse_line finds nothing after the colon and
  // returns -1. The reader therefore skips the line, and only "a" comes back.
  e.attrs->values.push_back("");
  std::string text = entry_to_text(e, false);
  EXPECT_EQ(text, "dn: o=x\ncn: a\ncn: \n");
  auto back = str2entry(text);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->attrs->values, ValueArray{"a"});
}

TEST_F(EntryText, TypesAndDnsThatWouldReadBackAsSomethingElseAreNotWritten) {
  // Written as it stands, " cn: v" after "cn: a" would be taken for a fold and read back as the
  // value "acn: v"; "x\nmember" would split into two lines, and "x:y" would end at its first
  // colon. The NUL row has an ordinary type, so there the DN alone causes the refusal.
  struct Case {
    const char* name;
    std::string dn;
    std::string type;
  } cases[] = {
      {"line feed in the type", "cn=a,o=x", "x\nmember"},
      {"vertical tab first", "cn=a,o=x", "\vx"},
      {"colon in the type", "cn=a,o=x", "x:y"},
      {"leading space", "cn=a,o=x", " cn"},
      {"empty type", "cn=a,o=x", ""},
      {"a second dn", "cn=a,o=x", "dn"},
      {"NUL in the DN", std::string("cn=a\0,o=x", 10), "cn"},
  };
  for (const Case& c : cases) {
    Entry e;
    e.id = 3;
    e.dn = c.dn;
    attr_merge(&e, "cn", {"a"});
    // The odd attribute is linked in by hand so that its type reaches entry_to_text exactly as
    // given. It follows a good "cn", which shows that one bad type refuses the whole entry and
    // leaves no partial text.
    auto odd = std::make_unique<Attribute>();
    odd->type = c.type;
    odd->values = ValueArray{"v"};
    e.attrs->next = std::move(odd);
    std::string log =
        capture_log(LOG_ANY, [&] { EXPECT_EQ(entry_to_text(e, true), "") << c.name; });
    EXPECT_NE(log.find("entry_to_text: entry 3: "), std::string::npos) << c.name;
  }
}

TEST_F(EntryText, DnsWithLineBreaksAndSpacesReadBackUnchanged) {
  // The line breaks, the vertical tab and the leading space force base64, which keeps them from
  // being read as line ends, folds or skipped white space. The DN with a backslash has none of
  // these and goes out plain.
  const std::string dns[] = {"cn=a\nb, o=x", "cn=\\ q, o=x", " cn=lead, o=x", "cn=\x0bvt, o=x",
                             "cn=a\r\n, o=x"};
  for (const std::string& dn : dns) {
    Entry e;
    e.dn = dn;
    attr_merge(&e, "cn", {"a"});
    auto back = str2entry(entry_to_text(e, false));
    ASSERT_NE(back, nullptr) << dn;
    EXPECT_EQ(back->dn, dn);
    EXPECT_EQ(back->attrs->values, ValueArray{"a"}) << dn;
  }
}

// The packed reader gives what str2entry gives, on texts that exercise its grouping:
// runs, types that come back, "surname", case, extra DNs, folds, base64, lines that do
// not parse, and entries of more types than a list is searched for.
TEST_F(EntryText, ThePackedReaderReadsWhatTheListedReaderReads) {
  // This makes 50 types, more than the 32 at which PackedGroups changes from searching its list to
  // its map. Types t0 to t29 come back while i runs from 50 to 79, and T0 to T9 come back in upper
  // case, so t0 ends with v0, v50 and again0.
  std::string many = "dn: cn=many\n";
  for (int i = 0; i < 80; ++i)
    many += "t" + std::to_string(i % 50) + ": v" + std::to_string(i) + "\n";
  for (int i = 0; i < 10; ++i)
    many += "T" + std::to_string(i) + ": again" + std::to_string(i) + "\n";
  // In the "surname" text the first run creates "sn" with x and y, and "sn: z" joins it. The later
  // "surname: w" is looked up as written, matches no stored type and starts a second "sn", so the
  // order is sn, cn, sn. Both readers must agree on this.
  const std::string texts[] = {
      "12\ndn: cn=a, o=x\nobjectclass: top\nobjectclass: person\ncn: a\nsn: b\n",
      "dn: cn=r\ncn: one\nsn: two\nCN: three\ncn: four\n",
      "dn: cn=s\nsurname: x\nSurName: y\nsn: z\ncn: c\nsurname: w\n",
      "dn: cn=d\ncn: a\ndn: cn=second\ncn: b\nDN: cn=third\n",
      "dn: cn=f\ndescription: a long value folded\n  over two lines\ncn:: IHR3bw==\n",
      "dn: cn=bad\nno colon here\ncn:\ncn: ok\ncn:: !!!!\nsn: fine\n",
      "dn: cn=bin\njpegphoto:: AAEC/w==\ntelephonenumber: +1 555-0100\nmember: cn=x\n",
      "cn: no dn\n",
      "7\n",
      many,
  };
  for (const std::string& text : texts) {
    std::unique_ptr<Entry> listed = str2entry(text);
    std::unique_ptr<Entry> packed = str2entry_packed(text);
    ASSERT_EQ(listed == nullptr, packed == nullptr) << text;
    if (listed == nullptr) continue;
    // Without this check a fallback to the listed form would pass the comparisons below without
    // testing the block.
    EXPECT_TRUE(entry_is_packed(*packed)) << text;
    EXPECT_EQ(packed->dn, listed->dn) << text;
    EXPECT_EQ(packed->id, listed->id) << text;
    // entry_attrs walks either form, so the same loop serves both entries, and comparing the
    // vectors checks order as well as content.
    std::vector<std::tuple<std::string, int, ValueArray>> want, got;
    for (AttrRef a : entry_attrs(*listed)) want.emplace_back(a.type, a.syntax, a.values.to_array());
    for (AttrRef a : entry_attrs(*packed)) got.emplace_back(a.type, a.syntax, a.values.to_array());
    EXPECT_EQ(got, want) << text;
    EXPECT_EQ(entry_to_text(*packed, true), entry_to_text(*listed, true)) << text;
  }
}

TEST_F(EntryText, ThePackedReaderListsAnEntryThatDoesNotFitTheBlock) {
  // A type this long makes PackedAttrs::pack return false, so str2entry_packed rebuilds the
  // attributes as a list from the groups it has already gathered.
  const std::string type(70000, 't');
  std::unique_ptr<Entry> e = str2entry_packed("dn: cn=x\n" + type + ": v\ncn: x\n");
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(entry_is_packed(*e));
  ASSERT_NE(e->attrs, nullptr);
  EXPECT_EQ(e->attrs->type, type);
  EXPECT_EQ(e->attrs->values, ValueArray{"v"});
  EXPECT_EQ(entry_to_text(*e, false),
            entry_to_text(*str2entry("dn: cn=x\n" + type + ": v\ncn: x\n"), false));
}

}  // namespace
}  // namespace quarvel
