// Tests of the ldbm bind: passwords checked against stored hashes and legacy clear
// text, and the root DN's password, hashed or clear.
#include <gtest/gtest.h>

#include <string>

#include "backend/ldbm/ldbm_update_test_support.h"
#include "model/password.h"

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

}  // namespace
}  // namespace quarvel
