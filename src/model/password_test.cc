// Tests of password hashing and verification.
#include "model/password.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include "model/base64.h"

namespace quarvel {
namespace {

TEST(Password, HashIsSaltedSsha512AndVerifies) {
  std::string a = password_hash("secret");
  std::string b = password_hash("secret");
  ASSERT_EQ(a.rfind("{SSHA512}", 0), 0u);
  EXPECT_NE(a, b);                // fresh salt each time
  // 80 bytes make 27 base64 groups, so 108 characters; 9 is the length of "{SSHA512}".
  EXPECT_EQ(a.size(), 9 + 108u);  // base64 of 64 + 16 bytes
  EXPECT_TRUE(password_verify(a, "secret"));
  EXPECT_FALSE(password_verify(a, "Secret"));
  EXPECT_FALSE(password_verify(a, ""));
}

TEST(Password, VerifiesEveryScheme) {
  // Known digests of "secret".
  const std::string sha = "{SHA}5en6G6MezRroT3XKqkdPOmY/BfQ=";
  EXPECT_TRUE(password_verify(sha, "secret"));
  EXPECT_FALSE(password_verify(sha, "other"));
  EXPECT_TRUE(password_verify("{sha}5en6G6MezRroT3XKqkdPOmY/BfQ=", "secret"));  // any case

  struct crypt_data data {};
  // The result of crypt_r points into data, so it is copied into a string. "$6$" selects SHA-512
  // crypt with the salt "saltsalt"; the output begins with that setting, which lets
  // password_verify use it again.
  std::string crypted = crypt_r("secret", "$6$saltsalt$", &data);
  EXPECT_TRUE(password_verify("{CRYPT}" + crypted, "secret"));
  EXPECT_FALSE(password_verify("{CRYPT}" + crypted, "secreT"));
}

TEST(Password, LegacyClearTextComparesExactly) {
  EXPECT_TRUE(password_verify("Secret", "Secret"));
  EXPECT_FALSE(password_verify("Secret", "secret"));
  // A recognised scheme with a bad payload is refused; it does not fall back to clear-text
  // comparison.
  EXPECT_FALSE(password_verify("{SSHA512}not-base64!", "x"));
}

TEST(Password, FormOfAStoredValue) {
  struct crypt_data data {};
  const std::string crypted = crypt_r("secret", "$6$saltsalt$", &data);
  // For these schemes password_form checks only the decoded length, so filler of the right size is
  // enough: 20 bytes for SHA-1, 64 for SHA-512.
  const std::string digest20(20, 'x'), digest64(64, 'x');
  using F = PasswordForm;
  // "short" decodes to 5 bytes, under the 20 that {SSHA} needs, and digest20 is under the 64 of
  // {SSHA512}. A salted payload may be longer than its digest, an unsalted one may not.
  const std::pair<std::string, F> cases[] = {
      {"secret", F::kClearText},
      {"{not closed", F::kClearText},
      {"{}", F::kClearText},
      {"{MD5}X03MO1qnZdYdgyfeuILPmQ==", F::kUnknownScheme},
      {"{SHA}5en6G6MezRroT3XKqkdPOmY/BfQ=", F::kHash},
      {"{sha}5en6G6MezRroT3XKqkdPOmY/BfQ=", F::kHash},
      {"{SHA}" + base64_encode(digest20 + "salt"), F::kMalformedHash},  // unsalted: exact size
      {"{SSHA}" + base64_encode(digest20 + "salt"), F::kHash},
      {"{SSHA}" + base64_encode("short"), F::kMalformedHash},
      {"{SHA512}" + base64_encode(digest64), F::kHash},
      {"{SSHA512}" + base64_encode(digest64 + "salt"), F::kHash},
      {"{SSHA512}" + base64_encode(digest20), F::kMalformedHash},
      {"{SSHA512}not-base64!", F::kMalformedHash},
      {"{SSHA512}", F::kMalformedHash},
      {"{CRYPT}" + crypted, F::kHash},
      {"{CRYPT}$6$saltsalt$", F::kMalformedHash},  // a setting, no hash
      {"{CRYPT}", F::kMalformedHash},
      {"{CRYPT}*", F::kMalformedHash},
  };
  for (const auto& [stored, form] : cases) EXPECT_EQ(password_form(stored), form) << stored;
}

TEST(Password, StorageKeepsSchemesAndHashesClearText) {
  EXPECT_EQ(password_for_storage("{SHA}5en6G6MezRroT3XKqkdPOmY/BfQ="),
            "{SHA}5en6G6MezRroT3XKqkdPOmY/BfQ=");
  // The salt is random, so the stored text can't be compared with a fixed string; its scheme and a
  // verification are checked instead.
  std::string stored = password_for_storage("pw");
  EXPECT_TRUE(password_has_scheme(stored));
  EXPECT_TRUE(password_verify(stored, "pw"));
}

}  // namespace
}  // namespace quarvel
