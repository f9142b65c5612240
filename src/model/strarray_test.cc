// Tests of the string-array helpers.
#include "model/strarray.h"

#include <gtest/gtest.h>

namespace quarvel {
namespace {

// Checks splitting, adding, merging and case-blind membership of string arrays against exact
// results.
TEST(StrarraySplit, Table) {
  struct Case {
    const char* s;
    const char* delims;
    StringArray want;
  };
  const Case cases[] = {
      {"a,,b", ",", {"a", "b"}},
      {",,", ",", {}},
      {"", ",", {}},
      {",cn,sn,", ",", {"cn", "sn"}},
      {"cn, sn;mail", ", ;", {"cn", "sn", "mail"}},
      {"single", ",", {"single"}},
  };
  for (const Case& c : cases) EXPECT_EQ(strarray_split(c.s, c.delims), c.want) << c.s;
}

// The merge keeps b's order and spelling ("SN" stays upper case), while membership ignores case
// but needs the whole string: "s" is not found.
TEST(Strarray, AddMergeContainsDup) {
  StringArray a;
  strarray_add(&a, "cn");
  StringArray b = {"SN", "mail"};
  strarray_merge(&a, std::move(b));
  EXPECT_EQ(a, (StringArray{"cn", "SN", "mail"}));
  EXPECT_EQ(strarray_contains(a, "sn"), 1);
  EXPECT_EQ(strarray_contains(a, "s"), 0);
  StringArray d = a;  // a copy holds copies of all strings
  a.clear();
  EXPECT_EQ(d.size(), 3u);
}

// Holds the hashed lookup to the answers of the linear search. The empty string is an element
// here, so the probe "" must be found, while prefixes and longer words such as "mai" and "cnn"
// must not.
TEST(StrarrayLookupTest, AnswersAsStrarrayContains) {
  const StringArray names = {"cn", "Mail", "SN", "x-Long-Name", ""};
  const StrarrayLookup lookup(names);
  for (const char* probe :
       {"cn", "CN", "mail", "MAIL", "sn", "x-long-name", "", "c", "cnn", "surname", "mai"}) {
    EXPECT_EQ(lookup.contains(probe), strarray_contains(names, probe) == 1) << probe;
  }
}

}  // namespace
}  // namespace quarvel
