// Tests of the transport seam: the plain transport on a real socket pair, and the
// connection code reading and writing through a transport that needs the opposite
// readiness, holds bytes of its own, or is swapped in on a live connection.
#include "frontend/transport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string>

#include "frontend/frontend_test_util.h"
#include "frontend/request.h"

namespace quarvel {
namespace {

using fetest::bind_request;
using fetest::hex;

TEST(PlainTransportTest, ReadsWritesAndSaysWhatItWaitsFor) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  socket_set_nonblocking(fds[0]);
  std::unique_ptr<Transport> t = plain_transport(fds[0]);
  EXPECT_EQ(t->fd(), fds[0]);
  EXPECT_EQ(t->pending(), 0u);
  EXPECT_STREQ(t->name(), "plain");

  char buf[16];
  IoResult r = t->read(buf, sizeof buf);
  EXPECT_EQ(r.kind, IoKind::kWantRead);
  EXPECT_EQ(errno, EAGAIN);

  ASSERT_EQ(write(fds[1], "abc", 3), 3);
  r = t->read(buf, sizeof buf);
  ASSERT_EQ(r.kind, IoKind::kBytes);
  EXPECT_EQ(std::string(buf, r.bytes), "abc");

  // Until the peer's buffer is full; then the write says it waits for writability.
  std::string block(65536, 'x');
  do {
    r = t->write(block.data(), block.size());
  } while (r.kind == IoKind::kBytes);
  EXPECT_EQ(r.kind, IoKind::kWantWrite);
  EXPECT_EQ(errno, EAGAIN);
  while (recv(fds[1], block.data(), block.size(), MSG_DONTWAIT) > 0) {
  }

  close(fds[1]);
  r = t->read(buf, sizeof buf);
  EXPECT_EQ(r.kind, IoKind::kClosed);
  r = t->write("x", 1);
  EXPECT_EQ(r.kind, IoKind::kClosed);
  EXPECT_EQ(errno, EPIPE);
  t->shutdown();  // leaves the socket open: the connection closes it
  EXPECT_NE(fcntl(fds[0], F_GETFD), -1);
  close(fds[0]);
}

// A transport played from a script: each read or write takes the next step, which
// either moves bytes (a read's from `incoming`) or reports a wait or an error.
class ScriptedTransport final : public Transport {
 public:
  ScriptedTransport(int fd, std::string incoming) : fd_(fd), incoming_(std::move(incoming)) {}
  std::deque<IoKind> read_steps;   // empty: bytes while any are left, then kWantRead
  std::deque<IoKind> write_steps;  // empty: every byte is taken
  std::string written;
  bool shut = false;

  IoResult read(void* dst, size_t n) override {
    IoKind k = next(read_steps, incoming_.empty() ? IoKind::kWantRead : IoKind::kBytes);
    if (k != IoKind::kBytes) return result(k);
    size_t take = std::min(n, incoming_.size());
    memcpy(dst, incoming_.data(), take);
    incoming_.erase(0, take);
    return IoResult{IoKind::kBytes, take, 0, {}};
  }
  IoResult write(const void* src, size_t n) override {
    IoKind k = next(write_steps, IoKind::kBytes);
    if (k != IoKind::kBytes) return result(k);
    written.append(static_cast<const char*>(src), n);
    return IoResult{IoKind::kBytes, n, 0, {}};
  }
  int fd() const override { return fd_; }
  size_t pending() const override { return incoming_.size(); }
  void shutdown() override { shut = true; }
  const char* name() const override { return "scripted"; }

