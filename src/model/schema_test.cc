// Tests of the object-class schema: "objectclass" lines and the verdicts of the entry
// check with their log lines.
#include "model/schema.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "model/attr.h"
#include "model/entry.h"
#include "model/test_log_capture.h"
#include "platform/test_text.h"

namespace quarvel {
namespace {

using Names = std::optional<std::vector<std::string>>;

void define(const std::string& line) {
  Words w(line);
  parse_objectclass_line("s.conf", 7, w.argc(), w.argv());
}

// The definitions live in one list shared by the whole process, so it is cleared on both sides of
// a test: before, because lookup returns the first definition of a name and an older one would
// win, and after, so that later tests in the same program don't see leftovers.
class Schema : public ::testing::Test {
 protected:
  void SetUp() override { objectclass_list_clear(); }
  void TearDown() override { objectclass_list_clear(); }
};

TEST_F(Schema, ObjectclassLines) {
  define(
      "objectclass person requires objectclass, sn, cn allows description, seealso, "
      "telephonenumber");
  define("objectclass top");
  // "a,b," ends with a comma, so the list stays open for "c", which closes it. "d" closes the
  // allowed list at once, and the second "requires" reopens the first list instead of starting a
  // new one, so e joins a, b and c.
  define("objectclass x requires a,b, c allows d requires e");
  define("objectclass y requires");
  define("objectclass PERSON allows z");

  const ObjectClassDef* person = objectclass_lookup("Person");
  ASSERT_NE(person, nullptr);
  EXPECT_EQ(person->name, "person");  // the first of the same name
  EXPECT_EQ(person->required, (Names{{"objectclass", "sn", "cn"}}));
  EXPECT_EQ(person->allowed, (Names{{"description", "seealso", "telephonenumber"}}));

  const ObjectClassDef* top = objectclass_lookup("top");
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->required, std::nullopt);
  EXPECT_EQ(top->allowed, std::nullopt);

  const ObjectClassDef* x = objectclass_lookup("X");
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->required, (Names{{"a", "b", "c", "e"}}));  // a second "requires" adds
  EXPECT_EQ(x->allowed, (Names{{"d"}}));

  // The keyword alone creates the list, before any name is read. The result is a present but empty
  // list, which differs from the nullopt that "objectclass top" leaves.
  EXPECT_EQ(objectclass_lookup("y")->required, (Names{std::vector<std::string>{}}));
  EXPECT_EQ(objectclass_lookup("undefined"), nullptr);
}

// EXPECT_EXIT runs its statement in a child process, so the exit with status 1 doesn't end the
// test program and nothing the child appends reaches this process's list. The pattern is searched
// for in the child's standard error, so a case may give just the end of the message.
TEST_F(Schema, MalformedLinesEndTheProcess) {
  const std::string usage = regex_literal(
      "<oc clause> ::= objectclass <ocname>\n"
      "                [ requires <attrlist> ]\n"
      "                [ allows <attrlist> ]\n");
  // The list after "requires" ends at "a", which does not end with a comma.
  EXPECT_EXIT(
      define("objectclass x requires a b"), testing::ExitedWithCode(1),
      regex_literal("s.conf: line 7: expecting \"requires\" or \"allows\" got \"b\"\n") + usage);
  EXPECT_EXIT(define("objectclass x a"), testing::ExitedWithCode(1),
              regex_literal("got \"a\"\n") + usage);
  // No nameless definitions.
  EXPECT_EXIT(
      define("objectclass"), testing::ExitedWithCode(1),
      regex_literal("s.conf: line 7: missing name in \"objectclass <ocname>\" line\n") + usage);
  // An argument vector made by hand, because the name here is a word that is present but empty:
  // argc is 2, and only the test of argv[1][0] can refuse it.
  char kw[] = "objectclass";
  char empty[] = "";
  char* argv[] = {kw, empty, nullptr};
  EXPECT_EXIT(parse_objectclass_line("s.conf", 7, 2, argv), testing::ExitedWithCode(1),
              regex_literal("missing name in \"objectclass <ocname>\" line\n") + usage);
}

class SchemaCheck : public Schema {
 protected:
  // The base SetUp must run first, since it clears the list that the lines below fill. "odd" is
  // there to show that only the exact name "*" allows everything: "*ABC" is compared as an
  // ordinary name and doesn't match "abc".
  void SetUp() override {
    Schema::SetUp();
    define("objectclass top requires objectclass");
    define("objectclass person requires objectclass, sn, cn allows description, seealso");
    define("objectclass account requires uid");
    define("objectclass extensible allows *");
    define("objectclass odd allows *ABC");
  }

  // Checks an entry made of (type, values) pairs; returns the verdict and the log.
  static std::pair<int, std::string> check(
      const std::vector<std::pair<std::string, ValueArray>>& attrs) {
    Entry e;
    e.dn = "cn=x,o=b";
    for (const auto& [type, values] : attrs) attr_merge(&e, type, values);
    // -1 is neither verdict, so a check that never ran can't pass for a result.
    int verdict = -1;
    std::string log = capture_log(256, [&] { verdict = schema_check_entry(&e); });
    return {verdict, log};
  }
};

