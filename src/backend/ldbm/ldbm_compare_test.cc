// Tests of the ldbm compare, with password verification (stored hashes and legacy
// clear text), and that neither compare nor bind logs a password. Bind's own checks
// are in ldbm_bind_test.cc.
#include <gtest/gtest.h>

#include <string>

#include "backend/ldbm/ldbm_update_test_support.h"
#include "model/password.h"
#include "model/test_log_capture.h"

namespace quarvel {
namespace {

// Compares asserted values with a seeded entry and with cn=p,o=org, which SetUp gives a telephone
// number, a hashed password and a clear one. compare_code sends one compare, takes the code from
// the reply and checks it against the return value, so each case tests both. The last test runs
// compares and binds under a log capture and searches the text for every password used.
class LdbmCompare : public LdbmUpdateTest {
 protected:
  void SetUp() override {
    LdbmUpdateTest::SetUp();
    // Has to precede the add: with the tel syntax the stored "555-1212" matches the asserted
    // "5551212".
    Words tel("telephonenumber tel");
    parse_attribute_line("t.conf", 1, tel.argc(), tel.argv());
    hash_ = password_hash("secret");
    ASSERT_FALSE(hash_.empty());
    seed();
    ASSERT_EQ(
        add("cn=p,o=org",
            {{"cn", {"p"}}, {"telephonenumber", {"555-1212"}}, {"userpassword", {hash_, "Plain"}}}),
        0);
  }
  // The code compare sent, checking its return value on the way.
  int compare_code(const std::string& dn, const std::string& type, const std::string& value) {
    AttributeAssertion ava{type, value};
    const int rc = ldbm_compare(&be_, op_, dn, &ava);
    const int code = take_code();
    // 5 is compareFalse and 6 compareTrue, the two answers for which ldbm_compare returns 0.
    EXPECT_EQ(rc, code == 5 || code == 6 ? 0 : 1) << type << " " << value;
    return code;
  }
  int bind(const std::string& dn, const std::string& password) {
    return ldbm_bind(&be_, op_, dn, 0x80, password);
  }
  std::string hash_;
};

TEST_F(LdbmCompare, ResultCodes) {
  struct Case {
    const char* dn;
    const char* type;
    const char* value;  // canonical, as the request handler passes it
    int code;
  };
  // Ordinary values ignore case in the type and are compared in canonical form, but the clear
  // password is exact: "Plain" gives 6 and "plain" gives 5. A type the entry lacks gives 16, a
  // missing entry 32.
  const Case cases[] = {
      {"cn=a,o=org", "cn", "A", 6},
      {"cn=a, o=org", "CN", "A", 6},
      {"cn=a,o=org", "cn", "B", 5},
      {"cn=a,o=org", "mail", "X", 16},
      {"cn=zz,o=org", "cn", "A", 32},
      {"cn=p,o=org", "telephonenumber", "5551212", 6},
      {"cn=p,o=org", "userpassword", "secret", 6},
      {"cn=p,o=org", "userPassword", "Plain", 6},
      {"cn=p,o=org", "userpassword", "plain", 5},
      {"cn=p,o=org", "userpassword", "wrong", 5},
      {"cn=p,o=org", "userpassword", "", 5},
      {"cn=p,o=org", "userpassword", hash_.c_str(), 5},  // the stored form is no password
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compare_code(c.dn, c.type, c.value), c.code)
        << c.dn << " " << c.type << " " << c.value;
  }
}

TEST_F(LdbmCompare, AMissingEntryNamesTheMatchedAncestorAndAccessIsChecked) {
  AttributeAssertion ava{"cn", "A"};
  ldbm_compare(&be_, op_, "cn=zz,ou=x,o=org", &ava);
  std::vector<SentResult> r = results();
  clear_sent();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].code, 32);
  EXPECT_EQ(r[0].matched, "o=org");

  be_.default_access = ACL_NONE;
  // The requester is now an ordinary entry, so the default access decides: ACL_NONE gives 50,
  // while ACL_COMPARE is just enough.
  op_.dn = "cn=a,o=org";
  EXPECT_EQ(compare_code("cn=a,o=org", "cn", "A"), 50);
  be_.default_access = ACL_COMPARE;
  EXPECT_EQ(compare_code("cn=a,o=org", "cn", "A"), 6);
}

TEST_F(LdbmCompare, NeitherCredentialsNorStoredHashesAreLogged) {
  be_.root_password = password_hash("rootpw");
  op_.dn = "cn=a,o=org";
  global_default_access = ACL_WRITE;
  const std::string log = capture_log(LOG_ANY, [&] {
    compare_code("cn=p,o=org", "userpassword", "secret");
    compare_code("cn=p,o=org", "userpassword", "wrong");
    bind("cn=p,o=org", "secret");
    bind("cn=p,o=org", "wrong");
    bind(kRoot, "rootpw");
  });
  // Shows that the access line really was captured; without it the absences below would prove
  // nothing. The value reads "any" because compare_entry passes null for a password.
  EXPECT_NE(log.find("=> acl: compare access to value \"any\""), std::string::npos) << log;
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
  EXPECT_EQ(log.find("wrong"), std::string::npos) << log;
  EXPECT_EQ(log.find("rootpw"), std::string::npos) << log;
  // The scheme prefix stands for any stored hash, whose salted text differs from run to run.
  EXPECT_EQ(log.find("{SSHA512}"), std::string::npos) << log;
  EXPECT_EQ(log.find("Plain"), std::string::npos) << log;
}

}  // namespace
}  // namespace quarvel
