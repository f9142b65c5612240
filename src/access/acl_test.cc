// Tests of access rules: reading "access" lines and the decisions made with them.
#include "access/acl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "access/acl_test_support.h"
#include "backend/backend.h"
#include "model/attr.h"
#include "model/entry.h"
#include "model/modification.h"
#include "model/settings.h"
#include "model/syntax.h"
#include "model/test_log_capture.h"

namespace quarvel {
namespace {

// Runs access lines through the parser and checks the rules stored, the decisions made, the log
// text and the fatal errors. The fixture resets the global rules, the default level and the syntax
// table around each test, and builds one entry that lists its own DN as a member. Choosing a
// requester DN is thus enough to play owner, member, stranger, root or anonymous. Most decisions
// go through the fixture's allowed, which calls access_permitted on the backend; parse errors exit
// with status 1, so they run as death tests in a child process.
constexpr const char* kBabs = "cn=Babs,o=Sample";
constexpr const char* kOther = "cn=Other,o=Sample";
constexpr const char* kRoot = "cn=Manager,o=Sample";

class Acl : public ::testing::Test {
 protected:
  void SetUp() override {
    // These are process-wide globals; a rule left by an earlier test would take part in this one's
    // decisions.
    global_acl.clear();
    // The expectations below build on this: read (8) covers compare and search, while write (16)
    // is refused unless a rule grants it.
    global_default_access = ACL_READ;
    attr_syntax_table_clear();
    const char* dn[] = {"member", "dn"};
    // Gives member the DN syntax, so that values differing only in case or in spacing after a
    // comma compare as equal.
    parse_attribute_line("test.conf", 1, 2, const_cast<char**>(dn));
    // Assigned directly in upper case and without spaces; kRoot still matches it, since the
    // comparison ignores case.
    be.root_dn = "CN=MANAGER,O=SAMPLE";
    // The space after the comma is missing in kBabs, so "self" matches only because the entry's DN
    // is normalized first.
    entry.dn = "cn=Babs, o=Sample";
    attr_merge(&entry, "objectclass", ValueArray{"person"});
    attr_merge(&entry, "cn", ValueArray{"Babs"});
    // Babs is a member of her own entry and Other is not, which gives the dnattr cases both kinds
    // of requester.
    attr_merge(&entry, "member", ValueArray{"cn=Babs, o=Sample", "cn=Carl,o=Sample"});
  }
  void TearDown() override {
    // Cleared again so that tests outside this fixture in the same process start without these
    // rules.
    global_acl.clear();
    global_default_access = ACL_READ;
    attr_syntax_table_clear();
  }

  int allowed(const char* requester, const char* attr, const char* value, AccessLevel level,
              Entry* e = nullptr) {
    // Kept in the fixture because who() builds each Requester from it; a later call replaces it.
    requester_dn = requester;
    OctetString v = value != nullptr ? value : "";
    // A null value means the attribute as a whole and is passed on as null, which differs from an
    // empty value; v is only a placeholder then.
    return access_permitted(&be, who(), e != nullptr ? e : &entry, attr,
                            value != nullptr ? &v : nullptr, level);
  }

  // The requester: its DN as the test sets it, a fixed client address and host.
  Requester who() const { return Requester{requester_dn, "127.0.0.1", "ldap.example.com", 0}; }

