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
      {"cn=x\\\\y", "cn=x\\\\y"},  // an escaped backslash escapes nothing after it
      {"cn", "cn"},
      {"cn = ", "cn="},
  };
  for (const DnCase& c : cases) {
    std::string dn = c.in;
    EXPECT_EQ(dn_normalize(dn), c.out) << "input '" << c.in << "'";
  }
}

// Escapes and spaces: the normal form of each, which normalises to itself again.
TEST(DnNormalize, EscapedAndSpacedDnsAreIdempotent) {
  const DnCase cases[] = {
      {"cn=\\ q, o=x", "cn=\\ q,o=x"},              // an escaped leading space is kept
      {"cn=q\\ , o=x", "cn=q\\ ,o=x"},              // and so is an escaped trailing one
      {"cn=q \\  , o=x", "cn=q \\ ,o=x"},           // only unescaped spaces are trimmed
      {"cn=\\\n, o=x", "cn=\\\n,o=x"},              // an escaped line feed likewise
      {"cn=a\\\\, o=x", "cn=a\\\\,o=x"},            // one backslash, then a separator
      {"cn=a\\\\\\, b, o=x", "cn=a\\\\\\, b,o=x"},  // backslash, escaped comma
      {"cn=a\\\\\\\\ , o=x", "cn=a\\\\\\\\,o=x"},   // two backslashes
      {"cn=\\\\ q, o=x", "cn=\\\\ q,o=x"},
      {"cn=\"a\\\\\" , o=x", "cn=\"a\\\\\",o=x"},  // the quote after \\ closes
      {"cn=\"a\\\" b\", o=x", "cn=\"a\\\" b\",o=x"},
      {"cn=\\q, o=x", "cn=q,o=x"},    // an ordinary byte loses its backslash
      {"cn=\\4a, o=x", "cn=4a,o=x"},  // no hex pairs: '4' is ordinary
      {"cn = \\ , o = x", "cn=\\ ,o=x"},
      {"cn=a\\", "cn=a\\"},  // a backslash at the end stays
      {"cn=a \\+ b + sn = c", "cn=a \\+ b+sn=c"},
  };
  for (const DnCase& c : cases) {
    std::string dn = c.in;
    EXPECT_EQ(dn_normalize(dn), c.out) << "input '" << c.in << "'";
    std::string again = dn;
    EXPECT_EQ(dn_normalize(again), dn) << "input '" << c.in << "'";
    std::string upper = c.in;
    dn_normalize_upper(upper);
    std::string upper_again = upper;
    EXPECT_EQ(dn_normalize_upper(upper_again), upper) << "input '" << c.in << "'";
  }
  const std::vector<std::string> suffixes = {"o=x"};
  EXPECT_EQ(dn_parent_of(suffixes, "cn=a\\\\,o=x"), "o=x");
  EXPECT_EQ(dn_parent_of(suffixes, "cn=\\ q,o=x"), "o=x");
}

// Every text of up to six bytes over the bytes that steer the normaliser.
TEST(DnNormalize, EveryShortTextIsIdempotent) {
  const std::string alphabet = "a= \\,+\";\n";
  std::string text;
  std::vector<size_t> digits;
  for (size_t length = 0; length <= 6; ++length) {
    digits.assign(length, 0);
    for (;;) {
      text.clear();
      for (size_t d : digits) text.push_back(alphabet[d]);
      std::string once = text;
      dn_normalize(once);
      std::string twice = once;
      ASSERT_EQ(dn_normalize(twice), once) << "input '" << text << "'";
      size_t i = 0;
      while (i < length && ++digits[i] == alphabet.size()) digits[i++] = 0;
      if (i == length) break;
    }
  }
}

TEST(RdnTypesValid, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"cn=a", true},
      {" cn = a ", true},
      {"cn=a+sn=b", true},
      {"cn=\"x+y=z\"+sn=b", true},
      {"cn=a\\+x_y=b", true},      // the "+" is part of the value
      {"cn=a,x_y=b", true},        // only the first RDN counts
      {"host.example.com", true},  // an untyped name
      {"x\nmember=a", false},
      {"cn=a+x_y=b", false},
      {"cn=\"a\"+x:y=b", false},
      {"=a", false},
      {"dn=a", false},  // names the entry itself in the stored text
      {"cn=a+DN=b", false},
  };
  for (const auto& [rdn, valid] : cases) EXPECT_EQ(rdn_types_valid(rdn), valid) << rdn;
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
