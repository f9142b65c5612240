// Tests of a connection's owner thread on a real socket pair: a client that stops
// reading, an abandon while the client's output is full, a close while an operation
// of the client runs on the pool, and the slot that is not reused meanwhile.
#include "frontend/owner.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "backend/backend.h"
#include "frontend/connection.h"
#include "frontend/frontend_test_util.h"
#include "frontend/operation.h"
#include "frontend/transport.h"
#include "model/entry.h"
#include "platform/process_locks.h"
#include "platform/program_folders.h"

namespace quarvel {
namespace {

using fetest::bind_request;
using fetest::eventually;
using fetest::integer;
using fetest::message;
using fetest::octets;
using fetest::search_request;
using fetest::tlv;

constexpr int kEntries = 200;  // each about 64 kB: far more than the socket buffers take
std::atomic<int> entries_sent{0};

// Sends kEntries large entries, looking at the abandoned flag before each, then the
// result (none once abandoned).
int big_search(Backend* be, Responder& reply, const SearchRequest&) {
  for (int i = 0; i < kEntries; ++i) {
    if (reply.abandoned()) return 0;
    Entry e;
    e.dn = "cn=e" + std::to_string(i) + ",o=b";
    attr_merge(&e, "cn", {"e" + std::to_string(i)});
    attr_merge(&e, "description", {std::string(64 * 1024, 'x')});
    if (reply.send_entry(be, &e, nullptr, 0) != 0) return 0;
    entries_sent.fetch_add(1);
  }
  reply.send_search_result(0, nullptr, nullptr, kEntries);
  return 0;
}

// A delete that blocks until the test lets it go (it runs on the pool).
std::atomic<bool> delete_running{false};
std::atomic<bool> delete_release{false};
int blocking_delete(Backend*, Responder& reply, const std::string&) {
  delete_running = true;
  while (!delete_release.load()) usleep(1000);
  reply.send_result(0, nullptr, nullptr);
  return 0;
}

int accept_any_bind(Backend*, Responder&, const std::string&, int, const OctetString&) { return 0; }

class OwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    console_mode = true;
    connection_table_init();
    backend_table.clear();
    Backend& be = backend_table.emplace_back();
    be.type = "ldbm";
    be.suffixes = {"o=b"};
    be.search = big_search;
    be.del = blocking_delete;
    be.bind = accept_any_bind;
    entries_sent = 0;
    delete_running = false;
    delete_release = false;
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    socket_set_nonblocking(fds[0]);
    int small = 16 * 1024;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    conn = &connection_table[0];
    {
      MutexGuard g(connections_lock);
      MutexGuard s(conn->socket_lock);
      conn->sb.socket = fds[0];
      conn->transport = plain_transport(fds[0]);
      conn->sb.io = conn->transport.get();
      conn->connid = 21;
      conn->owner_fd = fds[0];
      conn->owned = true;
    }
    conn->ldap_version = 2;
    peer = fds[1];
    ASSERT_TRUE(owner_start(conn, 21));
  }
  void TearDown() override {
    delete_release = true;
    close(peer);
    EXPECT_TRUE(eventually([&] { return !conn->owned.load(); }));
    EXPECT_TRUE(eventually([] { return owner_threads_running() == 0; }));
    backend_table.clear();
  }
  void send_peer(const std::string& bytes) {
    ASSERT_EQ(send(peer, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }
  // Reads whole messages until one with tag `until` for msgid comes; returns the count
  // of search entries seen on the way, or -1 when the connection ended first.
  int read_until(int msgid, int until, std::vector<std::pair<int, int>>* seen = nullptr) {
    int entries = 0;
    std::string& buf = unread_;
    for (;;) {
      // One whole message: tag, length, contents.
      while (true) {
        if (buf.size() >= 2) {
          size_t len = static_cast<unsigned char>(buf[1]);
          size_t header = 2;
          if (len & 0x80) {
            size_t n = len & 0x7f;
            if (buf.size() < 2 + n) goto more;
            len = 0;
            for (size_t i = 0; i < n; ++i)
              len = (len << 8) | static_cast<unsigned char>(buf[2 + i]);
            header += n;
          }
          if (buf.size() >= header + len) {
            std::string m = buf.substr(0, header + len);
            buf.erase(0, header + len);
            // SEQUENCE { INTEGER id, [APPLICATION n] ... }
            int id = static_cast<unsigned char>(m[header + 2]);
            int tag = static_cast<unsigned char>(m[header + 3]);
            if (seen != nullptr) seen->emplace_back(id, tag);
            if (tag == 0x64) ++entries;
            if (id == msgid && tag == until) return entries;
            continue;
          }
        }
      more:
        char chunk[65536];
        pollfd p{peer, POLLIN, 0};
        if (poll(&p, 1, 20000) <= 0) return -1;
        ssize_t n = recv(peer, chunk, sizeof chunk, 0);
        if (n <= 0) return -1;
        buf.append(chunk, static_cast<size_t>(n));
      }
    }
  }
  Operation* find_op(int msgid) {
    MutexGuard g(conn->ops_lock);
    for (Operation* op = conn->ops; op != nullptr; op = op->next) {
      if (op->msgid == msgid) return op;
    }
    return nullptr;
  }
  Connection* conn = nullptr;
  int peer = -1;
  std::string unread_;  // received from the server, not yet taken as messages
};

std::string delete_request(int msgid, const std::string& dn) {
  return message(msgid, tlv(0x4a, dn));
}
std::string abandon_request(int msgid, int target) {
  return message(msgid, tlv(0x50, integer(target).substr(2)));
}

// A client that stops reading: the search waits (on the owner, in its own poll) and
// the requests sent meanwhile wait their turn; once the client reads, everything comes
// whole and in order.
TEST_F(OwnerTest, ClientThatStopsReadingGetsEverythingInOrderOnceItReads) {
  send_peer(search_request(1, "o=b", 2));
  ASSERT_TRUE(eventually([&] { return conn->owner_write_wait.load(); }));
  EXPECT_LT(entries_sent.load(), kEntries);
  send_peer(bind_request(2, "cn=x,o=b", "pw"));
  std::vector<std::pair<int, int>> seen;
  EXPECT_EQ(read_until(1, 0x65, &seen), kEntries);
  EXPECT_EQ(read_until(2, 0x61, &seen), 0);
  EXPECT_EQ(seen.back(), std::make_pair(2, 0x61));
}

// An abandon sent while the client's output is full is read by the owner during the
// search's wait and stops it: no result for it, and the next request is answered.
TEST_F(OwnerTest, AbandonWhileTheOutputIsFullStopsTheSearch) {
  send_peer(search_request(1, "o=b", 2));
  ASSERT_TRUE(eventually([&] { return conn->owner_write_wait.load(); }));
  send_peer(abandon_request(2, 1));
  ASSERT_TRUE(eventually([&] {
    Operation* op = find_op(1);
    if (op == nullptr) return false;
    MutexGuard g(op->abandon_lock);
    return op->abandoned != 0;
  }));
  send_peer(bind_request(3, "cn=x,o=b", "pw"));
  std::vector<std::pair<int, int>> seen;
  int entries = read_until(3, 0x61, &seen);
  EXPECT_GE(entries, 0);
  EXPECT_LT(entries, kEntries);
  for (const auto& [id, tag] : seen) EXPECT_FALSE(id == 1 && tag == 0x65) << "a result for 1";
}

// A close while an operation of the client runs on the pool: the slot stays the old
// client's (never given to a new one) until that operation has ended.
TEST_F(OwnerTest, CloseWhileAnOperationRunsOnThePoolKeepsTheSlotUntilItEnds) {
  send_peer(delete_request(1, "cn=x,o=b"));
  ASSERT_TRUE(eventually([&] { return delete_running.load(); }));
  EXPECT_TRUE(conn->pool_running.load());
  connection_close(conn, 21, -1);
  usleep(50 * 1000);
  EXPECT_TRUE(conn->owned.load());  // the owner waits for the delete
  {
    MutexGuard g(connections_lock);
    EXPECT_EQ(connection_slot_choose(), 1);  // slot 0 is not offered
  }
  delete_release = true;
  ASSERT_TRUE(eventually([&] { return !conn->owned.load(); }));
  MutexGuard g(connections_lock);
  EXPECT_EQ(connection_slot_choose(), 0);
  MutexGuard o(conn->ops_lock);
  EXPECT_EQ(conn->ops, nullptr);  // nothing of the old client is left in the slot
}

}  // namespace
}  // namespace quarvel