  Backend be;
  std::string requester_dn;
  Entry entry;
};

TEST_F(Acl, DefaultsWithoutRules) {
  EXPECT_EQ(allowed("", "cn", nullptr, ACL_READ), 1);
  EXPECT_EQ(allowed("", "cn", nullptr, ACL_COMPARE), 1);
  EXPECT_EQ(allowed("", "cn", nullptr, ACL_WRITE), 0);
  // A nonzero backend default wins over the global one, here write over read.
  be.default_access = ACL_WRITE;
  EXPECT_EQ(allowed("", "cn", nullptr, ACL_WRITE), 1);
  // Zero means unset, so the decision falls back to the global default.
  be.default_access = 0;
  global_default_access = ACL_NONE;
  // Even compare (2) exceeds none (1).
  EXPECT_EQ(allowed("", "cn", nullptr, ACL_COMPARE), 0);
  // The self flag is not a level: a self-flagged default grants only what it names.
  global_default_access = ACL_SELF | ACL_READ;
  // The default is 64 | 8 = 72. Compared unmasked it would also pass for write (16), which the
  // next expectation rules out.
  EXPECT_EQ(allowed("", "cn", nullptr, ACL_READ), 1);
  EXPECT_EQ(allowed("", "cn", nullptr, ACL_WRITE), 0);
  // A null backend is refused at the lowest level too, although the default would cover it.
  EXPECT_EQ(access_permitted(nullptr, who(), &entry, "cn", nullptr, ACL_NONE), 0);
}

TEST_F(Acl, RootDnIsGrantedEverything) {
  // Without the root shortcut this rule would refuse everyone.
  access_line(&be, "access to * by * none");
  EXPECT_EQ(allowed(kRoot, "cn", nullptr, ACL_WRITE), 1);
  // The space after the comma is enough to lose root standing, so "by * none" applies to this
  // requester.
  EXPECT_EQ(allowed("CN=manager, o=sample", "cn", nullptr, ACL_WRITE), 0);  // compared as written
  EXPECT_EQ(allowed(kBabs, "cn", nullptr, ACL_COMPARE), 0);
}

TEST_F(Acl, Decisions) {
  // The lines become the backend's rules in the order given, and want is the result of
  // access_permitted.
  struct Case {
    std::vector<const char*> lines;  // backend rules
    const char* requester;
    const char* attr;
    const char* value;
    AccessLevel level;
    int want;
  };
  // Babs matches the first clause. Others fall to "none", and 1 does not cover read (8), although
  // the default would have allowed it.
  const std::vector<const char*> password = {
      "access to attrs=userpassword by self write by * none"};
  const std::vector<const char*> members = {"access to attrs=member by dnattr=member write"};
  // Differs from members only in the self flag, which ties the grant to the value written and no
  // longer to membership alone.
  const std::vector<const char*> self_members = {
      "access to attrs=member by dnattr=member selfwrite"};
  // A rule that does not apply leaves the default level: with "dn=.*,O=OTHER" a write is refused
  // because read (8) is below 16, not because of the clause. An empty requester still matches
  // "dn=.*", since the expression accepts empty text. The domain case relies on the pattern being
  // lower-cased before it meets ldap.example.com.
  const Case cases[] = {
      {password, kBabs, "userpassword", nullptr, ACL_WRITE, 1},
      {password, "CN=BABS,O=SAMPLE", "userPassword", nullptr, ACL_WRITE, 1},
      {password, kOther, "userpassword", nullptr, ACL_READ, 0},
      {password, "", "userpassword", nullptr, ACL_READ, 0},
      {password, kOther, "cn", nullptr, ACL_READ, 1},  // no rule for cn: default read
      {{"access to * by * none by * write"}, kBabs, "cn", nullptr, ACL_WRITE, 0},
      {{"access to * by dn=.* read by * write"}, kBabs, "cn", nullptr, ACL_WRITE, 0},
      {{"access to * by dn=.* read by * write"}, "", "cn", nullptr, ACL_READ, 1},
      {{"access to * by dn=cn=babs,.* write"}, kBabs, "cn", nullptr, ACL_WRITE, 1},
      {{"access to * by dn=cn=babs,.* write"}, kOther, "cn", nullptr, ACL_WRITE, 0},
      {{"access to dn=.*,o=sample by * write"}, kOther, "cn", nullptr, ACL_WRITE, 1},
      {{"access to dn=.*,O=OTHER by * write"}, kOther, "cn", nullptr, ACL_WRITE, 0},
      {{"access to * by addr=127\\.0\\.0\\.1 write"}, "", "cn", nullptr, ACL_WRITE, 1},
      {{"access to * by addr=^10\\. write"}, "", "cn", nullptr, ACL_WRITE, 0},
      {{"access to * by domain=.*\\.EXAMPLE\\.com$ write"}, "", "cn", nullptr, ACL_WRITE, 1},
      {{"access to * by domain=\\.org$ write"}, "", "cn", nullptr, ACL_WRITE, 0},
      {{"access to filter=(objectclass=person) by * write"}, "", "cn", nullptr, ACL_WRITE, 1},
      {{"access to filter=(objectclass=device) by * write"}, "", "cn", nullptr, ACL_WRITE, 0},
      {{"access to attrs=Mail,CN by * none"}, "", "cn", nullptr, ACL_READ, 0},
      {{"access to attrs=mail by * none", "access to * by * write"},
       "",
       "cn",
       nullptr,
       ACL_WRITE,
       1},
      // A member (listed with other spacing) may write any value; a non-member none.
      {members, kBabs, "member", "cn=Carl,o=Sample", ACL_WRITE, 1},
      {members, kOther, "member", "cn=Other,o=Sample", ACL_WRITE, 0},
      // selfwrite: only a value equal to the requester's own DN, member or not.
      {self_members, kOther, "member", "cn=Other, o=Sample", ACL_WRITE, 1},
      {self_members, kOther, "member", "cn=Carl,o=Sample", ACL_WRITE, 0},
      {self_members, kOther, "member", nullptr, ACL_WRITE, 0},
      {self_members, kBabs, "member", "cn=Babs,o=Sample", ACL_WRITE, 1},
      {self_members, kBabs, "member", "cn=Carl,o=Sample", ACL_WRITE, 0},
  };
  for (const Case& c : cases) {
    // The table shares one backend; rules left from the previous case would be tried first.
    be.acl.clear();
    for (const char* line : c.lines) access_line(&be, line);
    EXPECT_EQ(allowed(c.requester, c.attr, c.value, c.level), c.want)
        << c.lines[0] << " | by '" << c.requester << "' " << c.attr << " "
        << (c.value ? c.value : "-") << " level " << c.level;
  }
}

// "tls" after a clause's access: it matches only requests over an encrypted
// connection; the next clause decides the others.
TEST_F(Acl, TlsClausesMatchEncryptedRequestsOnly) {
  struct Case {
    const char* line;
    bool tls;
    int want;
  };
  // In the third case nothing follows the tls clause, so a request in clear falls to the default
  // read level and the write is refused. The upper-case "TLS" also shows that the word is read
  // without regard to case.
  const Case cases[] = {
      {"access to * by self write tls by * read", true, 1},
      {"access to * by self write tls by * read", false, 0},
      {"access to * by self write TLS", false, 0},
      {"access to * by self write", false, 1},
  };
  for (const Case& c : cases) {
    be.acl.clear();
    access_line(&be, c.line);
    // The entry's own DN, so "self" can match and tls alone decides between the cases.
    requester_dn = kBabs;
    Requester r = who();
    r.tls = c.tls;
    EXPECT_EQ(access_permitted(&be, r, &entry, "cn", nullptr, ACL_WRITE), c.want)
        << c.line << (c.tls ? " over TLS" : " in clear");
  }
}

TEST_F(Acl, SelfWriteWithoutTheAttribute) {
  access_line(&be, "access to attrs=member by dnattr=member selfwrite");
  // Has no member attribute, so the syntax used to compare DNs must come from the attribute type
  // table.
  Entry group;
  group.dn = "cn=Group,o=Sample";
  attr_merge(&group, "cn", ValueArray{"Group"});
  // The requester is listed nowhere; the grant rests on the value being its own DN, here in
  // another case.
  EXPECT_EQ(allowed(kOther, "member", "cn=other,o=sample", ACL_WRITE, &group), 1);
  EXPECT_EQ(allowed(kOther, "member", "cn=Babs,o=Sample", ACL_WRITE, &group), 0);
  // The "(self)" in the log shows that the match came from the flag and not from a listed value.
  std::string log = capture_log(
      LOG_ACL, [&] { allowed(kOther, "member", "cn=Other,o=Sample", ACL_WRITE, &group); });
  EXPECT_NE(log.find("<= acl: matched by clause #1 (self) access granted\n"), std::string::npos)
      << log;
}

TEST_F(Acl, BackendRulesBeforeGlobalRules) {
  // Read first, yet consulted last: the order between the two lists is fixed, whichever line came
  // earlier.
  access_line(nullptr, "access to * by * write");
  access_line(&be, "access to attrs=cn by * compare");
  EXPECT_EQ(global_acl.size(), 1u);
  EXPECT_EQ(be.acl.size(), 1u);
  std::string log = capture_log(LOG_ACL, [&] {
    // The backend rule for cn decides with compare (2), below read (8). The global rule would have
    // granted it but is not reached.
    EXPECT_EQ(allowed(kBabs, "cn", nullptr, ACL_READ), 0);
    // The backend rule does not list sn, so the search goes on to the global list.
    EXPECT_EQ(allowed(kBabs, "sn", nullptr, ACL_WRITE), 1);
  });
  EXPECT_NE(log.find("<= acl_get: backend acl #1\n"), std::string::npos) << log;
  EXPECT_NE(log.find("<= acl_get: global acl #1\n"), std::string::npos) << log;
}

TEST_F(Acl, DecisionLog) {
  // The rule applies to cn but its only clause does not match, so the default read level decides
  // and the write is denied.
  access_line(&be, "access to attrs=cn by dn=nobody write");
  std::string log = capture_log(LOG_ACL, [&] { allowed(kBabs, "cn", "Babs", ACL_WRITE); });
  // Compared whole, so the order of the lines counts as well: choosing the rule logs two lines,
  // then the decision logs two.
  EXPECT_EQ(log,
            "=> acl_get: entry (cn=Babs, o=Sample) attr (cn)\n"
            "<= acl_get: backend acl #1\n"
            "=> acl: write access to value \"Babs\" by \"cn=Babs,o=Sample\"\n"
            "<= acl: denied by default (no matching by)\n");
  // Both steps recognize the root DN on their own, and each logs its own line for it.
  log = capture_log(LOG_ACL, [&] { allowed(kRoot, "sn", nullptr, ACL_READ); });
  EXPECT_EQ(log,
            "=> acl_get: entry (cn=Babs, o=Sample) attr (sn)\n"
            "<= acl_get: no acl applicable to database root\n"
            "=> acl: read access to value \"any\" by \"cn=Manager,o=Sample\"\n"
            "<= acl: granted to database root\n");
  // No rule names sn, so the default read (8) decides and covers search (4).
  log = capture_log(LOG_ACL, [&] { allowed("", "sn", nullptr, ACL_SEARCH); });
  EXPECT_NE(log.find("<= acl_get: no match\n"), std::string::npos) << log;
  EXPECT_NE(log.find("<= acl: granted by default (no matching to)\n"), std::string::npos) << log;
}

TEST_F(Acl, CheckModifications) {
  // Comes first on purpose: the general rule after it would otherwise grant write on these three
  // attributes too.
  access_line(&be, "access to attrs=modifiersname,modifytimestamp,cn by * read");
  access_line(&be, "access to * by * write");
  requester_dn = kOther;
  auto check = [&](std::vector<Modification> mods) {
    return acl_check_modifications(&be, who(), &entry, mods);
  };
  Modification sn{MOD_REPLACE, "sn", ValueArray{"x"}};
  Modification client_name{MOD_REPLACE, "modifiersname", ValueArray{"cn=Forged"}};
  // Spelled with a capital T, unlike the rule, so the attribute name has to match without regard
  // to case.
  Modification client_time{MOD_ADD, "modifyTimestamp", ValueArray{"990101000000Z"}};
  Modification server_name = client_name;
  // Same type and value as the client's item; only this flag makes the check skip it.
  server_name.server_added = true;
  Modification server_time = client_time;
  server_time.server_added = true;
  EXPECT_EQ(check({sn}), 0);
  // The first item is allowed and the second refused, which is enough to refuse the request.
  EXPECT_EQ(check({sn, client_name}), 50);  // a client cannot forge the last modifier
  EXPECT_EQ(check({client_time}), 50);
  EXPECT_EQ(check({sn, server_name, server_time}), 0);
  // A delete without values is still checked once, against the read-only rule for cn.
  EXPECT_EQ(check({Modification{MOD_DELETE, "cn", std::nullopt}}), 50);
  EXPECT_EQ(check({Modification{MOD_DELETE, "cn", ValueArray{"Babs"}}}), 50);
  EXPECT_EQ(check({Modification{MOD_DELETE, "sn", std::nullopt}}), 0);
  EXPECT_EQ(check({Modification{MOD_ADD, "cn", ValueArray{}}}), 0);  // no values, no check
  // The extra bit leaves this an add, whose value is checked like the others.
  EXPECT_EQ(check({Modification{MOD_ADD | 0x80, "cn", ValueArray{"x"}}}), 50);
}

TEST(AccessLevel, ParseAndName) {
  struct Case {
    const char* text;
    AccessLevel level;
  };
  // The flag adds 64 to the level: 64 + 16 = 80 for selfwrite, 64 + 8 = 72 for selfread. It counts
  // only as a prefix and needs a level after it.
  const Case cases[] = {
      {"none", 1},      {"compare", 2},    {"Search", 4},    {"READ", 8},
      {"write", 16},    {"selfwrite", 80}, {"SELFREAD", 72}, {"self", -1},
      {"readself", -1}, {"", -1},          {"writer", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(access_level_parse(c.text), c.level) << c.text;
  EXPECT_EQ(access_level_parse(nullptr), -1);
  EXPECT_EQ(access_level_name(ACL_READ), "read");
  EXPECT_EQ(access_level_name(ACL_SELF | ACL_WRITE), "selfwrite");
  // With two level bits set, the lower one gives the name.
  EXPECT_EQ(access_level_name(ACL_COMPARE | ACL_WRITE), "compare");
  EXPECT_EQ(access_level_name(ACL_SELF), "selfunknown");
  EXPECT_EQ(access_level_name(0), "unknown");
}

TEST_F(Acl, ParsedRules) {
  // A null backend sends the rule to the global list.
  access_line(nullptr, "access to * by * read");
  ASSERT_EQ(global_acl.size(), 1u);
  ASSERT_TRUE(global_acl[0]->dn_pattern);
  EXPECT_EQ(global_acl[0]->dn_pattern->text, ".*");
  ASSERT_EQ(global_acl[0]->by_clauses.size(), 1u);
  EXPECT_EQ(global_acl[0]->by_clauses[0].dn_pattern->text, ".*");
  EXPECT_EQ(global_acl[0]->by_clauses[0].level, ACL_READ);

  // One line holds the variants at once: two attribute keys whose lists join, "BY SELF" in
  // capitals, a level with a dropped "=x", and a clause of each <who> kind except "*".
  access_line(&be,
              "access to dn=.*,o=sample attrs=a,b attributes=C filter=(cn=x) BY SELF selfwrite "
              "by dn=.*,o=sample read=x by domain=.*\\.Example\\.COM search by addr=10\\.Z "
              "compare by dnattr=owner write");
  ASSERT_EQ(be.acl.size(), 1u);
  const AclRule& r = *be.acl[0];
  EXPECT_EQ(r.dn_pattern->text, ".*,O=SAMPLE");
  // Listed names keep the case they were written in; matching, not storing, ignores it.
  EXPECT_EQ(r.attrs, (StringArray{"a", "b", "C"}));
  ASSERT_NE(r.filter, nullptr);
  ASSERT_EQ(r.by_clauses.size(), 5u);
  // Stored in lower case although the line says "SELF", because the parser writes its own marker
  // text.
  EXPECT_EQ(r.by_clauses[0].dn_pattern->text, "self");
  EXPECT_EQ(r.by_clauses[0].level, ACL_SELF | ACL_WRITE);
  EXPECT_EQ(r.by_clauses[1].dn_pattern->text, ".*,O=SAMPLE");
  EXPECT_EQ(r.by_clauses[1].level, ACL_READ);
  EXPECT_EQ(r.by_clauses[2].domain_pattern->text, ".*\\.example\\.com");
  // Address patterns stay as written, unlike DN patterns (upper-cased) and domain patterns
  // (lower-cased).
  EXPECT_EQ(r.by_clauses[3].addr_pattern->text, "10\\.Z");
  EXPECT_EQ(r.by_clauses[4].dnattr, "owner");
  // The backend's line must not add to the global list, which still holds the first rule alone.
  EXPECT_TRUE(global_acl.size() == 1u);
}

TEST_F(Acl, Warnings) {
  testing::internal::CaptureStderr();
  access_line(&be, "access to *");
  std::string err = testing::internal::GetCapturedStderr();
  // The exact comparison also shows that a warning prints no usage text, unlike the line errors.
  // File name and line number are those access_line passes for all lines here.
  EXPECT_EQ(err, "test.conf: line 7: warning: no by clause(s) specified in access line\n");
  ASSERT_EQ(be.acl.size(), 1u);  // the rule without clauses is kept
  EXPECT_TRUE(be.acl[0]->by_clauses.empty());
  // A kept rule without clauses decides by the default level.
  EXPECT_EQ(allowed(kBabs, "cn", nullptr, ACL_READ), 1);
  // The rule applies to the entry but has no clause to match, so the default read (8) is too low
  // for write (16).
  EXPECT_EQ(allowed(kBabs, "cn", nullptr, ACL_WRITE), 0);
}

// A POSIX extended expression matching the text literally.
std::string literally(const std::string& text) {
  std::string out;
  for (char c : text) {
    // The backslash is in the set too, so a message containing \( is matched as those two
    // characters.
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

using AclDeathTest = Acl;

// What access_usage prints.
const std::string kUsage =
    "\n<access clause> ::= access to <what> [ by <who> <access> [tls] ]+ \n"
    "<what> ::= * | [dn=<regex>] [filter=<ldapfilter>] [attrs=<attrlist>]\n"
    "<attrlist> ::= <attr> | <attr> , <attrlist>\n"
    "<attr> ::= <attrname> | entry | children\n"
    "<who> ::= * | self | dn=<regex> | addr=<regex> |\n\tdomain=<regex> | "
    "dnattr=<dnattrname>\n"
    "<access> ::= [self]{none | compare | search | read | write }\n";

TEST_F(AclDeathTest, ALineWithoutAToClauseIsAnError) {
  // The process ends here without the usage text being required: the pattern has no anchors and
  // covers only the message.
  EXPECT_EXIT(access_line(&be, "access"), testing::ExitedWithCode(1),
              "test.conf: line 7: no access clause\\(s\\) specified in access line\n");
}

TEST_F(AclDeathTest, LineErrorsEndTheProcess) {
  // In this style the child starts the test program anew and runs just this test, instead of
  // carrying on from a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* line;
    const char* message;
  };
  // Each line breaks one rule of the grammar, so its message pins down which check fired. Regex
  // errors read "bad because of" in a to clause and "bad:" in a by clause, and "addr=" fails
  // because an empty expression does not compile.
  const Case cases[] = {
      {"access by * read", "to clause required before by clause in access line"},
      {"access to * by * read to *", "only one to clause allowed in access line"},
      {"access to dn by * read", "missing \"=\" in (or value after) \"dn\" in to clause"},
      {"access to dn= by * read", "missing \"=\" in (or value after) \"dn\" in to clause"},
      {"access to filter=(cn=x by * read", "bad filter \"(cn=x\" in to clause"},
      {"access to dn=[a by * read", "regular expression \"[a\" bad because of Missing ]"},
      {"access to foo=bar by * read", "expecting <what> got \"foo\""},
      {"access to * by", "premature eol: expecting <who>"},
      {"access to * by *", "premature eol: expecting <access>"},
      {"access to * by dn=[a read", "regular expression \"[a\" bad: Missing ]"},
      {"access to * by domain=\\( read", "regular expression \"\\(\" bad: Unmatched \\("},
      {"access to * by addr= read", "regular expression \"\" bad: No previous regular expression"},
      {"access to * by who=x read", "expecting <who> got \"who\""},
      {"access to * by * readself", "expecting <access> got \"readself\""},
      {"access to * by * self", "expecting <access> got \"self\""},
      {"access to * by * read extra", "expecting \"to\" or \"by\" got \"extra\""},
  };
  // The line's error with its file and line, then the usage, and the process ends.
  for (const Case& c : cases) {
    // Anchored at both ends, so standard error must hold the message, then the usage text, and
    // nothing else.
    EXPECT_EXIT(access_line(&be, c.line), ::testing::ExitedWithCode(1),
                "^test\\.conf: line 7: " + literally(c.message) + "\n" + literally(kUsage) + "$")
        << c.line;
  }
}

TEST_F(AclDeathTest, UsageText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(access_usage(), ::testing::ExitedWithCode(1), "^" + literally(kUsage) + "$");
}

}  // namespace
}  // namespace quarvel
