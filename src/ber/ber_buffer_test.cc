// Tests of the BER element buffers: creation, byte reads and writes, block-wise
// growth, header octet rules and the OctetString helpers.
#include "ber/ber_buffer.h"

#include <gtest/gtest.h>

#include "ber/ber_encode.h"
#include "ber/ber_test_util.h"

namespace quarvel {
namespace {

using test_support::bytes;

TEST(BerAlloc, FreshRecordIsEmptyWithDefaultTag) {
  auto plain = ber_alloc();
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->options, 0);
  EXPECT_EQ(plain->tag, BER_ERROR);
  EXPECT_TRUE(plain->data.empty());
  // An empty optional is distinct from position 0, which would mark a transfer already begun with
  // no bytes moved.
  EXPECT_FALSE(plain->transfer_pos);

  auto der = ber_alloc_with_options(BER_OPT_DER);
  ASSERT_TRUE(der);
  EXPECT_EQ(der->options, BER_OPT_DER);
  EXPECT_EQ(der->tag, BER_ERROR);
}

struct GrowthCase {
  uint32_t first;   // bytes written into a fresh buffer first
  uint32_t second;  // bytes written next (0: none)
  size_t size;      // allocated size afterwards
};

class BerGrowth : public ::testing::TestWithParam<GrowthCase> {};

// Writes one or two runs and checks the allocation they leave. Growth is counted from the size of
// the write, not from the shortfall, so the expected sizes depend on how the bytes are split
// between the writes.
TEST_P(BerGrowth, GrowsInWholeBlocks) {
  const GrowthCase& c = GetParam();
  BerBuffer ber;
  std::string first(c.first, 'a'), second(c.second, 'b');
  ASSERT_EQ(ber_write_bytes(&ber, first.data(), c.first, 0), static_cast<int>(c.first));
  if (c.second) {
    ASSERT_EQ(ber_write_bytes(&ber, second.data(), c.second, 0), static_cast<int>(c.second));
  }
  EXPECT_EQ(ber.data.size(), c.size);
  // ber_write_bytes tests for room against end while ber_grow counts blocks from data.size(), so
  // the two must agree after each growth.
  EXPECT_EQ(ber.end, c.size);
  EXPECT_EQ(ber_encoded(ber), first + second);
}

// In the last case 2048 bytes take two blocks, then 3000 more add ceil(3000 / 1024) = 3, giving 5
// * 1024 = 5120 for 5048 bytes written.
INSTANTIATE_TEST_SUITE_P(Cases, BerGrowth,
                         ::testing::Values(GrowthCase{1, 0, 1024},     // one block at least
                                           GrowthCase{1500, 0, 2048},  // enough whole blocks
                                           GrowthCase{1024, 0, 1024},  // ending at end: no more
                                           GrowthCase{1024, 1, 2048},  // one past a full block
                                           GrowthCase{2048, 3000, 5120}));

TEST(BerWriteBytes, GoesIntoInnermostOpenValueUnlessOutsideOpen) {
  BerBuffer ber;
  ASSERT_EQ(ber_start_sequence(&ber, BER_ERROR), 0);
  ASSERT_EQ(ber_write_bytes(&ber, "xyz", 3, 0), 3);
  EXPECT_EQ(ber.pos, 0u);
  EXPECT_EQ(ber.open->contents_len, 3u);
  // The value starts at offset 0: one tag octet and five reserved length octets put the contents
  // at 6, and three bytes written move write_pos to 9.
  EXPECT_EQ(ber.open->write_pos, 1u + 5 + 3);
  // With outside_open set the byte lands at pos, still 0, inside the reserved header area, so the
  // contents at offset 6 and their count stay as they were.
  ASSERT_EQ(ber_write_bytes(&ber, "q", 1, 1), 1);
  EXPECT_EQ(ber.pos, 1u);
  EXPECT_EQ(ber.data[0], 'q');
  EXPECT_EQ(ber.open->contents_len, 3u);
}

TEST(BerReadBytes, CopiesAtMostWhatRemains) {
  BerBuffer ber;
  ber_init_read(&ber, "abcde");
  char buf[8] = {};
  EXPECT_EQ(ber_read_bytes(&ber, buf, 3), 3u);
  EXPECT_EQ(std::string(buf, 3), "abc");
  // Asking for 8 with 2 left is a short read, not an error. Only the first two bytes of buf are
  // new; the third is still the 'c' of the earlier read.
  EXPECT_EQ(ber_read_bytes(&ber, buf, 8), 2u);
  EXPECT_EQ(std::string(buf, 2), "de");
  EXPECT_EQ(ber_read_bytes(&ber, buf, 1), 0u);
  EXPECT_EQ(ber.pos, ber.end);
}

// The fields tag, len and size are compared only when result is 0, since ber_scan_header leaves
// its output untouched otherwise.
struct HeaderCase {
  std::string octets;
  int result;  // 0 complete, >0 octets still needed, -1 malformed
  uint32_t tag;
  uint32_t len;
  size_t size;
};

class BerScanHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(BerScanHeader, FollowsIdentifierAndLengthRules) {
  const HeaderCase& c = GetParam();
  BerHeader h;
  // The cast to unsigned char keeps octets such as 0x84 from turning negative where char is
  // signed.
  int r = ber_scan_header(reinterpret_cast<const unsigned char*>(c.octets.data()), c.octets.size(),
                          false, &h);
  ASSERT_EQ(r, c.result) << test_support::hex(c.octets);
  if (r == 0) {
    EXPECT_EQ(h.tag, c.tag);
    EXPECT_EQ(h.len, c.len);
    EXPECT_EQ(h.size, c.size);
  }
}

// A positive result counts only what the octets so far can tell: 0x30 alone needs 1, while 0x30
// 0x84 0 0 has two of its four length octets and needs 2. 0x85 fails at once, without waiting for
// its five octets. The 0xFFFFFFFF length passes because BER_MAX_ELEMENT_LENGTH is not applied
// here.
INSTANTIATE_TEST_SUITE_P(
    Cases, BerScanHeader,
    ::testing::Values(HeaderCase{"", 1, 0, 0, 0}, HeaderCase{bytes({0x30}), 1, 0, 0, 0},
                      HeaderCase{bytes({0x30, 0x05}), 0, 0x30, 5, 2},
                      HeaderCase{bytes({0x30, 0x7F}), 0, 0x30, 127, 2},
                      HeaderCase{bytes({0x30, 0x84, 0, 0}), 2, 0, 0, 0},
                      HeaderCase{bytes({0x30, 0x84, 0, 0, 1, 0}), 0, 0x30, 256, 6},
                      HeaderCase{bytes({0x30, 0x81, 0xC8}), 0, 0x30, 200, 3},
                      HeaderCase{bytes({0x30, 0x85}), -1, 0, 0, 0},
                      HeaderCase{bytes({0x30, 0x80}), 0, 0x30, 0, 2},  // indefinite: 0
                      HeaderCase{bytes({0x1F, 0x05, 0x01}), 0, 0x1F05, 1, 3},
                      HeaderCase{bytes({0x1F, 0x81, 0x00, 0x00}), 0, 0x1F8100, 0, 4},
                      HeaderCase{bytes({0x1F, 0x81}), 1, 0, 0, 0},
                      HeaderCase{bytes({0x1F, 0x81, 0x81, 0x81}), -1, 0, 0, 0},
                      HeaderCase{bytes({0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF}), 0, 0x30, 0xFFFFFFFFu,
                                 6}));

// A copy of an OctetString is what a dup of one was: its own bytes, and the NUL after them.
TEST(OctetStringHelpers, CopyOfEmptyHasOnlyTheNul) {
  OctetString empty;
  OctetString copy = empty;
  EXPECT_EQ(copy.size(), 0u);
  EXPECT_EQ(copy.c_str()[0], '\0');

  // The explicit length keeps the 'b' after the embedded NUL.
  OctetString binary("a\0b", 3);
  OctetString binary_copy = binary;
  EXPECT_EQ(binary_copy, binary);
  // Compares addresses, not text: storage shared between the two would pass the equality check
  // above but fail here.
  EXPECT_NE(binary_copy.c_str(), binary.c_str());
}

}  // namespace
}  // namespace quarvel
