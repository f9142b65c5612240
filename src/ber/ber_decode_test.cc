// Tests of the BER decoder: primitives, member iteration and ber_scanf.
#include "ber/ber_decode.h"

#include <gtest/gtest.h>

#include <climits>

#include "ber/ber_test_util.h"

namespace quarvel {
namespace {

using test_support::bytes;

// Checks the BER decoder against hand-built octet strings. Each case is loaded into a fresh
// BerBuffer through reader, decoded with ber_scanf or a direct ber_get call, and judged by the
// returned tag or BER_ERROR, the outputs and sometimes the read position. Reading advances that
// position, so a buffer is loaded again before the same octets are decoded a second time. The
// member tests share one protocol: ber_first_member sets last, the body reads the member,
// ber_next_member continues up to last, and ber_members_complete tells a finished walk from a
// broken one.
BerBuffer reader(const std::string& octets) {
  BerBuffer ber;
  ber_init_read(&ber, octets);
  return ber;
}

// result is what ber_scanf returns: the tag found, or BER_ERROR. value is compared only on
// success, so the 0 in failing rows is a filler.
struct IntCase {
  std::string octets;
  uint32_t result;
  int32_t value;
};

class BerGetInt : public ::testing::TestWithParam<IntCase> {};

// value starts at 12345, which no row expects, so a decode that returned the tag without storing
// anything would be noticed.
TEST_P(BerGetInt, DecodesTwosComplement) {
  const IntCase& c = GetParam();
  BerBuffer ber = reader(c.octets);
  int32_t value = 12345;
  ASSERT_EQ(ber_scanf(&ber, "i", &value), c.result) << test_support::hex(c.octets);
  if (c.result != BER_ERROR) {
    EXPECT_EQ(value, c.value);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BerGetInt,
    ::testing::Values(IntCase{bytes({0x02, 0x01, 0xFF}), 0x02, -1},
                      IntCase{bytes({0x02, 0x02, 0x00, 0x80}), 0x02, 128},
                      IntCase{bytes({0x02, 0x02, 0xFF, 0x7F}), 0x02, -129},
                      IntCase{bytes({0x02, 0x01, 0x7F}), 0x02, 127},
                      IntCase{bytes({0x02, 0x03, 0x80, 0x00, 0x00}), 0x02, -8388608},
                      IntCase{bytes({0x02, 0x04, 0x80, 0x00, 0x00, 0x00}), 0x02, INT_MIN},
                      IntCase{bytes({0x02, 0x04, 0x7F, 0xFF, 0xFF, 0xFF}), 0x02, INT_MAX},
                      IntCase{bytes({0x02, 0x00}), 0x02, 0},
                      IntCase{bytes({0x0A, 0x01, 0x03}), 0x0A, 3},  // any tag is accepted
                      IntCase{bytes({0x02, 0x05, 0, 0, 0, 0, 1}), BER_ERROR, 0},  // too wide
                      IntCase{bytes({0x02, 0x02, 0x01}), BER_ERROR, 0},           // short
                      IntCase{bytes({0x02}), BER_ERROR, 0}, IntCase{"", BER_ERROR, 0}));

// Only non-zero is required for true, not a particular number. out is non-zero before the second
// read, so the final 0 must have been stored by that read.
TEST(BerGetBoolean, AnyNonZeroIsTrue) {
  int out = -7;
  BerBuffer t = reader(bytes({0x01, 0x01, 0xFF}));
  EXPECT_EQ(ber_scanf(&t, "b", &out), 0x01u);
  EXPECT_NE(out, 0);
  BerBuffer f = reader(bytes({0x01, 0x01, 0x00}));
  EXPECT_EQ(ber_scanf(&f, "b", &out), 0x01u);
  EXPECT_EQ(out, 0);
}

// Low five bits all set (0x1F) mean that the tag number continues in the following octets, up to
// the first one with a clear high bit. The octets are packed big-endian, so 1F 05 becomes 0x1F05.
TEST(BerGetTag, IdentifierOctetRules) {
  BerBuffer ok = reader(bytes({0x1F, 0x05}));
  EXPECT_EQ(ber_get_tag(&ok), 0x1F05u);
  // The fourth octet still has its high bit set, so the tag would need a fifth and no longer fit
  // in 32 bits.
  BerBuffer too_long = reader(bytes({0x1F, 0x81, 0x81, 0x81}));
  EXPECT_EQ(ber_get_tag(&too_long), BER_ERROR);
  // 81 promises another octet, but the buffer ends there.
  BerBuffer missing = reader(bytes({0x1F, 0x81}));
  EXPECT_EQ(ber_get_tag(&missing), BER_ERROR);
}

TEST(BerPeekTag, RestoresPositionWhileGetHeaderConsumes) {
  // The header takes six octets: the tag, 84, and four length octets. Peeking reports the length 2
  // yet leaves pos at 0; reading the header moves pos to 6, where the NULL starts.
  BerBuffer ber = reader(bytes({0x63, 0x84, 0, 0, 0, 2, 0x05, 0x00}));
  uint32_t len = 0;
  EXPECT_EQ(ber_peek_tag(&ber, &len), 0x63u);
  EXPECT_EQ(len, 2u);
  EXPECT_EQ(ber.pos, 0u);
  EXPECT_EQ(ber_get_header(&ber, &len), 0x63u);
  EXPECT_EQ(ber.pos, 6u);
  EXPECT_EQ(ber_get_null(&ber), 0x05u);
}

TEST(BerGetStrings, ThreeOutputShapes) {
  const std::string abc = bytes({0x04, 0x03, 'a', 'b', 'c'});
  std::string a;
  BerBuffer ber = reader(abc);
  EXPECT_EQ(ber_scanf(&ber, "a", &a), 0x04u);
  EXPECT_EQ(a, "abc");

  char buf[4];
  // size goes in as the capacity of buf, counting the terminating NUL, and comes back as the
  // string length without it. "abc" therefore needs 4 and reports 3.
  uint32_t size = 3;
  ber = reader(abc);
  EXPECT_EQ(ber_scanf(&ber, "s", buf, &size), BER_ERROR);  // no room for the NUL
  size = 4;
  ber = reader(abc);
  EXPECT_EQ(ber_scanf(&ber, "s", buf, &size), 0x04u);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(size, 3u);
  // Even an empty string needs one octet for its NUL, so a capacity of 0 fails.
  size = 0;
  ber = reader(bytes({0x04, 0x00}));
  EXPECT_EQ(ber_scanf(&ber, "s", buf, &size), BER_ERROR);  // size 0 takes nothing

  // Starting from a non-empty value shows that a zero-length string replaces the old contents.
  OctetString o = "stale";
  ber = reader(bytes({0x04, 0x00}));
  EXPECT_EQ(ber_scanf(&ber, "o", &o), 0x04u);
  EXPECT_EQ(o.size(), 0u);
  EXPECT_EQ(o.c_str()[0], '\0');

  std::unique_ptr<OctetString> big_o;
  // The context tag 0x80 is accepted in place of 0x04 and returned as found.
  ber = reader(bytes({0x80, 0x03, 'x', 0x00, 'y'}));
  EXPECT_EQ(ber_scanf(&ber, "O", &big_o), 0x80u);
  ASSERT_TRUE(big_o);
  EXPECT_EQ(*big_o, std::string("x\0y", 3));  // embedded NUL kept

  ber = reader(bytes({0x04, 0x05, 'x'}));  // short: a record is still left to free
  EXPECT_EQ(ber_get_octet_string(&ber, &big_o), BER_ERROR);
  EXPECT_TRUE(big_o);
}

// A string, bit string or member list announcing more than remains fails before
// anything is allocated for it, also for lengths that would wrap when one is added.
TEST(BerDecodeAllocation, NeverBeyondWhatRemains) {
  // Announces 4294967295 octets with 94 remaining. Adding one for a NUL in 32 bits would give 0,
  // so a check made after the addition would let this length pass.
  const std::string huge = bytes({0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xFF}) + std::string(94, 'q');
  std::string a = "stale";
  BerBuffer ber = reader(huge);
  EXPECT_EQ(ber_scanf(&ber, "a", &a), BER_ERROR);
  // A capacity equal to that of a new string shows that no storage was reserved for the announced
  // length.
  EXPECT_EQ(a.capacity(), std::string().capacity());

  OctetString o;
  // 0x10000000 does not wrap when one is added, so this covers the plain case of a length larger
  // than what remains.
  ber = reader(bytes({0x04, 0x84, 0x10, 0x00, 0x00, 0x00}) + std::string(94, 'q'));
  EXPECT_EQ(ber_scanf(&ber, "o", &o), BER_ERROR);
  EXPECT_TRUE(o.empty());

  std::string bits;
  uint32_t nbits = 0;
  ber = reader(bytes({0x03, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}));
  EXPECT_EQ(ber_scanf(&ber, "B", &bits, &nbits), BER_ERROR);
  EXPECT_TRUE(bits.empty());

  ValueArray values;
  ber = reader(bytes({0x31, 0x84, 0x7F, 0xFF, 0xFF, 0xFF, 0x04, 0x01, 'a'}));
  EXPECT_EQ(ber_scanf(&ber, "V", &values), BER_ERROR);  // overlong set: a decoding error
  EXPECT_TRUE(values.empty());
  // The set itself fits, with 5 contents octets out of the 9 that follow its header. The failure
  // has to come from the second member, which announces 0x7FFFFFFF octets.
  ber = reader(bytes({0x31, 0x05, 0x04, 0x01, 'a', 0x04, 0x84, 0x7F, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(ber_scanf(&ber, "V", &values), BER_ERROR);  // second member too long
}

// bits holds the data octets alone, without the leading octet that counts the unused bits.
struct BitCase {
  std::string octets;
  uint32_t result;
  uint32_t nbits;
  std::string bits;
};

class BerGetBitString : public ::testing::TestWithParam<BitCase> {};

TEST_P(BerGetBitString, CountsBits) {
  const BitCase& c = GetParam();
  BerBuffer ber = reader(c.octets);
  std::string bits;
  uint32_t nbits = 999;
  ASSERT_EQ(ber_scanf(&ber, "B", &bits, &nbits), c.result) << test_support::hex(c.octets);
  if (c.result != BER_ERROR) {
    EXPECT_EQ(nbits, c.nbits);
    EXPECT_EQ(bits, c.bits);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BerGetBitString,
    ::testing::Values(BitCase{bytes({0x03, 0x03, 0x06, 0xAB, 0xC0}), 0x03, 10, bytes({0xAB, 0xC0})},
                      BitCase{bytes({0x03, 0x01, 0x00}), 0x03, 0, ""},
                      BitCase{bytes({0x03, 0x00}), BER_ERROR, 0, ""},
                      BitCase{bytes({0x03, 0x01, 0x05}), BER_ERROR, 0, ""},  // would wrap
                      BitCase{bytes({0x03, 0x02, 0x08, 0x00}), BER_ERROR, 0, ""}));

TEST(BerGetNull, RequiresLengthZero) {
  BerBuffer ok = reader(bytes({0x05, 0x00}));
  EXPECT_EQ(ber_scanf(&ok, "n"), 0x05u);
  BerBuffer bad = reader(bytes({0x05, 0x01, 0x00}));
  EXPECT_EQ(ber_scanf(&bad, "n"), BER_ERROR);
}

TEST(BerMembers, IterateUntilEndOfConstructedValue) {
  // SET { "a", "bc" } followed by an INTEGER that is not a member.
  BerBuffer ber =
      reader(bytes({0x31, 0x07, 0x04, 0x01, 'a', 0x04, 0x02, 'b', 'c', 0x02, 0x01, 0x01}));
  uint32_t len;
  size_t last;
  std::vector<std::string> seen;
  // The iterator returns the member's tag without consuming its header, which is why
  // ber_get_string_dup can read the same 0x04 again. The body must consume the member, because the
  // next call continues from the current position.
  for (uint32_t tag = ber_first_member(&ber, &len, &last); tag != BER_ERROR;
       tag = ber_next_member(&ber, &len, last)) {
    EXPECT_EQ(tag, 0x04u);
    std::string s;
    ASSERT_EQ(ber_get_string_dup(&ber, &s), 0x04u);
    seen.push_back(s);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "bc"}));
  // last is the offset just past the contents: 2 header octets + 7. The INTEGER starts there and
  // is therefore not visited.
  EXPECT_EQ(last, 9u);

  BerBuffer empty = reader(bytes({0x30, 0x00}));
  EXPECT_EQ(ber_first_member(&empty, &len, &last), BER_ERROR);
  // 16 octets are announced and 2 remain. The result is the same BER_ERROR as for an empty value,
  // so the tag alone cannot tell the two apart.
  BerBuffer overlong = reader(bytes({0x30, 0x10, 0x04, 0x00}));
  EXPECT_EQ(ber_first_member(&overlong, &len, &last), BER_ERROR);

  // A member running past the end of its SET does not make the next element a member.
  BerBuffer overrun = reader(bytes({0x31, 0x02, 0x04, 0x03, 'a', 'b', 'c', 0x04, 0x00}));
  // last is 4 here, but reading the member moves the position to 7. The well-formed 04 00 found
  // there must not be returned.
  ASSERT_EQ(ber_first_member(&overrun, &len, &last), 0x04u);
  std::string s;
  ber_get_string_dup(&overrun, &s);
  EXPECT_EQ(ber_next_member(&overrun, &len, last), BER_ERROR);
}

// Walks the members of the value at the start of bytes, reading each as a string.
// Returns the strings, and whether the walk saw the whole value.
std::pair<std::vector<std::string>, bool> walk(const std::string& octets) {
  BerBuffer ber = reader(octets);
  uint32_t len;
  size_t last;
  std::vector<std::string> seen;
  for (uint32_t tag = ber_first_member(&ber, &len, &last); tag != BER_ERROR;
       tag = ber_next_member(&ber, &len, last)) {
    std::string s;
    if (ber_get_string_dup(&ber, &s) == BER_ERROR) break;
    seen.push_back(s);
  }
  // Has to follow the walk, since the answer depends on where reading stopped relative to last.
  return {seen, ber_members_complete(&ber, last)};
}

TEST(BerMembers, MalformedValuesAreToldFromEmptyOnes) {
  using Strings = std::vector<std::string>;
  // complete is false when the walk ended on damage, even if some members were read before it. In
  // 30 04 04 01 a 04 00 the contents end at offset 6, between the tag and length of the second
  // member; the empty string is still seen, but the value does not count as whole.
  struct Case {
    std::string octets;
    Strings seen;
    bool complete;
  } cases[] = {
      {bytes({0x30, 0x00}), {}, true},
      {"", {}, true},  // left out at the end of the buffer
      {bytes({0x30, 0x06, 0x04, 0x01, 'a', 0x04, 0x01, 'b'}), {"a", "b"}, true},
      {bytes({0x30, 0x05, 0x30, 0x03, 0x04, 0x01}), {}, false},          // longer than what remains
      {bytes({0x30, 0x02, 0x04, 0x03, 'a', 'b', 'c'}), {"abc"}, false},  // member runs past
      {bytes({0x30, 0x04, 0x04, 0x01, 'a', 0x04, 0x00}), {"a", ""}, false},  // runs past the end
      {bytes({0x30, 0x04, 0x04, 0x01, 'a', 0x1F}), {"a"}, false},  // member header cut short
      {bytes({0x30, 0x84}), {}, false},                            // value header cut short
  };
  for (const Case& c : cases) {
    auto [seen, complete] = walk(c.octets);
    EXPECT_EQ(seen, c.seen) << test_support::hex(c.octets);
    EXPECT_EQ(complete, c.complete) << test_support::hex(c.octets);
    // The array items fail on a malformed value and succeed on a whole one.
    BerBuffer ber = reader(c.octets);
    std::vector<std::string> strings;
    // Success may be 0 for a value without members, so the comparison is with BER_ERROR and not
    // with a tag.
    EXPECT_EQ(ber_scanf(&ber, "v", &strings) != BER_ERROR, c.complete)
        << test_support::hex(c.octets);
  }
}

TEST(BerScanf, SequenceOfIntStringTagAndOctetString) {
  BerBuffer ber = reader(
      bytes({0x30, 0x0C, 0x02, 0x01, 0x03, 0x04, 0x03, 'c', 'n', '=', 0x80, 0x02, 0x01, 0x02}));
  int32_t version = 0;
  std::string dn;
  uint32_t tag = 0;
  OctetString cred;
  // t only peeks, so o still finds the 0x80 header and reads the two octets behind it. The call
  // returns the result of its last item, here 0x80.
  EXPECT_EQ(ber_scanf(&ber, "{iato}", &version, &dn, &tag, &cred), 0x80u);
  EXPECT_EQ(version, 3);
  EXPECT_EQ(dn, "cn=");
  EXPECT_EQ(tag, 0x80u);
  EXPECT_EQ(cred, bytes({0x01, 0x02}));
}

TEST(BerScanf, StringArrays) {
  std::vector<std::string> strings{"stale"};
  BerBuffer empty = reader(bytes({0x30, 0x00}));
  // The old element is cleared although no member is read. Without members the result is 0; with
  // members, as below, it is the tag of the last one, and the closing braces do not change it.
  EXPECT_EQ(ber_scanf(&empty, "{v}}", &strings), 0u);
  EXPECT_TRUE(strings.empty());

  BerBuffer two = reader(bytes({0x30, 0x06, 0x04, 0x01, 'a', 0x04, 0x01, 'b'}));
  EXPECT_EQ(ber_scanf(&two, "{v}}", &strings), 0x04u);
  EXPECT_EQ(strings, (std::vector<std::string>{"a", "b"}));

  // An add request's attribute: type and SET OF values, values kept byte for byte.
  BerBuffer attr = reader(bytes(
      {0x30, 0x0D, 0x04, 0x02, 'c', 'n', 0x31, 0x07, 0x04, 0x01, 'a', 0x04, 0x02, 0x00, 'b'}));
  std::string type;
  ValueArray values;
  EXPECT_EQ(ber_scanf(&attr, "{a{V}}", &type, &values), 0x04u);
  EXPECT_EQ(type, "cn");
  // The explicit length 2 is needed because a plain literal would end at its leading NUL.
  EXPECT_EQ(values, (ValueArray{"a", std::string("\0b", 2)}));
}

TEST(BerScanf, PeekLengthTagSkipAndEmptyFormat) {
  BerBuffer ber = reader(bytes({0xA3, 0x03, 0x04, 0x01, 'x', 0x0A, 0x01, 0x02}));
  uint32_t len = 0, t = 0, T = 0;
  // l and t leave the position at 0, while T consumes the two header octets and so steps inside
  // the value. x then skips the whole inner string, which puts e at the ENUMERATED.
  EXPECT_EQ(ber_scanf(&ber, "l", &len), 0xA3u);
  EXPECT_EQ(len, 3u);
  EXPECT_EQ(ber_scanf(&ber, "t", &t), 0xA3u);
  EXPECT_EQ(ber.pos, 0u);
  EXPECT_EQ(ber_scanf(&ber, "T", &T), 0xA3u);
  EXPECT_EQ(ber.pos, 2u);
  EXPECT_EQ(ber_scanf(&ber, "x"), 0x04u);
  int32_t e = 0;
  EXPECT_EQ(ber_scanf(&ber, "e", &e), 0x0Au);
  EXPECT_EQ(e, 2);
  EXPECT_EQ(ber_scanf(&ber, ""), 0u);
}

TEST(BerScanf, SkipNeverPassesEnd) {
  // 16 octets are announced and 2 remain. Skipping still returns the tag and stops at end, so the
  // shortage only shows when the following i finds nothing to read.
  BerBuffer ber = reader(bytes({0x04, 0x10, 'a', 'b'}));
  int32_t i;
  EXPECT_EQ(ber_scanf(&ber, "x"), 0x04u);
  EXPECT_EQ(ber.pos, ber.end);
  ber = reader(bytes({0x04, 0x10, 'a', 'b'}));
  EXPECT_EQ(ber_scanf(&ber, "xi", &i), BER_ERROR);
}

TEST(BerScanf, UnknownFormatCharacter) {
  BerBuffer ber = reader(bytes({0x30, 0x03, 0x02, 0x01, 0x01}));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ber_scanf(&ber, "{q}"), BER_ERROR);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "unknown fmt q\n");
  // Items before the unknown one keep their effect; the position is not rolled back.
  EXPECT_EQ(ber.pos, 2u);  // the SEQUENCE header was consumed
}

TEST(BerScanf, StopsAtFirstFailure) {
  // The INTEGER is too wide, but a valid string follows it. An unchanged a therefore shows that
  // the second item was not attempted.
  BerBuffer ber = reader(bytes({0x02, 0x05, 0, 0, 0, 0, 1, 0x04, 0x01, 'y'}));
  int32_t i = 77;
  std::string a = "untouched";
  EXPECT_EQ(ber_scanf(&ber, "ia", &i, &a), BER_ERROR);
  EXPECT_EQ(a, "untouched");
}

}  // namespace
}  // namespace quarvel