 private:
  static IoKind next(std::deque<IoKind>& steps, IoKind otherwise) {
    if (steps.empty()) return otherwise;
    IoKind k = steps.front();
    steps.pop_front();
    return k;
  }
  static IoResult result(IoKind k) {
    IoResult r{k, 0, 0, {}};
    if (k == IoKind::kError) {
      r.err = EPROTO;
      r.text = "scripted failure";
    }
    errno = k == IoKind::kError ? EPROTO : EAGAIN;
    return r;
  }
  int fd_;
  std::string incoming_;
};

class TransportConnectionTest : public fetest::ClientFixture {
 protected:
  // Puts a scripted transport under the connection; the fixture's socket stays.
  ScriptedTransport* script(std::string incoming) {
    auto t = std::make_unique<ScriptedTransport>(conn->sb.socket, std::move(incoming));
    ScriptedTransport* raw = t.get();
    conn->transport = std::move(t);
    conn->sb.io = raw;
    return raw;
  }
};

// A read that needs the socket writable first (a renegotiation) is a would-block that
// records the direction; once the transport moves again, the request is whole.
TEST_F(TransportConnectionTest, ReadWaitingForWritabilityIsRecordedThenResumes) {
  ScriptedTransport* t = script(bind_request(1, "", ""));
  t->read_steps = {IoKind::kWantWrite};
  ReadRequest request;
  EXPECT_EQ(connection_read_next(conn, true, &request), ReadOutcome::kWouldBlock);
  EXPECT_EQ(conn->sb.read_wants, IoKind::kWantWrite);
  EXPECT_EQ(connection_read_next(conn, true, &request), ReadOutcome::kRequest);
  EXPECT_EQ(request.msgid, 1);
  EXPECT_EQ(request.tag, LDAP_REQ_BIND);
  EXPECT_EQ(conn->sb.read_wants, IoKind::kWantRead);
}

// Bytes the transport holds decoded count as unread even when the read-ahead area is
// empty: two requests that came in one record are both read without a socket event.
TEST_F(TransportConnectionTest, BytesHeldByTheTransportAreReadWithoutAnEvent) {
  conn->sb.options = SB_OPT_NO_READ_AHEAD;  // one request per receive at most
  std::string first = bind_request(1, "", "");
  ScriptedTransport* t = script(first + bind_request(2, "", ""));
  ReadRequest request;
  ASSERT_EQ(connection_read_next(conn, true, &request), ReadOutcome::kRequest);
  EXPECT_EQ(request.msgid, 1);
  EXPECT_EQ(conn->sb.ra_pos, conn->sb.ra_end);
  EXPECT_GT(t->pending(), 0u);
  ASSERT_EQ(connection_read_next(conn, true, &request), ReadOutcome::kRequest);
  EXPECT_EQ(request.msgid, 2);
  EXPECT_EQ(t->pending(), 0u);
}

// A transport failure closes the connection; the close lets the transport end its
// session before the socket goes.
TEST_F(TransportConnectionTest, FailureClosesAndTheTransportIsShutDown) {
  ScriptedTransport* t = script("");
  t->read_steps = {IoKind::kError};
  bool shut = false;
  // The transport is freed by the close; its flag is read through a hook of the test.
  struct Watch final : Transport {
    ScriptedTransport* inner;
    bool* shut;
    IoResult read(void* d, size_t n) override { return inner->read(d, n); }
    IoResult write(const void* s, size_t n) override { return inner->write(s, n); }
    int fd() const override { return inner->fd(); }
    size_t pending() const override { return 0; }
    void shutdown() override { *shut = true; }
    const char* name() const override { return "watch"; }
  };
  auto owned = std::move(conn->transport);
  auto watch = std::make_unique<Watch>();
  watch->inner = t;
  watch->shut = &shut;
  conn->sb.io = watch.get();
  conn->transport = std::move(watch);
  ReadRequest request;
  EXPECT_EQ(connection_read_next(conn, true, &request), ReadOutcome::kClosed);
  EXPECT_EQ(conn->sb.socket, -1);
  EXPECT_TRUE(shut);
  EXPECT_EQ(conn->transport, nullptr);
  EXPECT_EQ(conn->sb.io, nullptr);
}

// A blocked write records what the transport waits for, so the writer waits for the
// right readiness.
TEST_F(TransportConnectionTest, WriteWaitingForReadabilityIsRecorded) {
  ScriptedTransport* t = script("");
  t->write_steps = {IoKind::kWantRead};
  auto ber = ber_alloc();
  ber->data.assign(4, 'x');
  ber->pos = 4;
  BerStatus status;
  EXPECT_EQ(ber_flush(&conn->sb, &ber, 1, &status), -1);
  EXPECT_EQ(status, BerStatus::kWouldBlock);
  EXPECT_EQ(conn->sb.write_wants, IoKind::kWantRead);
  EXPECT_EQ(ber_flush(&conn->sb, &ber, 1, &status), 0);
  EXPECT_EQ(t->written, "xxxx");
  EXPECT_EQ(conn->sb.write_wants, IoKind::kWantWrite);
}

// Swapping the transport on a live connection: the bytes received but not read yet
// go to the new transport, and the next request is read through it.
TEST_F(TransportConnectionTest, ReplacedTransportGetsTheUnreadBytesAndReadsOn) {
  std::string second = bind_request(2, "", "");
  std::string both = bind_request(1, "", "") + "HELLO";
  ASSERT_EQ(send(peer, both.data(), both.size(), 0), static_cast<ssize_t>(both.size()));
  ReadRequest request;
  ASSERT_EQ(connection_read_next(conn, true, &request), ReadOutcome::kRequest);
  EXPECT_EQ(request.msgid, 1);

  std::string handed;
  int handed_fd = -1;
  ScriptedTransport* next = nullptr;
  EXPECT_FALSE(connection_replace_transport(conn, conn->connid + 1, [&](int, std::string) {
    return std::unique_ptr<Transport>();
  })) << "another client's id";
  EXPECT_FALSE(connection_replace_transport(conn, conn->connid, [&](int, std::string) {
    return std::unique_ptr<Transport>();
  })) << "a maker that fails leaves the old transport";
  EXPECT_STREQ(conn->transport->name(), "plain");
  ASSERT_TRUE(connection_replace_transport(conn, conn->connid, [&](int fd, std::string unread) {
    handed = unread;
    handed_fd = fd;
    auto t = std::make_unique<ScriptedTransport>(fd, second);
    next = t.get();
    return std::unique_ptr<Transport>(std::move(t));
  }));
  EXPECT_EQ(handed, "HELLO");
  EXPECT_EQ(handed_fd, conn->sb.socket);
  EXPECT_EQ(conn->sb.io, next);
  ASSERT_EQ(connection_read_next(conn, true, &request), ReadOutcome::kRequest);
  EXPECT_EQ(request.msgid, 2);
}

}  // namespace
}  // namespace quarvel
