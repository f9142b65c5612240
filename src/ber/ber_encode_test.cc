// Tests of the BER encoder: primitives, one-pass constructed values in both length
// styles, and ber_printf.
#include "ber/ber_encode.h"

#include <gtest/gtest.h>

#include <climits>

#include "ber/ber_decode.h"
#include "ber/ber_test_util.h"

namespace quarvel {
namespace {

using test_support::bytes;
using test_support::hex;

// Checks encoder output octet by octet against hand-written encodings, and in the growth and
// nesting tests also by decoding it again. Each test fills a fresh BerBuffer, whose options field
// must be set before the first write because it picks the length style. Values are opened, filled
// and closed innermost first, either by direct calls or by the braces of a ber_printf format. The
// finished octets are then read through ber_encoded. Returned counts are checked too, since they
// cover the last item handled and not the whole buffer.
TEST(BerPrintf, ResultEnvelopeWithMinimalLengths) {
  BerBuffer ber;
  ber.options = BER_OPT_DER;
  // The tag 0x61 replaces 0x30 on the inner sequence. Its contents are 3 + 2 + 2 = 7 octets, so
  // the outer contents are 3 + 2 + 7 = 12 (0C) and the total is 14.
  EXPECT_EQ(ber_printf(&ber, "{it{ess}}", 5, 0x61u, 0, "", ""), 14);
  EXPECT_EQ(hex(ber_encoded(ber)), "30 0C 02 01 05 61 07 0A 01 00 04 00 04 00");
  EXPECT_FALSE(ber.open);
}

TEST(BerPrintf, ResultEnvelopeWithFourOctetLengths) {
  BerBuffer ber;
  // With no option set, each constructed header takes 6 octets instead of 2, so two of them add 8
  // to the 14 of the minimal form. Primitive items keep their short lengths.
  EXPECT_EQ(ber_printf(&ber, "{it{ess}}", 5, 0x61u, 0, "", ""), 22);
  EXPECT_EQ(hex(ber_encoded(ber)),
            "30 84 00 00 00 10 02 01 05 61 84 00 00 00 07 0A 01 00 04 00 04 00");
}

struct SeqCase {
  uint32_t contents;
  std::string header;  // DER header of a SEQUENCE with that many contents octets
};

class BerSequenceLength : public ::testing::TestWithParam<SeqCase> {};

// Outermost and nested values get the same minimal header, and the contents follow
// it directly.
TEST_P(BerSequenceLength, ClosesWithMinimalHeader) {
  const SeqCase& c = GetParam();
  std::string body(c.contents, 'z');
  for (bool nested : {false, true}) {
    BerBuffer ber;
    ber.options = BER_OPT_DER;
    // The enclosing set stays open while the sequence closes, so closing is exercised with a
    // parent still waiting.
    if (nested) ber_start_set(&ber, BER_ERROR);
    ber_start_sequence(&ber, BER_ERROR);
    ber_write_bytes(&ber, body.data(), c.contents, 0);
    int n = ber_end_constructed(&ber);
    EXPECT_EQ(n, static_cast<int>(c.header.size() + c.contents));
    const std::string want = c.header + body;
    std::string_view got = ber_encoded(ber);
    if (nested) {
      int set_total = ber_end_constructed(&ber);
      // The view is taken again after the set closes, so that it starts at the set's own header.
      got = ber_encoded(ber);
      BerBuffer in;
      ber_init_read(&in, got);
      uint32_t set_len = 0;
      ASSERT_EQ(ber_get_header(&in, &set_len), 0x31u);
      EXPECT_EQ(set_len, want.size());
      EXPECT_EQ(set_total, static_cast<int>(got.size()));
      // The set header varies in size, so the decoder's position is used to skip it: 127 contents
      // octets make a 129-octet sequence, which needs 31 81 81.
      got = got.substr(in.pos);
    }
    // Six octets cover the longest header here (five), so a wrong header shows up as short hex
    // before the full comparison.
    EXPECT_EQ(hex(got.substr(0, 6)), hex(std::string_view(want).substr(0, 6)))
        << (nested ? "nested" : "outermost");
    EXPECT_EQ(got, want);
  }
}

// The sizes cover each length form: 127 is the last to fit one octet, 200 needs 81, 300 (0x012C)
// needs 82 and 70000 (0x011170) needs 83.
INSTANTIATE_TEST_SUITE_P(Cases, BerSequenceLength,
                         ::testing::Values(SeqCase{0, bytes({0x30, 0x00})},
                                           SeqCase{127, bytes({0x30, 0x7F})},
                                           SeqCase{200, bytes({0x30, 0x81, 0xC8})},
                                           SeqCase{300, bytes({0x30, 0x82, 0x01, 0x2C})},
                                           SeqCase{70000, bytes({0x30, 0x83, 0x01, 0x11, 0x70})}));

struct IntCase {
  int32_t value;
  std::string octets;
};

class BerPutInt : public ::testing::TestWithParam<IntCase> {};

TEST_P(BerPutInt, WritesMinimalTwosComplement) {
  BerBuffer ber;
  // BER_ERROR passed as the tag selects the type's default tag, here 0x02.
  int n = ber_put_int(&ber, GetParam().value, BER_ERROR);
  EXPECT_EQ(hex(ber_encoded(ber)), hex(GetParam().octets));
  EXPECT_EQ(n, static_cast<int>(GetParam().octets.size()));
}

// The sign bit decides the width: 128 needs a leading 00 because 80 alone means -128, and -129
// needs FF 7F because 7F alone means 127.
INSTANTIATE_TEST_SUITE_P(
    Cases, BerPutInt,
    ::testing::Values(
        IntCase{0, bytes({0x02, 0x01, 0x00})}, IntCase{127, bytes({0x02, 0x01, 0x7F})},
        IntCase{128, bytes({0x02, 0x02, 0x00, 0x80})}, IntCase{-1, bytes({0x02, 0x01, 0xFF})},
        IntCase{-128, bytes({0x02, 0x01, 0x80})}, IntCase{-129, bytes({0x02, 0x02, 0xFF, 0x7F})},
        IntCase{65536, bytes({0x02, 0x03, 0x01, 0x00, 0x00})},
        IntCase{INT_MAX, bytes({0x02, 0x04, 0x7F, 0xFF, 0xFF, 0xFF})},
        IntCase{INT_MIN, bytes({0x02, 0x04, 0x80, 0x00, 0x00, 0x00})}));

TEST(BerPutPrimitives, DefaultTagsAndContents) {
  struct Case {
    const char* name;
    int (*put)(BerBuffer*);
    std::string octets;
  };
  // Ten bits fill two octets and leave 6 unused, so the contents are 06 AB C0 and the third input
  // octet is not written. Any non-zero boolean, such as 2, becomes FF.
  const Case cases[] = {
      {"boolean 2", [](BerBuffer* b) { return ber_put_boolean(b, 2, BER_ERROR); },
       bytes({0x01, 0x01, 0xFF})},
      {"boolean 0", [](BerBuffer* b) { return ber_put_boolean(b, 0, BER_ERROR); },
       bytes({0x01, 0x01, 0x00})},
      {"null", [](BerBuffer* b) { return ber_put_null(b, BER_ERROR); }, bytes({0x05, 0x00})},
      {"enum", [](BerBuffer* b) { return ber_put_enum(b, 32, BER_ERROR); },
       bytes({0x0A, 0x01, 0x20})},
      {"bit string of 10 bits",
       [](BerBuffer* b) { return ber_put_bit_string(b, "\xAB\xC0\xFF", 10, BER_ERROR); },
       bytes({0x03, 0x03, 0x06, 0xAB, 0xC0})},
      {"octet string with NUL",
       [](BerBuffer* b) { return ber_put_octet_string(b, "a\0b", 3, BER_ERROR); },
       bytes({0x04, 0x03, 'a', 0x00, 'b'})},
      {"string with tag", [](BerBuffer* b) { return ber_put_string(b, "hi", 0x87); },
       bytes({0x87, 0x02, 'h', 'i'})},
      {"multi-octet tag", [](BerBuffer* b) { return ber_put_null(b, 0x1F8105); },
       bytes({0x1F, 0x81, 0x05, 0x00})},
  };
  for (const Case& c : cases) {
    BerBuffer ber;
    EXPECT_EQ(c.put(&ber), static_cast<int>(c.octets.size())) << c.name;
    EXPECT_EQ(hex(ber_encoded(ber)), hex(c.octets)) << c.name;
  }
}

TEST(BerPrintf, TagAppliesToExactlyTheNextItem) {
  BerBuffer ber;
  ber.options = BER_OPT_DER;
  std::vector<std::string> strings{"a", "b", "c"};
  // The tag covers all three strings of the vector, then the default 04 returns. The result 3 is
  // the size of the last item, not the 12 octets written.
  EXPECT_EQ(ber_printf(&ber, "tvs", 0x80u, &strings, "d"), 3);
  EXPECT_EQ(hex(ber_encoded(ber)), "80 01 61 80 01 62 80 01 63 04 01 64");
}

TEST(BerPrintf, ValueArraysAndOctetStrings) {
  BerBuffer ber;
  ber.options = BER_OPT_DER;
  // The explicit length keeps the leading NUL, where a plain literal would end at it.
  ValueArray values{"x", std::string("\0y", 2)};
  OctetString dn = "o=a";
  EXPECT_EQ(ber_printf(&ber, "{o[V]}", dn.data(), static_cast<uint32_t>(dn.size()), &values), 16);
  EXPECT_EQ(hex(ber_encoded(ber)), "30 0E 04 03 6F 3D 61 31 07 04 01 78 04 02 00 79");
  BerBuffer none;
  // A null array writes nothing, so the result is still the integer's 3 octets.
  EXPECT_EQ(ber_printf(&none, "iV", 1, static_cast<const ValueArray*>(nullptr)), 3);
}

TEST(BerPrintf, EmptyUnknownAndUnbalanced) {
  BerBuffer ber;
  EXPECT_EQ(ber_printf(&ber, ""), 0);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ber_printf(&ber, "iqi", 1, 2), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "unknown fmt q\n");
  EXPECT_EQ(ber_encoded(ber).size(), 3u);  // stopped after the failing item
  EXPECT_EQ(ber_printf(&ber, "}"), -1);    // nothing open
}

// An empty value closed inside another, when the buffer is exactly full, grows the
// buffer before its header is written.
TEST(BerEndConstructed, EmptyNestedValueOnFullBufferGrows) {
  BerBuffer ber;
  ber.options = BER_OPT_DER;
  std::string fill(1014, 'f');  // 04 82 03 F6 + 1014 octets: the outer value ends at 1024
  // The open sequence reserves 6 header octets, and the string adds 4 + 1014 = 1018, which puts
  // the write position at exactly 1024.
  ASSERT_EQ(ber_printf(&ber, "{o", fill.data(), static_cast<uint32_t>(fill.size())), 1018);
  ASSERT_EQ(ber.open->write_pos, 1024u);
  ASSERT_EQ(ber.data.size(), 1024u);
  EXPECT_EQ(ber_printf(&ber, "{}"), 2);
  EXPECT_EQ(ber.data.size(), 2048u);
  // The contents are 1018 + 2 = 1020 octets (03 FC), and the minimal header adds 4.
  EXPECT_EQ(ber_printf(&ber, "}"), 1024);
  std::string want =
      bytes({0x30, 0x82, 0x03, 0xFC, 0x04, 0x82, 0x03, 0xF6}) + fill + bytes({0x30, 0x00});
  EXPECT_EQ(ber_encoded(ber), want);
}

// Values opened before the buffer grows (and moves) still close correctly.
TEST(BerEndConstructed, SurvivesGrowthWhileOpen) {
  for (uint8_t options : {BER_OPT_DER, uint8_t{0}}) {
    BerBuffer ber;
    ber.options = options;
    std::string big(3000, 'g');
    // The 3000 octets arrive while two values are open.
    ASSERT_GE(ber_printf(&ber, "{i{o}s}", 7, big.data(), 3000u, "end"), 0);
    BerBuffer in;
    ber_init_read(&in, ber_encoded(ber));
    int32_t i = 0;
    std::string o, s;
    EXPECT_EQ(ber_scanf(&in, "{i{a}a}", &i, &o, &s), 0x04u);
    EXPECT_EQ(i, 7);
    EXPECT_EQ(o, big);
    EXPECT_EQ(s, "end");
    EXPECT_EQ(in.pos, in.end);
  }
}

// Many values opened in a row reserve header room past the end of the buffer; writes
// into the innermost still land inside it.
TEST(BerEndConstructed, DeepNestingStaysInsideBuffer) {
  const int depth = 300;
  std::string format = std::string(depth, '{') + "s" + std::string(depth, '}');
  BerBuffer ber;
  ber.options = BER_OPT_DER;
  // At 6 reserved octets each, 300 open values need 1800 octets before the leaf is written.
  ASSERT_GT(ber_printf(&ber, format.c_str(), "leaf"), 0);
  BerBuffer in;
  ber_init_read(&in, ber_encoded(ber));
  // Reading a header stops at its contents, which begin with the next header, so each pass goes
  // one level deeper.
  for (int d = 0; d < depth; ++d) ASSERT_EQ(ber_get_header(&in, nullptr), 0x30u) << d;
  std::string leaf;
  EXPECT_EQ(ber_get_string_dup(&in, &leaf), 0x04u);
  EXPECT_EQ(leaf, "leaf");
  EXPECT_EQ(in.pos, in.end);
}

}  // namespace
}  // namespace quarvel