TEST_F(SchemaCheck, TheFirstViolationIsTheReason) {
  // In the second case both classes lack something (sn for person, uid for account), but only the
  // first text is kept. In the third, cn and sn are both refused and cn is reported, which follows
  // the order in which the attributes were merged.
  const std::pair<std::vector<std::pair<std::string, ValueArray>>, std::string> cases[] = {
      {{{"cn", {"x"}}}, "no object class"},
      {{{"objectclass", {"person", "account"}}, {"cn", {"x"}}},
       "required attr (sn) of object class person missing"},
      {{{"objectclass", {"top"}}, {"cn", {"x"}}, {"sn", {"y"}}},
       "attr (cn) not allowed by its object classes"},
      {{{"objectclass", {"top"}}}, ""},
  };
  for (const auto& [attrs, reason] : cases) {
    Entry e;
    e.dn = "cn=x,o=b";
    for (const auto& [type, values] : attrs) attr_merge(&e, type, values);
    // Starts non-empty to show that the check clears the string itself. Without that the old text
    // would block the first violation's text, and the conforming entry would keep "stale" instead
    // of giving "".
    std::string why = "stale";
    capture_log(256, [&] { schema_check_entry(&e, &why); });
    EXPECT_EQ(why, reason);
  }
}

TEST_F(SchemaCheck, Verdicts) {
  using A = std::vector<std::pair<std::string, ValueArray>>;
  const std::string missing_sn = "Entry (cn=x,o=b), required attr (sn) missing\n";
  // The expected log is compared whole, so a case also fails on an additional message. A missing
  // required attribute ends the check before the pass over allowed attributes, which is why no
  // expected log mixes the two kinds of message.
  const struct {
    A attrs;
    int verdict;
    std::string log;
  } cases[] = {
      // Without a class the check would be void: refused.
      {{{"cn", {"x"}}}, 1, "No object class for entry (cn=x,o=b)\n"},
      {{{"objectclass", {"top"}}}, 0, ""},
      {{{"objectclass", {"top"}}, {"cn", {"x"}}}, 1, "Entry (cn=x,o=b), attr (cn) not allowed\n"},
      {{{"objectclass", {"person"}}, {"cn", {"x"}}, {"sn", {"y"}}, {"description", {"d"}}}, 0, ""},
      // One message per class, for its first missing attribute only.
      {{{"objectclass", {"person"}}}, 1, missing_sn},
      {{{"objectclass", {"person"}}, {"cn", {"x"}}}, 1, missing_sn},
      {{{"objectclass", {"person", "account"}}, {"cn", {"x"}}},
       1,
       missing_sn + "Entry (cn=x,o=b), required attr (uid) missing\n"},
      // Allowed by another class of the entry.
      {{{"objectclass", {"person", "account"}}, {"cn", {"x"}}, {"sn", {"y"}}, {"uid", {"u"}}},
       0,
       ""},
      // Every attribute not allowed is reported.
      {{{"objectclass", {"person"}},
        {"cn", {"x"}},
        {"sn", {"y"}},
        {"mail", {"m"}},
        {"creatorsname", {"c"}}},
       1,
       "Entry (cn=x,o=b), attr (mail) not allowed\n"
       "Entry (cn=x,o=b), attr (creatorsname) not allowed\n"},
      // An undefined class allows everything and requires nothing.
      {{{"objectclass", {"top", "unknownclass"}}, {"anything", {"v"}}}, 0, ""},
      {{{"objectclass", {"extensible"}}, {"anything", {"v"}}}, 0, ""},
      {{{"objectclass", {"odd"}}, {"abc", {"v"}}}, 1, "Entry (cn=x,o=b), attr (abc) not allowed\n"},
      {{{"objectclass", {"PERSON"}}, {"CN", {"x"}}, {"SN", {"y"}}, {"SeeAlso", {"s"}}}, 0, ""},
  };
  for (const auto& c : cases) {
    auto [verdict, log] = check(c.attrs);
    EXPECT_EQ(verdict, c.verdict) << c.log;
    EXPECT_EQ(log, c.log);
  }
}

// Covers an objectclass attribute that is present but empty, which passes the "no object class"
// test. With no class to loop over, nothing is required, and no class can allow sn, so sn is
// refused; objectclass itself is skipped by name.
TEST_F(SchemaCheck, ObjectclassWithoutValuesAllowsOnlyItself) {
  Entry e;
  e.dn = "cn=x";
  attr_merge(&e, "cn", {"x"});
  // Merges cn first and then rewrites that attribute in place, so the entry ends up with an
  // objectclass that has no values.
  e.attrs->type = "objectclass";  // an objectclass attribute that holds no value
  e.attrs->values.clear();
  attr_merge(&e, "sn", {"y"});
  int verdict = -1;
  std::string log = capture_log(256, [&] { verdict = schema_check_entry(&e); });
  EXPECT_EQ(verdict, 1);
  EXPECT_EQ(log, "Entry (cn=x), attr (sn) not allowed\n");
}

}  // namespace
}  // namespace quarvel
