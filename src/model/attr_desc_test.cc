// Tests of the attribute description check.
#include "model/attr_desc.h"

#include <gtest/gtest.h>

#include <string>

namespace quarvel {
namespace {

// Each row holds for both checks at once. "dn" is valid but not storable in either case, while
// "dn;x" is storable because the whole description is compared with "dn", not just the part before
// the semicolon.
TEST(AttrDescValid, Table) {
  struct Case {
    // A std::string rather than a C string, so the row built with length 4 keeps its zero byte;
    // cut at that byte it would read "cn" and pass as valid.
    std::string type;
    bool valid;
    bool storable;
  } cases[] = {
      {"cn", true, true},
      {"objectClass", true, true},
      {"x-Custom-1", true, true},
      {"2.5.4.3", true, true},
      {"7", true, true},
      {"cn;lang-en", true, true},
      {"cn;binary;x-1", true, true},
      {"dn", true, false},
      {"DN", true, false},
      {"dn;x", true, true},
      {"", false, false},
      {"1cn", false, false},
      {"-cn", false, false},
      {"c n", false, false},
      {" cn", false, false},
      {"cn ", false, false},
      {"x\nmember", false, false},
      {"\vcn", false, false},
      {"cn:", false, false},
      {"c_n", false, false},
      {"\xc3\xa9t\xc3\xa9", false, false},
      {std::string("cn\0x", 4), false, false},
      {"2.5..4", false, false},
      {".2.5", false, false},
      {"2.5.", false, false},
      {"2.5.a", false, false},
      {"cn;", false, false},
      {"cn;;x", false, false},
      {"cn;la ng", false, false},
      {";x", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(attr_desc_valid(c.type), c.valid) << c.type;
    EXPECT_EQ(attr_type_storable(c.type), c.storable) << c.type;
  }
}

}  // namespace
}  // namespace quarvel
