// Tests of DN normalisation and the DN helpers.
#include "model/dn.h"

#include <gtest/gtest.h>

namespace quarvel {
namespace {

struct DnCase {
  const char* in;
  const char* out;
};

TEST(DnNormalize, Table) {
  const DnCase cases[] = {
      {" cn = Tea Room , o = Sample Corp ", "cn=Tea Room,o=Sample Corp "},
      {"cn=a;o=b", "cn=a,o=b"},
      {"cn=\"a, b\" ; o=c", "cn=\"a, b\";o=c"},
      {"cn=a + sn=b,o=c", "cn=a+sn=b,o=c"},
      {"cn=x\\,y,o=z", "cn=x\\,y,o=z"},
      {"cn=x\\y", "cn=xy"},
      {"cn=x\\\\,y", "cn=x\\\\,y"},
      {"c n=a", "cn=a"},
      {"", ""},
      {"   ", ""},
      {"cn=a\n,\no=b", "cn=a,o=b"},          // a line feed counts as a space
      {"cn=a\t,o=b", "cn=a\t,o=b"},          // a TAB does not
      {"cn=\"a\"  x ,o=b", "cn=\"a\",o=b"},  // dropped between quote and separator
      {"cn=\"a\\,b\\\"c\",o=d", "cn=\"a,b\\\"c\",o=d"},
      {"cn=\"open", "cn=\"open"},  // unterminated quotes end as they are
      {"cn=a\\;b;o=c", "cn=a\\;b,o=c"},
      {"cn=a\\+b", "cn=a\\+b"},
      {"cn=x\\\\y", "cn=x\\y"},  // the byte after the second backslash counts as escaped
      {"cn", "cn"},
      {"cn = ", "cn="},
  };
  for (const DnCase& c : cases) {
    std::string dn = c.in;
    EXPECT_EQ(dn_normalize(dn), c.out) << "input '" << c.in << "'";
  }
}

TEST(DnNormalize, InPlaceOnCharBuffer) {
  char dn[] = " o = a , c = b";
  EXPECT_STREQ(dn_normalize(dn), "o=a,c=b");
}

TEST(DnNormalizeUpper, FoldsOnlyAsciiLetters) {
  std::string dn = "cn = J\xc3\xa9r\xc3\xb4me , o = Sample";
  EXPECT_EQ(dn_normalize_upper(dn), "CN=J\xc3\xa9R\xc3\xb4ME,O=SAMPLE");
  std::string s = "a b";
  EXPECT_EQ(string_upcase(s), "A B");
}

TEST(DnParentOf, Table) {
  const std::vector<std::string> suffixes = {"o=sample", "dc=example,dc=com"};
  struct Case {
    const char* dn;
    const char* parent;  // null: no parent
  };
  const Case cases[] = {
      {"cn=a,o=b", "o=b"},
      {"cn=\"a,b\",o=c", "o=c"},
      {"cn=a\\,b,o=c", "o=c"},
      {"cn=a;o=b", "o=b"},
      {"cn=a, o=b", " o=b"},  // not normalised again
      {"cn=a+sn=b,o=c", "o=c"},
      {"o=b", nullptr},
      {"O=SAMPLE", nullptr},
      {"dc=example,dc=com", nullptr},
      {"", nullptr},
      {"joe@host.example", "host.example"},
      {"host.example", "example"},
      {"host.", nullptr},
      {"joe@", nullptr},
      {"plain", nullptr},
      {"cn=\"a,b", nullptr},
  };
  for (const Case& c : cases) {
    auto parent = dn_parent_of(suffixes, c.dn);
    if (c.parent == nullptr) {
      EXPECT_FALSE(parent.has_value()) << c.dn << " gave " << parent.value_or("");
    } else {
      ASSERT_TRUE(parent.has_value()) << c.dn;
      EXPECT_EQ(*parent, c.parent) << c.dn;
    }
  }
  EXPECT_FALSE(dn_parent_of(suffixes, static_cast<const char*>(nullptr)).has_value());
}

TEST(DnHasSuffix, Table) {
  EXPECT_EQ(dn_has_suffix("cn=a,o=b", "O=B"), 1);
  EXPECT_EQ(dn_has_suffix("cn=a,o=b", "cn=a,o=b,c=x"), 0);
  EXPECT_EQ(dn_has_suffix("cn=xo=b", "o=b"), 1);
  EXPECT_EQ(dn_has_suffix("cn=a,o=b", "o=c"), 0);
  EXPECT_EQ(dn_has_suffix(static_cast<const char*>(nullptr), "o=b"), 0);
  EXPECT_EQ(dn_has_suffix("o=b", ""), 1);
}

TEST(DnHasType, Table) {
  EXPECT_EQ(dn_has_type("cn=a"), 1);
  EXPECT_EQ(dn_has_type("joe@host"), 0);
  EXPECT_EQ(dn_has_type(""), 0);
}

}  // namespace
}  // namespace quarvel
