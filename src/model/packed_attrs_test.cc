// The packed form of an entry: packing, reading in place and unpacking give back the
// same attributes, on a table of entries shaped to stress the layout.
#include "model/packed_attrs.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "model/entry.h"
#include "model/entry_text.h"
#include "model/value.h"

namespace quarvel {
namespace {

// Drives the packed form through the entry functions: each table case is built as a listed entry,
// packed, read through the view both forms share, and unpacked, and the attributes must come back
// the same. read_back turns either form into plain AttrCase values, and expect_same compares them
// field by field in order. The single tests after the table cover entries the layout cannot hold,
// changes to a packed entry and the size of the block.
struct AttrCase {
  std::string type;
  int syntax;
  ValueArray values;
};

// name becomes the test's suffix through the generator below, so it must be unique and made of
// letters, digits or underscores.
struct PackCase {
  const char* name;
  std::string dn;
  std::vector<AttrCase> attrs;
};

std::unique_ptr<Entry> listed_entry(const PackCase& c) {
  auto e = std::make_unique<Entry>();
  e->dn = c.dn;
  e->id = 7;
  // link is the empty tail slot; moving it to the new node's next keeps the order without a
  // special case for the first attribute.
  std::unique_ptr<Attribute>* link = &e->attrs;
  for (const AttrCase& a : c.attrs) {
    *link = std::make_unique<Attribute>();
    (*link)->type = a.type;
    (*link)->syntax = a.syntax;
    (*link)->values = a.values;
    link = &(*link)->next;
  }
  return e;
}

// What the entry holds, read through the form-independent view.
std::vector<AttrCase> read_back(const Entry& e) {
  std::vector<AttrCase> out;
  for (AttrRef a : entry_attrs(e)) {
    // Type and values are copied out, because the views are good only until the entry changes, and
    // callers pack or unpack it afterwards.
    AttrCase got{std::string(a.type), a.syntax, {}};
    for (std::string_view v : a.values) {
      // Every value and type read in place is followed by a NUL.
      EXPECT_EQ(v.data()[v.size()], '\0');
      got.values.emplace_back(v);
    }
    EXPECT_EQ(a.type.data()[a.type.size()], '\0');
    out.push_back(std::move(got));
  }
  return out;
}

void expect_same(const std::vector<AttrCase>& got, const std::vector<AttrCase>& want) {
  // Guards the indexing below. A failed ASSERT returns from this helper only; the calling test
  // runs on.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].type, want[i].type) << i;
    EXPECT_EQ(got[i].syntax, want[i].syntax) << i;
    EXPECT_EQ(got[i].values, want[i].values) << i;
  }
}

ValueArray many_values(int n) {
  ValueArray v;
  for (int i = 0; i < n; ++i) v.push_back("member" + std::to_string(i) + ",o=org");
  return v;
}

std::string all_bytes() {
  std::string s;
  // The counter is an int, since an 8-bit char could not reach 256 and the loop would not end.
  for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
  return s;
}

// Explicit lengths keep the NULs at which a plain C string would be cut. In the case with
// attributes without values, the three attributes start at values 0, 0 and 3 of 3, so their ranges
// are empty, three long and empty. The 70,000-byte value must still pack, as the 16-bit limit is
// on the types and not on values.
const PackCase kCases[] = {
    {"NoAttributes", "o=empty", {}},
    {"Plain",
     "cn=a, o=org",
     {{"objectclass", 1, {"top", "person"}}, {"cn", 1, {"a"}}, {"sn", 1, {"smith"}}}},
    {"BinaryValues",
     "cn=bin,o=org",
     {{"jpegphoto", 4, {all_bytes(), std::string("\0\0\0", 3), std::string("x\0y", 3)}},
      {"cn", 1, {"bin"}}}},
    {"AttributeWithoutValuesAndEmptyValues",
     "cn=e,o=org",
     {{"description", 1, {}}, {"cn", 1, {"", "e", ""}}, {"seealso", 17, {}}}},
    {"ManyValues", "cn=group,o=org", {{"member", 17, many_values(5000)}, {"cn", 1, {"group"}}}},
    {"LongDn", "cn=" + std::string(70000, 'x') + ",o=org", {{"cn", 1, {std::string(70000, 'x')}}}},
    {"NonAscii",
     "cn=Ünïcødé,o=Ørg",
     {{"cn", 1, {"Ünïcødé", "日本語"}}, {"description", 1, {"café\xff\xfe"}}}},
    {"RepeatedTypes", "cn=r,o=org", {{"cn", 1, {"one"}}, {"sn", 1, {"two"}}, {"cn", 1, {"three"}}}},
    {"SyntaxBits",
     "cn=s,o=org",
     {{"telephonenumber", 9, {"+1 555-0100"}}, {"uid", 2, {"CaseExact"}}, {"x", 0, {"unset"}}}},
};

class PackedAttrsTable : public ::testing::TestWithParam<PackCase> {};

TEST_P(PackedAttrsTable, PackReadUnpackGiveTheSameAttributes) {
  const PackCase& c = GetParam();
  std::unique_ptr<Entry> listed = listed_entry(c);
  const std::string text = entry_to_text(*listed, true);

  std::unique_ptr<Entry> packed = listed_entry(c);
  ASSERT_TRUE(entry_pack(packed.get()));
  EXPECT_EQ(packed->attrs, nullptr);
  EXPECT_EQ(entry_is_packed(*packed), true);
  expect_same(read_back(*packed), c.attrs);
  // Its stored text is the listed entry's, byte for byte.
  EXPECT_EQ(entry_to_text(*packed, true), text);

  std::unique_ptr<Entry> copy = entry_dup(*packed);
  EXPECT_FALSE(entry_is_packed(*copy));
  EXPECT_EQ(copy->dn, c.dn);
  EXPECT_EQ(copy->id, 7u);
  expect_same(read_back(*copy), c.attrs);

  entry_unpack(packed.get());
  EXPECT_FALSE(entry_is_packed(*packed));
  expect_same(read_back(*packed), c.attrs);
}

TEST_P(PackedAttrsTable, LookupsFindTheFirstAttributeOfATypeInEitherForm) {
  const PackCase& c = GetParam();
  std::unique_ptr<Entry> listed = listed_entry(c);
  std::unique_ptr<Entry> packed = listed_entry(c);
  ASSERT_TRUE(entry_pack(packed.get()));
  for (const AttrCase& a : c.attrs) {
    std::string upper = a.type;
    for (char& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    for (const std::string& name : {a.type, upper}) {
      // The two forms are compared with each other, not with a.values: in RepeatedTypes the third
      // attribute is a second cn, and looking it up gives "one", not "three".
      std::optional<AttrRef> from_list = entry_find_attr(*listed, name);
      std::optional<AttrRef> from_block = entry_find_attr(*packed, name);
      ASSERT_TRUE(from_list && from_block) << name;
      EXPECT_EQ(from_block->type, from_list->type);
      EXPECT_EQ(from_block->values.to_array(), from_list->values.to_array());
    }
  }
  EXPECT_FALSE(entry_find_attr(*packed, "nosuchtype"));
  EXPECT_FALSE(entry_find_attr(*packed, ""));
}

TEST_P(PackedAttrsTable, AnEntryReadFromItsTextPacksToWhatTheTextHolds) {
  const PackCase& c = GetParam();
  const std::string text = entry_to_text(*listed_entry(c), true);
  std::unique_ptr<Entry> read = str2entry(text);
  ASSERT_NE(read, nullptr);
  // The expected values come from the entry as read, not from the table, so the test judges
  // packing alone and does not depend on the text keeping the table's grouping.
  const std::vector<AttrCase> want = read_back(*read);
  ASSERT_TRUE(entry_pack(read.get()));
  expect_same(read_back(*read), want);
  EXPECT_EQ(read->dn, c.dn);
}

INSTANTIATE_TEST_SUITE_P(Cases, PackedAttrsTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PackedAttrs, TypesTooLongForTheLayoutLeaveTheEntryListed) {
  auto many = std::make_unique<Entry>();
  many->dn = "cn=x";
  // Names of 101 to 103 bytes, each with a NUL, add up to 72,690 bytes, above the 65,535 the types
  // may take.
  for (int i = 0; i < 700; ++i)
    attr_merge(many.get(), std::string(100, 'a') + std::to_string(i), {"v"});
  EXPECT_FALSE(entry_pack(many.get()));
  EXPECT_FALSE(entry_is_packed(*many));
}

TEST(PackedAttrs, ATypeTooLongForTheLayoutLeavesTheEntryListed) {
  auto e = std::make_unique<Entry>();
  e->dn = "cn=x";
  e->attrs = std::make_unique<Attribute>();
  e->attrs->type = std::string(70000, 't');
  e->attrs->values = {"v"};
  // One name of 70,001 bytes with its NUL is too much alone; the checks below show that the
  // refused entry keeps its list and values.
  EXPECT_FALSE(entry_pack(e.get()));
  EXPECT_FALSE(entry_is_packed(*e));
  ASSERT_NE(e->attrs, nullptr);
  EXPECT_EQ(e->attrs->values, ValueArray{"v"});
}

TEST(PackedAttrs, ChangingAPackedEntryUnpacksItFirst) {
  auto e = std::make_unique<Entry>();
  e->dn = "cn=x";
  attr_merge(e.get(), "cn", {"x"});
  ASSERT_TRUE(entry_pack(e.get()));
  attr_merge(e.get(), "sn", {"y"});
  EXPECT_FALSE(entry_is_packed(*e));
  std::vector<AttrCase> got = read_back(*e);
  expect_same(got, {{"cn", 1, {"x"}}, {"sn", 1, {"y"}}});
  ASSERT_TRUE(entry_pack(e.get()));
  // Building the index is enough to unpack the entry, even before a lookup.
  AttrIndex index(e.get());
  EXPECT_FALSE(entry_is_packed(*e));
  EXPECT_NE(index.lookup("cn"), nullptr);
}

TEST(PackedAttrs, TheBlockHoldsTheEntryInAFewBytesMoreThanItsText) {
  PackCase person{"Person",
                  "uid=user123, ou=people, o=bench",
                  {{"objectclass", 1, {"top", "person"}},
                   {"cn", 1, {"User 123"}},
                   {"sn", 1, {"123"}},
                   {"uid", 1, {"user123"}},
                   {"mail", 1, {"user123@example.com"}},
                   {"telephonenumber", 9, {"+1 555 0123"}},
                   {"description", 1, {"person number 123 of the bench directory"}},
                   {"userpassword", 2, {"{SSHA512}" + std::string(88, 'A')}}}};
  std::unique_ptr<Entry> e = listed_entry(person);
  const size_t text = entry_to_text(*e, false).size();
  ASSERT_TRUE(entry_pack(e.get()));
  // A header, 8 bytes per attribute and 4 per value on top of the bytes themselves
  // (the types once each instead of once per value, no line ends, no "dn" line).
  EXPECT_LE(e->packed.block_size(), text + 16 + 8 * 8 + 4 * 11 + 3);
  // These nine values give a block of 391 bytes: 80 of header and slots, 68 of types, 40 of
  // offsets and 203 of values.
  EXPECT_LE(e->packed.block_size(), 440u);
}

}  // namespace
}  // namespace quarvel
