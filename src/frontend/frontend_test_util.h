// Test helpers of the front end: BER building blocks for requests, and a fixture that
// puts one socketpair-backed client into slot 0 of the connection table.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "ber/ber_test_util.h"
#include "frontend/connection.h"
#include "frontend/listener.h"
#include "frontend/request.h"
#include "platform/process_locks.h"
#include "platform/program_folders.h"
#include "platform/sockets.h"
#include "platform/test_wait.h"

namespace quarvel::fetest {

using test_support::hex;  // "30 0C 02 ..." for readable comparisons

using test_support::tlv;  // one element, minimal definite length
// A constructed element in the four-octet length form (encodings without DER).
inline std::string tlv84(int tag, const std::string& contents) {
  size_t n = contents.size();
  std::string out(1, static_cast<char>(tag));
  out += '\x84';
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
  return out + contents;
}
inline std::string integer(int v) {  // small non-negative values only
  std::string c;
  if (v > 127) c += static_cast<char>(v >> 8);
  c += static_cast<char>(v & 0xff);
  return tlv(0x02, c);
}
inline std::string octets(const std::string& s) { return tlv(0x04, s); }
inline std::string message(int msgid, const std::string& request) {
  return tlv(0x30, integer(msgid) + request);
}
inline std::string bind_request(int msgid, const std::string& dn, const std::string& pw,
                                int version = 2, bool v30 = false) {
  std::string body = integer(version) + octets(dn) + tlv(0x80, pw);
  return message(msgid, tlv(0x60, v30 ? tlv(0x30, body) : body));
}
// A search with a presence filter on objectclass and no attribute list.
inline std::string search_request(int msgid, const std::string& base, int scope) {
  std::string body = octets(base) + tlv(0x0a, std::string(1, static_cast<char>(scope))) +
                     tlv(0x0a, std::string(1, '\0')) + integer(0) + integer(0) +
                     tlv(0x01, std::string(1, '\0')) + tlv(0x87, "objectclass") + tlv(0x30, "");
  return message(msgid, tlv(0x63, body));
}

using test_support::eventually;  // waits until a condition holds (platform/test_wait.h)

// Records the request and runs it on the worker pool at once, as an owner thread would
// hand a request that may block over: these tests have no owner thread. Counted before
// the hand-over; once a shutdown has begun, nothing new starts.
inline void connection_start_request(Connection* conn, ReadRequest* request) {
  if (!active_threads_enter_unless_shutdown()) return;
  operation_start_pooled(conn, operation_record(conn, request), false);
}

// One step of reading the client (connection_read_next); a whole request starts on the
// worker pool at once (connection_start_request: these tests have no owner thread).
inline void read_and_start(Connection* conn, bool may_start = true) {
  ReadRequest request;
  if (connection_read_next(conn, may_start, &request) == ReadOutcome::kRequest) {
    connection_start_request(conn, &request);
  }
}

// Starts the connection's held request, if it has one; true when there was one.
inline bool start_held(Connection* conn) {
  ReadRequest request;
  if (!connection_take_held_request(conn, &request)) return false;
  connection_start_request(conn, &request);
  return true;
}

// Slot 0 holds a client whose far end is `peer`.
class ClientFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    console_mode = true;  // log lines to standard error, never into a file here
    connection_table_init();
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    socket_set_nonblocking(fds[0]);
    conn = &connection_table[0];
    conn->sb.socket = fds[0];
    conn->transport = plain_transport(fds[0]);
    conn->sb.io = conn->transport.get();
    conn->connid = 7;
    peer = fds[1];
  }
  void TearDown() override {
    EXPECT_TRUE(eventually([] {
      MutexGuard g(active_threads_lock);
      return active_threads == 0;
    }));
    if (conn->sb.socket != -1) close(conn->sb.socket);
    conn->sb.socket = -1;
    conn->sb.io = nullptr;
    conn->transport.reset();
    close(peer);
  }
  // Everything the server has written so far (waits briefly for the first byte).
  std::string read_peer(int wait_ms = 2000) {
    std::string out;
    pollfd p{peer, POLLIN, 0};
    while (poll(&p, 1, out.empty() ? wait_ms : 50) > 0) {
      char buf[4096];
      ssize_t n = recv(peer, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // Whatever the server has written, without waiting.
  std::string drain_peer() {
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0)
      out.append(buf, static_cast<size_t>(n));
    return out;
  }
  // Reads until n bytes have come.
  std::string read_peer_exactly(size_t n) {
    std::string out;
    while (out.size() < n) {
      char buf[4096];
      ssize_t got = recv(peer, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }
  Connection* conn = nullptr;
  int peer = -1;
};

}  // namespace quarvel::fetest
