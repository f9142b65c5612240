// Tests of reading and writing whole BER elements over a non-blocking socket. Each
// test uses a real socket pair with tiny socket buffers, so pieces and would-block
// conditions really happen.
#include "ber/ber_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "ber/ber_test_util.h"

namespace quarvel {
namespace {

using test_support::bytes;

// fds[0] is the server's end (non-blocking, wrapped in sb); fds[1] is the peer
// (blocking), which the test writes to and reads from.
class SocketPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    int small = 1;  // the kernel raises it to its minimum
    for (int fd : fds_) {
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    ASSERT_EQ(fcntl(fds_[0], F_SETFL, fcntl(fds_[0], F_GETFL) | O_NONBLOCK), 0);
    sb_.socket = fds_[0];
    sb_.options = SB_OPT_NO_READ_AHEAD;
  }
  void TearDown() override {
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }

  void peer_write(const std::string& s) {
    ASSERT_EQ(write(fds_[1], s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  void peer_close() {
    close(fds_[1]);
    fds_[1] = -1;
  }
  // Reads exactly n bytes at the peer (blocking).
  std::string peer_read(size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = recv(fds_[1], out.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }
  // Sends filler from the server's end until the socket would block; returns the count.
  size_t fill_until_would_block() {
    std::string filler(100, 'f');
    size_t total = 0;
    for (;;) {
      ssize_t r = send(fds_[0], filler.data(), filler.size(), MSG_NOSIGNAL);
      if (r <= 0) break;
      total += static_cast<size_t>(r);
    }
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    return total;
  }

  int fds_[2] = {-1, -1};
  SocketBuffer sb_;
};

// An element made of the given header and `n` contents bytes 0, 1, 2, ...
std::string element(const std::string& header, size_t n) {
  std::string e = header;
  for (size_t i = 0; i < n; ++i) e.push_back(static_cast<char>(i));
  return e;
}

struct SplitCase {
  const char* name;
  std::string message;
  uint32_t tag;
  uint32_t len;
};

class BerGetNextOneBytePerPacket : public SocketPairTest,
                                   public ::testing::WithParamInterface<SplitCase> {};

// Every byte, header octets included, arrives on its own; each call before the last
// would block, the last returns the whole element, and the stream stays in step for
// the element after it.
TEST_P(BerGetNextOneBytePerPacket, ReadsWholeElementAndStaysInStep) {
  const SplitCase& c = GetParam();
  BerBuffer ber;
  uint32_t len = 0;
  BerStatus st;
  for (size_t i = 0; i + 1 < c.message.size(); ++i) {
    peer_write(c.message.substr(i, 1));
    ASSERT_EQ(ber_get_next(&sb_, &len, &ber, &st), BER_ERROR) << "byte " << i;
    ASSERT_EQ(st, BerStatus::kWouldBlock) << "byte " << i;
  }
  peer_write(c.message.substr(c.message.size() - 1));
  ASSERT_EQ(ber_get_next(&sb_, &len, &ber, &st), c.tag);
  EXPECT_EQ(st, BerStatus::kOk);
  EXPECT_EQ(len, c.len);
  EXPECT_EQ(ber.len, c.len);
  EXPECT_FALSE(ber.transfer_pos);
  EXPECT_EQ(ber.pos, 0u);
  EXPECT_EQ(std::string(ber.data.data(), ber.end), c.message.substr(c.message.size() - c.len));

  // The next element on the same connection is read from its first octet.
  BerBuffer next;
  peer_write(bytes({0x30, 0x03, 0x02, 0x01, 0x09}));
  ASSERT_EQ(ber_get_next(&sb_, &len, &next, &st), 0x30u);
  EXPECT_EQ(std::string(next.data.data(), next.end), bytes({0x02, 0x01, 0x09}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BerGetNextOneBytePerPacket,
    ::testing::Values(
        SplitCase{"ShortLength", bytes({0x30, 0x03, 0x02, 0x01, 0x07}), 0x30, 3},
        SplitCase{"LongLength", element(bytes({0x30, 0x84, 0, 0, 1, 0}), 256), 0x30, 256},
        SplitCase{"MultiOctetTag", bytes({0x7F, 0x81, 0x05, 0x81, 0x01, 0xAA}), 0x7F8105, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SocketPairTest, ThreeHundredByteElementInThreePieces) {
  std::string message = element(bytes({0x30, 0x82, 0x01, 0x2C}), 300);
  BerBuffer ber;
  uint32_t len = 0;
  BerStatus st;

  peer_write(message.substr(0, 4 + 100));
  EXPECT_EQ(ber_get_next(&sb_, &len, &ber, &st), BER_ERROR);
  EXPECT_EQ(st, BerStatus::kWouldBlock);
  EXPECT_EQ(len, 300u);
  EXPECT_EQ(ber.transfer_pos, 100u);

  peer_write(message.substr(104, 100));
  EXPECT_EQ(ber_get_next(&sb_, &len, &ber, &st), BER_ERROR);
  EXPECT_EQ(st, BerStatus::kWouldBlock);
  EXPECT_EQ(ber.transfer_pos, 200u);

  peer_write(message.substr(204));
  EXPECT_EQ(ber_get_next(&sb_, &len, &ber, &st), 0x30u);
  EXPECT_EQ(st, BerStatus::kOk);
  EXPECT_EQ(len, 300u);
  EXPECT_EQ(std::string(ber.data.data(), ber.end), message.substr(4));
}

struct CloseCase {
  const char* name;
  std::string sent_before_close;
};

class BerGetNextPeerClose : public SocketPairTest,
                            public ::testing::WithParamInterface<CloseCase> {};

// A closed peer is reported as closed even though errno still holds the would-block
// code of the previous receive.
TEST_P(BerGetNextPeerClose, IsToldApartFromWouldBlock) {
  BerBuffer ber;
  uint32_t len = 0;
  BerStatus st;
  if (!GetParam().sent_before_close.empty()) peer_write(GetParam().sent_before_close);
  ASSERT_EQ(ber_get_next(&sb_, &len, &ber, &st), BER_ERROR);
  ASSERT_EQ(st, BerStatus::kWouldBlock);
  ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);

  peer_close();
  EXPECT_EQ(ber_get_next(&sb_, &len, &ber, &st), BER_ERROR);
  EXPECT_EQ(st, BerStatus::kClosed);
}

INSTANTIATE_TEST_SUITE_P(Cases, BerGetNextPeerClose,
                         ::testing::Values(CloseCase{"BeforeAnyByte", ""},
                                           CloseCase{"InsideHeader", bytes({0x30, 0x84, 0x00})},
                                           CloseCase{"InsideContents",
                                                     bytes({0x30, 0x05, 0x02, 0x01})}),
                         [](const auto& info) { return std::string(info.param.name); });

struct BadCase {
  const char* name;
  std::string header;
  uint32_t announced;  // length stored through len, when the length octets were read
};

class BerGetNextBadElement : public SocketPairTest,
                             public ::testing::WithParamInterface<BadCase> {};

// Unreadable headers, length 0 and oversized lengths fail as errors, never as
// would-block, and nothing is allocated for the contents.
TEST_P(BerGetNextBadElement, FailsAsErrorWithoutAllocating) {
  const BadCase& c = GetParam();
  BerBuffer ber;
  uint32_t len = 12345;
  BerStatus st;
  peer_write(c.header + std::string(16, 'z'));
  EXPECT_EQ(ber_get_next(&sb_, &len, &ber, &st), BER_ERROR);
  EXPECT_EQ(st, BerStatus::kBadElement);
  EXPECT_EQ(len, c.announced);
  EXPECT_EQ(ber.data.capacity(), 0u);
  EXPECT_FALSE(ber.transfer_pos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BerGetNextBadElement,
    ::testing::Values(BadCase{"LengthZero", bytes({0x30, 0x00}), 0},
                      BadCase{"Indefinite", bytes({0x30, 0x80}), 0},
                      BadCase{"FiveLengthOctets", bytes({0x30, 0x85}), 12345},
                      BadCase{"TagTooLong", bytes({0x1F, 0x81, 0x81, 0x81}), 12345},
                      BadCase{"AboveMaximum", bytes({0x30, 0x84, 0x01, 0x00, 0x00, 0x01}),
                              BER_MAX_ELEMENT_LENGTH + 1},
                      BadCase{"FourGigabytes", bytes({0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF}),
                              0xFFFFFFFFu}),
    [](const auto& info) { return std::string(info.param.name); });

// The largest accepted length does not cost its size up front: memory follows the
// bytes that arrive.
TEST_F(SocketPairTest, MaximumLengthIsAcceptedButNotAllocatedAhead) {
  BerBuffer ber;
  uint32_t len = 0;
  BerStatus st;
  peer_write(bytes({0x30, 0x84, 0x01, 0x00, 0x00, 0x00}) + std::string(10, 'c'));
  EXPECT_EQ(ber_get_next(&sb_, &len, &ber, &st), BER_ERROR);
  EXPECT_EQ(st, BerStatus::kWouldBlock);
  EXPECT_EQ(len, BER_MAX_ELEMENT_LENGTH);
  EXPECT_EQ(ber.transfer_pos, 10u);
  EXPECT_LE(ber.data.capacity(), 64u * 1024);
}

// Without SB_OPT_NO_READ_AHEAD, bytes of the following element wait in the read-ahead
// area and the next call takes them from there.
TEST_F(SocketPairTest, ReadAheadKeepsTheFollowingElement) {
  sb_.options = 0;
  peer_write(bytes({0x30, 0x01, 0xAA, 0x31, 0x02, 0xBB, 0xCC}));
  BerBuffer first, second;
  uint32_t len = 0;
  BerStatus st;
  ASSERT_EQ(ber_get_next(&sb_, &len, &first, &st), 0x30u);
  EXPECT_EQ(sb_.ra_end - sb_.ra_pos, 4u);  // the second element, already received
  ASSERT_EQ(ber_get_next(&sb_, &len, &second, &st), 0x31u);
  EXPECT_EQ(len, 2u);
  EXPECT_EQ(std::string(second.data.data(), second.end), bytes({0xBB, 0xCC}));
  EXPECT_EQ(ber_get_next(&sb_, &len, &first, &st), BER_ERROR);  // completed record reused
  EXPECT_EQ(st, BerStatus::kWouldBlock);
}

TEST_F(SocketPairTest, SocketBufferReadReportsPartialDelivery) {
  peer_write("abc");
  char buf[8];
  BerStatus st;
  EXPECT_EQ(socket_buffer_read(&sb_, buf, 5, &st), 3);
  EXPECT_EQ(st, BerStatus::kWouldBlock);
  EXPECT_EQ(std::string(buf, 3), "abc");
  EXPECT_EQ(socket_buffer_read(&sb_, buf, 5, &st), -1);
  EXPECT_EQ(socket_buffer_read(&sb_, buf, 0, &st), 0);
  peer_write(bytes({0x1F, 0x05}));
  EXPECT_EQ(socket_buffer_get_tag(&sb_, &st), 0x1F05u);
}

// An encoded element of n bytes 0, 1, 2, ... ready to be flushed.
std::unique_ptr<BerBuffer> encoded(size_t n) {
  auto ber = ber_alloc_with_options(BER_OPT_DER);
  std::string e = element("", n);
  ber_write_bytes(ber.get(), e.data(), static_cast<uint32_t>(n), 0);
  return ber;
}

TEST_F(SocketPairTest, FlushResumesAfterWouldBlockAndFreesWhenAsked) {
  size_t filler = fill_until_would_block();
  auto ber = encoded(400);
  BerStatus st;
  EXPECT_EQ(ber_flush(&sb_, &ber, 1, &st), -1);
  EXPECT_EQ(st, BerStatus::kWouldBlock);
  ASSERT_TRUE(ber);  // nothing freed
  ASSERT_TRUE(ber->transfer_pos);

  EXPECT_EQ(peer_read(filler).size(), filler);
  EXPECT_EQ(ber_flush(&sb_, &ber, 1, &st), 0);
  EXPECT_EQ(st, BerStatus::kOk);
  EXPECT_FALSE(ber);
  EXPECT_EQ(peer_read(400), element("", 400));
}

// The progress of an interrupted call (100 of 400 bytes sent) is where the next call
// starts: only bytes 100 to 399 go out.
TEST_F(SocketPairTest, FlushSendsOnlyTheRestAfterEarlierProgress) {
  auto ber = encoded(400);
  ber->transfer_pos = 100;
  BerStatus st;
  EXPECT_EQ(ber_flush(&sb_, &ber, 0, &st), 0);
  ASSERT_TRUE(ber);  // free_after 0 keeps it
  EXPECT_EQ(peer_read(300), element("", 400).substr(100));
  EXPECT_EQ(ber_flush(&sb_, &ber, 1, &st), -1);  // nothing left to send
  EXPECT_EQ(st, BerStatus::kBadElement);
  ASSERT_TRUE(ber);
}

// An element much larger than the socket buffers is interrupted part way and
// completed over several calls, arriving intact.
TEST_F(SocketPairTest, LargeFlushInterruptedMidElement) {
  const size_t n = 64 * 1024;
  auto ber = encoded(n);
  BerStatus st;
  ASSERT_EQ(ber_flush(&sb_, &ber, 1, &st), -1);
  ASSERT_EQ(st, BerStatus::kWouldBlock);
  EXPECT_GT(*ber->transfer_pos, 0u);
  EXPECT_LT(*ber->transfer_pos, n);

  std::string received;
  int calls = 1;
  char buf[4096];
  for (;;) {
    ssize_t r = recv(fds_[1], buf, sizeof buf, 0);
    ASSERT_GT(r, 0);
    received.append(buf, static_cast<size_t>(r));
    ++calls;
    if (ber_flush(&sb_, &ber, 1, &st) == 0) break;
    ASSERT_EQ(st, BerStatus::kWouldBlock);
  }
  EXPECT_FALSE(ber);
  received += peer_read(n - received.size());
  EXPECT_EQ(received, element("", n));
  EXPECT_GT(calls, 2);
}

TEST_F(SocketPairTest, FlushToClosedPeerFailsWithoutSignal) {
  peer_close();
  auto ber = encoded(10);
  BerStatus st;
  EXPECT_EQ(ber_flush(&sb_, &ber, 1, &st), -1);
  EXPECT_EQ(st, BerStatus::kClosed);
  EXPECT_TRUE(ber);
}

TEST_F(SocketPairTest, FlushOfEmptyElementFails) {
  auto ber = ber_alloc();
  BerStatus st;
  EXPECT_EQ(ber_flush(&sb_, &ber, 1, &st), -1);
  EXPECT_EQ(st, BerStatus::kBadElement);
  EXPECT_TRUE(ber);
}

}  // namespace
}  // namespace quarvel
