// Tests of the ldbm bind: passwords checked against stored hashes and legacy clear
// text, and the root DN's password, hashed or clear.
#include <gtest/gtest.h>

#include <string>

#include "backend/ldbm/ldbm_update_test_support.h"
#include "model/password.h"
#include "model/result_codes.h"

namespace quarvel {
namespace {

// Checks ldbm_bind and backend_check_root_password with hashed and clear passwords. SetUp gives
// cn=p,o=org two userpassword values, a hash of "secret" and the clear text "Plain", so one entry
// covers both stored forms. The return values run opposite ways: ldbm_bind gives 0 for an accepted
// password, backend_check_root_password gives 1 for a match.
class LdbmBind : public LdbmUpdateTest {
 protected:
  void SetUp() override {
    LdbmUpdateTest::SetUp();
    hash_ = password_hash("secret");
    ASSERT_FALSE(hash_.empty());
    seed();
    ASSERT_EQ(add("cn=p,o=org", {{"cn", {"p"}}, {"userpassword", {hash_, "Plain"}}}), 0);
  }
  int bind(const std::string& dn, const std::string& password) {
    // 0x80 is the simple method, the only one bind_to_entry accepts.
    return ldbm_bind(&be_, op_, dn, 0x80, password);
  }
  std::string hash_;
};

TEST_F(LdbmBind, BindVerifiesHashedAndLegacyPasswords) {
  EXPECT_EQ(bind("cn=p,o=org", "secret"), 0);
  EXPECT_EQ(bind("cn=p,o=org", "Plain"), 0);
  EXPECT_EQ(bind("cn=p,o=org", "plain"), 1);
  EXPECT_EQ(bind("cn=p,o=org", "wrong"), 1);
  EXPECT_EQ(bind("cn=p,o=org", hash_), 1) << "the stored hash is not a password";
  EXPECT_EQ(bind("cn=a,o=org", "secret"), 1) << "no userpassword";
}

TEST_F(LdbmBind, TheRootPasswordMayBeHashedOrClearText) {
  const std::string root = kRoot;
  const std::string other = "cn=a,o=org";
  be_.root_password = password_hash("rootpw");
  EXPECT_EQ(backend_check_root_password(&be_, &root, "rootpw"), 1);
  EXPECT_EQ(backend_check_root_password(&be_, &root, "rootpW"), 0);
  // The password is right, but the DN is not the root DN.
  EXPECT_EQ(backend_check_root_password(&be_, &other, "rootpw"), 0);
  EXPECT_EQ(bind(kRoot, "rootpw"), 0) << "the root DN needs no entry";
  be_.root_password = "clear";
  EXPECT_EQ(backend_check_root_password(&be_, &root, "clear"), 1);
  EXPECT_EQ(backend_check_root_password(&be_, &root, "CLEAR"), 0);
  EXPECT_EQ(backend_check_root_password(&be_, &root, ""), 0);
}

// Every bind that does not succeed answers the same way whether or not its name has an
// entry, and names no matched entry: the answers never tell which names exist.
TEST_F(LdbmBind, AnswersDoNotTellWhichNamesExist) {
  be_.root_password = password_hash("rootpw");
  ASSERT_EQ(add("cn=q,o=org", {{"cn", {"q"}}, {"userpassword", {"Plain"}}}), 0);
  constexpr int kBound = -1;  // bound: no result sent, the front end answers
  constexpr int kKerberos = 0x81;
  struct Case {
    const char* why;
    const char* dn;
    int method;
    const char* password;
    int code;
  } cases[] = {
      {"root DN, its password", kRoot, 0x80, "rootpw", kBound},
      {"root DN, a wrong password", kRoot, 0x80, "wrong", LDAP_INVALID_CREDENTIALS},
      {"root DN, another entry's password", kRoot, 0x80, "secret", LDAP_INVALID_CREDENTIALS},
      {"no entry, its parent exists", "cn=nobody,o=org", 0x80, "secret", LDAP_INVALID_CREDENTIALS},
      {"no entry, nor its parent", "cn=x,ou=none,o=org", 0x80, "secret", LDAP_INVALID_CREDENTIALS},
      {"an entry, a wrong password", "cn=p,o=org", 0x80, "wrong", LDAP_INVALID_CREDENTIALS},
      {"an entry without a password", "cn=a,o=org", 0x80, "secret", LDAP_INAPPROPRIATE_AUTH},
      {"no entry, no password: anonymous", "cn=nobody,o=org", 0x80, "", LDAP_SUCCESS},
      {"an entry, no password: anonymous", "cn=p,o=org", 0x80, "", LDAP_SUCCESS},
      {"no entry, another method", "cn=nobody,o=org", kKerberos, "secret",
       LDAP_AUTH_METHOD_NOT_SUPPORTED},
      {"an entry, another method", "cn=q,o=org", kKerberos, "Plain",
       LDAP_AUTH_METHOD_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    clear_sent();
    int rc = ldbm_bind(&be_, op_, c.dn, c.method, c.password);
    std::vector<SentResult> sent = results();
    if (c.code == kBound) {
      EXPECT_EQ(rc, 0) << c.why;
      EXPECT_TRUE(sent.empty()) << c.why;
      continue;
    }
    EXPECT_EQ(rc, 1) << c.why;
    ASSERT_EQ(sent.size(), 1u) << c.why;
    EXPECT_EQ(sent[0].code, c.code) << c.why;
    EXPECT_FALSE(sent[0].matched.has_value()) << c.why;
  }
}

// A root DN that also has an entry of its own without a password: a wrong password is
// still a wrong password of the root DN.
TEST_F(LdbmBind, TheRootDNsOwnEntryWithoutAPasswordStillAnswersInvalidCredentials) {
  be_.root_password = "rootpw";
  ASSERT_EQ(add(kRoot, {{"cn", {"root"}}}), 0);
  clear_sent();
  EXPECT_EQ(bind(kRoot, "wrong"), 1);
  EXPECT_EQ(take_code(), LDAP_INVALID_CREDENTIALS);
  EXPECT_EQ(bind(kRoot, "rootpw"), 0);
}

}  // namespace
}  // namespace quarvel
