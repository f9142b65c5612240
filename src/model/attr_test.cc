// Tests of attribute lists: canonical types, merging in order, lookup and removal.
#include "model/attr.h"

#include <gtest/gtest.h>

#include "model/entry.h"
#include "model/syntax.h"

namespace quarvel {
namespace {

// Follows the links from the head, so a type held by two attributes shows up twice and one
// comparison checks order, count and repeats.
std::vector<std::string> types(const Entry& e) {
  std::vector<std::string> out;
  for (const Attribute* a = e.attrs.get(); a != nullptr; a = a->next.get()) out.push_back(a->type);
  return out;
}

// Only the whole name "surname" is replaced, so "Surnames" is merely lowered. The two bytes from
// 0x80 up stay as they are while the "T" after them becomes "t".
TEST(AttrTypeCanonicalize, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"SURNAME", "sn"},
      {"surName", "sn"},
      {"Surnames", "surnames"},
      {"CN", "cn"},
      {"\xc3\x89Tag", "\xc3\x89tag"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) {
    // The function edits its argument in place, so it needs a modifiable copy of the table text.
    std::string t = in;
    EXPECT_EQ(attr_type_canonicalize(t), out);
  }
}

class AttrMerge : public ::testing::Test {
 protected:
  // An attribute takes its syntax when it is created, so the line for "telephonenumber" has to be
  // parsed before a test merges that type. The table outlives the fixture, hence the clearing both
  // here and in TearDown.
  void SetUp() override {
    attr_syntax_table_clear();
    parse_attribute_line("test", 0, {"telephonenumber", "tel"});
  }
  void TearDown() override { attr_syntax_table_clear(); }
  Entry e;
};

// The second "objectclass" merge differs in case from the first and still joins it, so five merges
// leave three attributes, each at the place of its first merge.
TEST_F(AttrMerge, KeepsOrderOfFirstAddition) {
  attr_merge(&e, "objectClass", {"top"});
  attr_merge(&e, "CN", {"a"});
  attr_merge(&e, "objectclass", {"person"});
  attr_merge(&e, "TelephoneNumber", {"555"});
  attr_merge(&e, "cn", {"b", "c"});
  EXPECT_EQ(types(e), (std::vector<std::string>{"objectclass", "cn", "telephonenumber"}));
  EXPECT_EQ(attr_lookup(e.attrs.get(), "OBJECTCLASS")->values, (ValueArray{"top", "person"}));
  EXPECT_EQ(attr_lookup(e.attrs.get(), "cn")->values, (ValueArray{"a", "b", "c"}));
  EXPECT_EQ(attr_lookup(e.attrs.get(), "telephonenumber")->syntax, 9);
  EXPECT_EQ(attr_lookup(e.attrs.get(), "cn")->syntax, 1);
}

// The search uses the name as given: "surname" does not equal the stored "sn", so a new attribute
// is created and only then renamed to "sn". Lookup stops at the first match and therefore sees "a"
// but not "b".
TEST_F(AttrMerge, SurnameAfterSnAddsSecondAttribute) {
  attr_merge(&e, "sn", {"a"});
  attr_merge(&e, "surname", {"b"});
  EXPECT_EQ(types(e), (std::vector<std::string>{"sn", "sn"}));
  EXPECT_EQ(attr_lookup(e.attrs.get(), "sn")->values, (ValueArray{"a"}));
}

// The attribute is linked in before its values are appended, so dropping the empty values, or
// having none, still leaves it in the list.
TEST_F(AttrMerge, EmptyValuesStillCreateTheAttribute) {
  attr_merge(&e, "description", {"", ""});
  attr_merge(&e, "seealso", {});
  EXPECT_EQ(types(e), (std::vector<std::string>{"description", "seealso"}));
  EXPECT_TRUE(attr_lookup(e.attrs.get(), "description")->values.empty());
}

// While a run has its cursor, the type passed in is not looked at, so without the reset "3" for
// "sn" would land in "cn". The last run finds "cn" again with two values stored and continues
// after them.
TEST_F(AttrMerge, CountedRunReturningToAType) {
  AttrMergeRun run;
  const std::string_view a[] = {"1"}, b[] = {"2"}, c[] = {"3"};
  attr_merge_counted(&e, "cn", a, &run);
  attr_merge_counted(&e, "cn", b, &run);
  run = {};
  attr_merge_counted(&e, "sn", c, &run);
  run = {};
  attr_merge_counted(&e, "CN", c, &run);
  EXPECT_EQ(types(e), (std::vector<std::string>{"cn", "sn"}));
  EXPECT_EQ(attr_lookup(e.attrs.get(), "cn")->values, (ValueArray{"1", "2", "3"}));
}

TEST_F(AttrMerge, RemoveUnlinksFirstMatch) {
  attr_merge(&e, "a", {"1"});
  attr_merge(&e, "b", {"2"});
  attr_merge(&e, "c", {"3"});
  // Taken before the removal, to show that unlinking a neighbour does not move this attribute.
  Attribute* c = attr_lookup(e.attrs.get(), "c");
  EXPECT_EQ(attr_remove(&e.attrs, "B"), 0);
  EXPECT_EQ(attr_remove(&e.attrs, "b"), 1);
  EXPECT_EQ(types(e), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(attr_lookup(e.attrs.get(), "c"), c);  // others stay where they are
  // Removing the head writes through the address of e.attrs itself, which then owns "c"; removing
  // that one leaves the head null.
  EXPECT_EQ(attr_remove(&e.attrs, "a"), 0);
  EXPECT_EQ(attr_remove(&e.attrs, "c"), 0);
  EXPECT_EQ(e.attrs, nullptr);
  EXPECT_EQ(attr_lookup(e.attrs.get(), "a"), nullptr);
}

// The list is built through its links because attr_merge would walk it from the head for each new
// type. Default member destruction would nest one call per attribute, which 200000 of them could
// turn into a stack overflow.
TEST_F(AttrMerge, LongListIsFreedWithoutDeepRecursion) {
  auto big = std::make_unique<Entry>();
  std::unique_ptr<Attribute>* link = &big->attrs;
  for (int i = 0; i < 200000; ++i) {
    *link = std::make_unique<Attribute>();
    link = &(*link)->next;
  }
  // This destruction is the check itself; the test passes by getting past it.
  big.reset();
}

// The index gives what the plain list functions give: the same list after every
// step of a script that merges, removes and looks up, repeats of a type included.
TEST(AttrIndexTest, ActsAsThePlainListFunctions) {
  enum Step { kMerge, kRemove, kLookup };
  struct Op {
    Step step;
    const char* type;
    const char* value;
  };
  // Step 2 adds a second "sn" beside the first. Step 5 removes the first one, holding "b" and "d",
  // so the lookup at step 6 must find the one holding "c". Later steps remove types already gone,
  // where both sides return 1.
  const Op script[] = {
      {kMerge, "cn", "a"},        {kMerge, "SN", "b"},      {kMerge, "surname", "c"},
      {kLookup, "Sn", nullptr},   {kMerge, "sn", "d"},      {kRemove, "sn", nullptr},
      {kLookup, "sn", nullptr},   {kMerge, "cn", "e"},      {kRemove, "CN", nullptr},
      {kRemove, "cn", nullptr},   {kMerge, "Mail", "f"},    {kRemove, "sn", nullptr},
      {kRemove, "sn", nullptr},   {kMerge, "sn", "g"},      {kLookup, "surname", nullptr},
      {kRemove, "mail", nullptr}, {kRemove, "sn", nullptr}, {kMerge, "o", "h"},
      {kMerge, "o", ""},          {kMerge, "ou", nullptr},  {kLookup, "ou", nullptr},
  };
  auto dump = [](const Entry& e) {
    std::vector<std::string> out;
    for (const Attribute* a = e.attrs.get(); a != nullptr; a = a->next.get()) {
      std::string line = a->type + ":";
      for (const OctetString& v : a->values) line += " " + std::string(v.begin(), v.end());
      out.push_back(line);
    }
    return out;
  };
  Entry plain;
  Entry indexed;
  // Both entries get an attribute before the index exists, so its constructor has a list to read.
  // From then on the indexed entry changes only through the index.
  attr_merge(&plain, "objectclass", ValueArray{OctetString("top")});
  attr_merge(&indexed, "objectclass", ValueArray{OctetString("top")});
  AttrIndex index(&indexed);
  int n = 0;
  for (const Op& op : script) {
    ValueArray values;
    // A null value gives an empty array, as for "ou", whereas "" gives one empty value that
    // merging drops.
    if (op.value != nullptr) values.emplace_back(op.value);
    switch (op.step) {
      case kMerge:
        EXPECT_EQ(index.merge(op.type, values), attr_merge(&plain, op.type, values));
        break;
      case kRemove:
        EXPECT_EQ(index.remove(op.type), attr_remove(&plain.attrs, op.type)) << n;
        break;
      case kLookup: {
        const Attribute* p = attr_lookup(plain.attrs.get(), op.type);
        const Attribute* q = index.lookup(op.type);
        // Stops the test on disagreement, since the next lines dereference both pointers. The
        // attributes belong to different entries, so their values are compared, not their
        // addresses.
        ASSERT_EQ(p == nullptr, q == nullptr) << n;
        if (p != nullptr) {
          EXPECT_EQ(p->values, q->values) << n;
        }
        break;
      }
    }
    EXPECT_EQ(dump(indexed), dump(plain)) << "after step " << n;
    ++n;
  }
}

// Value look-ups through the index agree with value_lookup, on small and large
// attributes, after merges and after values changed behind the index's back.
TEST(AttrIndexTest, ValueLookupFollowsTheValues) {
  Entry e;
  ValueArray many;
  for (int i = 0; i < 20; ++i) many.push_back("Value " + std::to_string(i));
  attr_merge(&e, "description", many);
  attr_merge(&e, "cn", ValueArray{"One"});
  AttrIndex index(&e);
  Attribute* big = index.lookup("description");
  Attribute* small = index.lookup("cn");
  auto agree = [&](const Attribute* a, const char* probe) {
    EXPECT_EQ(index.value_lookup(a, probe),
              value_lookup(a->values, probe, a->syntax, VALUE_CANON_A | VALUE_CANON_B))
        << a->type << " " << probe;
  };
  for (const char* probe : {"value 3", "VALUE 19", "value 20", "one", "ONE ", "two"}) {
    agree(big, probe);
    agree(small, probe);
  }
  // "value 20" was absent in the probes above, so the existing key set must gain it here for the
  // next lookup to succeed.
  index.merge("description", ValueArray{"value 20", ""});
  agree(big, "Value 20");
  big->values.erase(big->values.begin());
  // The erase bypassed the index, whose set still has the key of "Value 0". Dropping the set makes
  // the next lookup rebuild it from the 20 values left.
  index.values_changed(big);
  agree(big, "value 0");
}

// Loading value by value gives the same entry with the load index as without, for
// entries below and above the size where the index is made, types that come back
// after others and a "surname" beside an "sn" included.
TEST(AttrLoadIndexTest, LoadsAsWithout) {
  // The index is made at the 32nd creation. With 31 types that is the later "sn", so "surname" is
  // the first type found through it; with 32 it is the last numbered type, and with 3 it is never
  // made.
  for (int types : {3, 31, 32, 33, 100}) {
    std::vector<std::string> lines;
    for (int i = 0; i < types; ++i) lines.push_back("t" + std::to_string(i));
    // Every seventh type comes back in upper case, so its run must find the earlier attribute and
    // continue after the value already there.
    for (int i = 0; i < types; i += 7) lines.push_back("T" + std::to_string(i));
    lines.insert(lines.end(), {"sn", "surname", "SN", "t0", "t0"});
    Entry plain;
    Entry indexed;
    AttrMergeRun plain_run;
    AttrMergeRun indexed_run;
    AttrLoadIndex load(&indexed);
    std::string previous;
    int n = 0;
    for (const std::string& type : lines) {
      // Names are compared as given, so "surname" and "SN" each start a new run, while the closing
      // pair of "t0" shares one. Each entry needs its own run because the cursor points into that
      // entry's list.
      if (type != previous) plain_run = indexed_run = AttrMergeRun{};
      previous = type;
      std::string value = "v" + std::to_string(n++);
      const std::string_view one[] = {value};
      attr_merge_counted(&plain, type, one, &plain_run);
      attr_merge_counted(&indexed, type, one, &indexed_run, &load);
    }
    const Attribute* a = plain.attrs.get();
    const Attribute* b = indexed.attrs.get();
    for (; a != nullptr && b != nullptr; a = a->next.get(), b = b->next.get()) {
      EXPECT_EQ(a->type, b->type) << types;
      EXPECT_EQ(a->values, b->values) << types << " " << a->type;
    }
    // The loop ends with the shorter list, so this catches one entry having more attributes than
    // the other.
    EXPECT_TRUE(a == nullptr && b == nullptr) << types;
  }
}

}  // namespace
}  // namespace quarvel
