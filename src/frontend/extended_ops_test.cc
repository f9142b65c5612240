// Tests of the extended operations' encodings: the password modify request value, its
// response value, and the passwords the server makes.
#include "frontend/extended_ops.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace quarvel {
namespace {

using namespace std::string_literals;

// Calls the decoder, the response encoder, the password maker and the supported-operation check
// directly, with no connection or server behind them. The request cases run through one table,
// where a row pairs raw BER bytes with the verdict and the fields expected. The tests share no
// state, so they can run in any order.
TEST(PasswordModifyDecode, Table) {
  struct Case {
    const char* name;
    // Held as std::string with the s suffix because the bytes may contain NUL: "\x30\x00"s keeps
    // both octets.
    std::string bytes;
    bool ok;
    // An unset optional means the field was absent, while "" means it was sent with length zero,
    // as in empty-new.
    std::optional<std::string> user, old_password, new_password;
  };
  // Literals are split after a length octet because a hex escape takes in every hex digit that
  // follows: "\x03" joined to "a=b" would read as \x3a. In all-three the outer length 0x0b is 5 +
  // 3 + 3 octets.
  const Case cases[] = {
      {"empty-sequence", "\x30\x00"s, true, {}, {}, {}},
      {"all-three",
       "\x30\x0b\x80\x03"
       "a=b"
       "\x81\x01"
       "o"
       "\x82\x01"
       "n"s,
       true, "a=b", "o", "n"},
      {"new-only",
       "\x30\x03\x82\x01"
       "n"s,
       true,
       {},
       {},
       "n"},
      {"empty-new", "\x30\x02\x82\x00"s, true, {}, {}, ""},
      {"old-and-new",
       "\x30\x06\x81\x01"
       "o"
       "\x82\x01"
       "n"s,
       true,
       {},
       "o",
       "n"},
      {"nothing", ""s, false, {}, {}, {}},
      {"not-a-sequence", "\x04\x01x"s, false, {}, {}, {}},
      {"out-of-order",
       "\x30\x06\x82\x01"
       "n"
       "\x80\x01"
       "u"s,
       false,
       {},
       {},
       {}},
      {"twice",
       "\x30\x06\x82\x01"
       "n"
       "\x82\x01"
       "m"s,
       false,
       {},
       {},
       {}},
      {"unknown-tag",
       "\x30\x03\x83\x01"
       "x"s,
       false,
       {},
       {},
       {}},
      {"universal-string",
       "\x30\x03\x04\x01"
       "x"s,
       false,
       {},
       {},
       {}},
      {"trailing",
       "\x30\x03\x82\x01"
       "n"
       "\x00"s,
       false,
       {},
       {},
       {}},
      {"overrun",
       "\x30\x05\x82\x01"
       "n"s,
       false,
       {},
       {},
       {}},
      {"field-overrun",
       "\x30\x03\x82\x05"
       "n"s,
       false,
       {},
       {},
       {}},
      {"constructed-field",
       "\x30\x05\xa2\x03\x04\x01"
       "n"s,
       false,
       {},
       {},
       {}},
  };
  for (const Case& c : cases) {
    PasswordModifyRequest got;
    ASSERT_EQ(password_modify_decode(c.bytes, &got), c.ok) << c.name;
    // After a refusal the contents of got are left unchecked.
    if (!c.ok) continue;
    EXPECT_EQ(got.user, c.user) << c.name;
    EXPECT_EQ(got.old_password, c.old_password) << c.name;
    EXPECT_EQ(got.new_password, c.new_password) << c.name;
  }
}

TEST(PasswordModifyResponse, GeneratedPasswordValue) {
  EXPECT_EQ(password_modify_response_value("abc"),
            "\x30\x05\x80\x03"
            "abc"s);
}

TEST(PasswordGenerate, LettersAndDigitsOfTheNamedLength) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string p = password_generate();
    ASSERT_EQ(p.size(), GENERATED_PASSWORD_LENGTH);
    // The cast matters because isalnum is undefined for negative char values.
    for (char c : p) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << p;
    seen.insert(p);
  }
  // The set drops duplicates, so one repeated password makes the count fall below 50.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(ExtendedOps, Supported) {
  EXPECT_TRUE(extended_op_supported("1.3.6.1.4.1.4203.1.11.3"));
  EXPECT_TRUE(extended_op_supported("1.3.6.1.4.1.4203.1.11.1"));
  EXPECT_FALSE(extended_op_supported("1.3.6.1.4.1.1466.20037"));
  // A bare prefix of the two accepted OIDs must not match.
  EXPECT_FALSE(extended_op_supported("1.3.6.1.4.1.4203.1.11"));
}

}  // namespace
}  // namespace quarvel
