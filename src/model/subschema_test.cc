// Tests of the published schema: descriptions made from object class lines and the
// attribute syntax table, standard and private identifiers.
#include "model/subschema.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "model/attr.h"
#include "model/entry.h"
#include "model/schema.h"
#include "model/syntax.h"
#include "platform/test_text.h"

namespace quarvel {
namespace {

// Feeds configuration lines through the real parsers and compares the published schema values,
// mostly as whole strings, so the order of the clauses is checked as well as their content. A test
// first adds the class and attribute lines it needs and only then asks for the descriptions,
// because these are made from process-wide tables. The fixture empties both tables before and
// after each test, so no definition carries over to the next one.
class Subschema : public ::testing::Test {
 protected:
  void SetUp() override {
    objectclass_list_clear();
    attr_syntax_table_clear();
  }
  void TearDown() override {
    objectclass_list_clear();
    attr_syntax_table_clear();
  }
  // Puts the keyword back in front, since parse_objectclass_line gets the words of the whole line,
  // while parse_attribute_line gets only those after the keyword.
  void objectclass(const std::string& line) {
    Words w("objectclass " + line);
    parse_objectclass_line("s.conf", 1, w.argc(), w.argv());
  }
  void attribute(const std::vector<std::string>& words) {
    parse_attribute_line("s.conf", 1, words);
  }
};

bool has(const std::vector<std::string>& values, const std::string& v) {
  return std::find(values.begin(), values.end(), v) != values.end();
}

std::string with_prefix(const std::vector<std::string>& values, const std::string& prefix) {
  for (const std::string& v : values) {
    if (v.compare(0, prefix.size(), prefix) == 0) return v;
  }
  return "";
}

TEST_F(Subschema, ObjectClassDescriptions) {
  objectclass("top requires objectclass");
  // cn is both required and allowed here; the expected description lists it under MUST only. The
  // lower-case names come out in their standard spelling, as with telephoneNumber.
  objectclass("person requires cn, sn allows description, cn, telephonenumber");
  objectclass("gadget requires cn allows *");
  // The underscore makes this name an invalid descriptor, so the class must not be published.
  objectclass("bad_name requires cn");
  objectclass("PERSON allows mail");  // a second definition: the first is published
  const std::vector<std::string> classes = subschema_object_classes();
  // A single name stands bare after MUST, while two or more are joined by dollar signs inside
  // parentheses, as in the person class below.
  EXPECT_TRUE(has(classes, "( 2.5.6.0 NAME 'top' ABSTRACT MUST objectClass )"));
  EXPECT_TRUE(has(classes,
                  "( 2.5.6.6 NAME 'person' SUP top STRUCTURAL MUST ( cn $ sn ) "
                  "MAY ( description $ telephoneNumber ) )"));
  // A private name: its identifier spells it under the private arc; "allows *" has no
  // list to publish.
  EXPECT_TRUE(has(classes, std::string("( ") + SUBSCHEMA_PRIVATE_ARC +
                               ".2.103.97.100.103.101.116 NAME 'gadget' SUP top STRUCTURAL "
                               "MUST cn )"));
  // 98 is the code of 'b', so this prefix would find an identifier spelled from bad_name; the
  // empty result shows that the class was left out.
  EXPECT_EQ(with_prefix(classes, "( " + std::string(SUBSCHEMA_PRIVATE_ARC) + ".2.98"), "");
  // The schema entry's own class is always there.
  EXPECT_TRUE(has(classes,
                  "( 2.5.20.1 NAME 'subschema' SUP top AUXILIARY MAY ( ldapSyntaxes $ "
                  "matchingRules $ attributeTypes $ objectClasses ) )"));
  EXPECT_EQ(std::count_if(classes.begin(), classes.end(),
                          [](const std::string& c) { return c.find("'person'") != c.npos; }),
            1);
}

TEST_F(Subschema, AttributeTypeDescriptions) {
  attribute({"telephonenumber", "tel"});
  attribute({"userpassword", "ces"});
  attribute({"member", "dn"});
  // photo gets an identifier under the private arc, made from this first name alone; jpeg only
  // appears as a second name.
  attribute({"photo", "jpeg", "bin"});
  attribute({"commonname", "cn", "cis"});  // aliases: the well-known name leads
  // No attribute line mentions x-part, so it can reach the list only through this class.
  objectclass("thing requires x-part");
  const std::vector<std::string> types = subschema_attribute_types();
  // Looked up by identifier, compared in full. The last three rows are types that no line above
  // defines: they must be published without any configuration.
  const struct {
    const char* prefix;
    const char* want;
  } cases[] = {
      {"( 2.5.4.20 ",
       "( 2.5.4.20 NAME 'telephoneNumber' EQUALITY telephoneNumberMatch SUBSTR "
       "telephoneNumberSubstringsMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.50 )"},
      {"( 2.5.4.35 ",
       "( 2.5.4.35 NAME 'userPassword' EQUALITY caseExactMatch ORDERING caseExactOrderingMatch "
       "SUBSTR caseExactSubstringsMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )"},
      {"( 2.5.4.31 ",
       "( 2.5.4.31 NAME 'member' EQUALITY distinguishedNameMatch SYNTAX "
       "1.3.6.1.4.1.1466.115.121.1.12 )"},
      {"( 2.5.4.3 ",
       "( 2.5.4.3 NAME ( 'cn' 'commonname' ) EQUALITY caseIgnoreMatch ORDERING "
       "caseIgnoreOrderingMatch SUBSTR caseIgnoreSubstringsMatch SYNTAX "
       "1.3.6.1.4.1.1466.115.121.1.15 )"},
      {"( 2.5.18.2 ",
       "( 2.5.18.2 NAME 'modifyTimestamp' EQUALITY generalizedTimeMatch ORDERING "
       "generalizedTimeOrderingMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.24 SINGLE-VALUE "
       "NO-USER-MODIFICATION USAGE directoryOperation )"},
      {"( 2.5.4.0 ",
       "( 2.5.4.0 NAME 'objectClass' EQUALITY objectIdentifierMatch SYNTAX "
       "1.3.6.1.4.1.1466.115.121.1.38 )"},
      {"( 2.5.21.6 ",
       "( 2.5.21.6 NAME 'objectClasses' EQUALITY objectIdentifierFirstComponentMatch SYNTAX "
       "1.3.6.1.4.1.1466.115.121.1.37 USAGE directoryOperation )"},
  };
  for (const auto& c : cases) EXPECT_EQ(with_prefix(types, c.prefix), c.want) << c.prefix;
  const std::string arc = std::string("( ") + SUBSCHEMA_PRIVATE_ARC + ".1.";
  // 112.104.111.116.111 spells photo; the space after it keeps a longer name with the same
  // beginning from matching.
  EXPECT_EQ(with_prefix(types, arc + "112.104.111.116.111 "),
            arc +
                "112.104.111.116.111 NAME ( 'photo' 'jpeg' ) EQUALITY octetStringMatch SYNTAX "
                "1.3.6.1.4.1.1466.115.121.1.40 )");
  // Code 45 is the hyphen, which a descriptor may contain. Only the start of the value is checked
  // here, not its syntax.
  EXPECT_NE(with_prefix(types, arc + "120.45.112.97.114.116 NAME 'x-part' "), "");
  // Every well-known type is listed, named or not.
  EXPECT_NE(with_prefix(types, "( 0.9.2342.19200300.100.1.3 NAME 'mail' "), "");
}

// Runs without any configuration line, so the four description attributes must be filled from the
// built-in definitions alone.
TEST_F(Subschema, TheEntry) {
  std::unique_ptr<Entry> e = subschema_build();
  EXPECT_EQ(e->dn, "cn=subschema");
  const Attribute* oc = attr_lookup(e->attrs.get(), "objectclass");
  // ASSERT rather than EXPECT: the test has to stop here on null, because the next line reads
  // through the pointer.
  ASSERT_NE(oc, nullptr);
  EXPECT_EQ(oc->values, (ValueArray{"top", "subschema"}));
  for (const char* type : {"objectclasses", "attributetypes", "matchingrules", "ldapsyntaxes"}) {
    const Attribute* a = attr_lookup(e->attrs.get(), type);
    ASSERT_NE(a, nullptr) << type;
    EXPECT_FALSE(a->values.empty()) << type;
  }
  EXPECT_TRUE(has(subschema_matching_rules(),
                  "( 2.5.13.2 NAME 'caseIgnoreMatch' SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )"));
  EXPECT_TRUE(
      has(subschema_ldap_syntaxes(), "( 1.3.6.1.4.1.1466.115.121.1.24 DESC 'Generalized Time' )"));
}

}  // namespace
}  // namespace quarvel
