// Tests of the request reader, the operations list, abandon, unbind and the slot
// choice of the connection table, over a socketpair-backed client in slot 0.
#include "frontend/request.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "frontend/frontend_test_util.h"
#include "frontend/handlers.h"
#include "frontend/operations.h"
#include "frontend/responder.h"
#include "model/test_log_capture.h"
#include "platform/process_locks.h"

namespace quarvel {
namespace {

using fetest::bind_request;
using fetest::hex;
using fetest::integer;
using fetest::message;
using fetest::tlv;

// Drives the reader by writing raw bytes to the peer end of the client's socket and calling
// connection_read_request directly, one reading step per call. Handlers run on worker threads, so
// tests that look at what a thread leaves behind first wait for active_threads to fall to 0. The
// list and abandon tests build their operations by hand and start no thread, so they also delete
// them.
class RequestTest : public fetest::ClientFixture {
 protected:
  void send_peer(const std::string& bytes) {
    ASSERT_EQ(send(peer, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }
  // A thread leaves active_threads as its last step, after deleting its operation and raising the
  // completed counts, so true means those changes can be checked.
  bool idle() {
    MutexGuard g(active_threads_lock);
    return active_threads == 0;
  }
};

// The fifth byte is the message id; the answers to ids 2 and 5 expected further down differ from
// this one only there.
const char kAnonymousBindResult[] = "30 0C 02 01 01 61 07 0A 01 00 04 00 04 00";

TEST_F(RequestTest, MessageArrivingOneByteAtATimeIsDispatchedOnce) {
  std::string request = bind_request(1, "", "");
  for (size_t i = 0; i < request.size(); ++i) {
    send_peer(request.substr(i, 1));
    fetest::read_and_start(conn);
    EXPECT_EQ(static_cast<bool>(conn->pending), i + 1 < request.size()) << i;
  }
  EXPECT_EQ(hex(read_peer()), kAnonymousBindResult);
  EXPECT_TRUE(fetest::eventually([&] { return idle(); }));
  EXPECT_EQ(conn->ops, nullptr);
  EXPECT_EQ(conn->sb.socket != -1, true);
}

// While no new operation may start, an abandon still runs and any other request is
// held, unanswered, until it is started.
TEST_F(RequestTest, RequestsThatMayNotStartAreHeldExceptAbandons) {
  send_peer(message(1, tlv(0x50, integer(9))));
  fetest::read_and_start(conn, false);
  EXPECT_EQ(conn->held_request, nullptr);
  EXPECT_EQ(conn->ops_initiated, 1);
  send_peer(bind_request(2, "", ""));
  fetest::read_and_start(conn, false);
  ASSERT_NE(conn->held_request, nullptr);
  EXPECT_EQ(conn->held_msgid, 2);
  EXPECT_EQ(conn->held_tag, 0x60u);
  EXPECT_EQ(conn->ops_initiated, 1);
  EXPECT_EQ(read_peer(200), "");
  EXPECT_TRUE(fetest::start_held(conn));
  EXPECT_EQ(conn->held_request, nullptr);
  EXPECT_EQ(hex(read_peer()), "30 0C 02 01 02 61 07 0A 01 00 04 00 04 00");
  EXPECT_FALSE(fetest::start_held(conn));
  EXPECT_TRUE(fetest::eventually([&] { return idle(); }));
  EXPECT_EQ(conn->ops_initiated, 2);
}

TEST_F(RequestTest, OperationIdsCountTheRequestsRead) {
  std::string log = capture_log(LOG_STATS, [&] {
    for (int id = 1; id <= 3; ++id) {
      send_peer(bind_request(id, "", ""));
      fetest::read_and_start(conn);
    }
    read_peer_exactly(3 * 14);
    EXPECT_TRUE(fetest::eventually([&] { return idle(); }));
  });
  for (int opid = 0; opid < 3; ++opid) {
    std::string line = "conn=7 op=" + std::to_string(opid) + " BIND";
    EXPECT_NE(log.find(line), std::string::npos) << log;
  }
  EXPECT_EQ(conn->ops_initiated, 3);
  EXPECT_EQ(conn->ops_completed, 3);
}

TEST_F(RequestTest, BadInputClosesTheConnection) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* logged;
  } cases[] = {
      {"message id not an integer", tlv(0x30, tlv(0x04, "x") + tlv(0x42, "")),
       "ber_get_int returns 0x4\n"},
      {"no request element", tlv(0x30, integer(1)), "ber_peek_tag returns 0xffffffff\n"},
      {"malformed length", std::string("\x30\x85\x01\x02\x03\x04\x05", 7), "closed errno"},
      {"oversized length", std::string("\x30\x84\x7f\xff\xff\xff", 6), "closed errno"},
      {"zero length", std::string("\x30\x00", 2), "closed errno"},
  };
  for (const Case& c : cases) {
    SetUp();
    std::string log = capture_log(LOG_ANY, [&] {
      send_peer(c.bytes);
      fetest::read_and_start(conn);
    });
    EXPECT_EQ(conn->sb.socket, -1) << c.name;
    EXPECT_NE(log.find(c.logged), std::string::npos) << c.name << ": " << log;
    EXPECT_NE(log.find("conn=7 op=-1 fd="), std::string::npos) << c.name;
    EXPECT_FALSE(conn->pending) << c.name;
    close(peer);
  }
  peer = socket(AF_UNIX, SOCK_STREAM, 0);
}

TEST_F(RequestTest, WholeElementThatIsNoSequenceIsDroppedAndTheNextOneRead) {
  for (const std::string& other :
       {tlv(0x04, "abc"), tlv(0x31, tlv(0x02, "\x01")), tlv(0x60, "x")}) {
    send_peer(other + bind_request(5, "", ""));
    fetest::read_and_start(conn);
    EXPECT_FALSE(conn->pending) << hex(other);
    EXPECT_NE(conn->sb.socket, -1) << hex(other);
    fetest::read_and_start(conn);
    EXPECT_EQ(hex(read_peer()), "30 0C 02 01 05 61 07 0A 01 00 04 00 04 00") << hex(other);
    EXPECT_TRUE(fetest::eventually([&] { return idle(); }));
  }
}

TEST_F(RequestTest, PeerClosingInsideAMessageClosesWithOpMinusOne) {
  std::string request = bind_request(1, "", "");
  send_peer(request.substr(0, 5));
  fetest::read_and_start(conn);
  EXPECT_NE(conn->sb.socket, -1);
  shutdown(peer, SHUT_WR);
  std::string log = capture_log(LOG_STATS, [&] { fetest::read_and_start(conn); });
  EXPECT_EQ(conn->sb.socket, -1);
  EXPECT_NE(log.find("conn=7 op=-1 fd="), std::string::npos) << log;
}

// A close by another thread (the acceptor's reclaim, the shutdown) while the owner
// reads: the owner's receive and what it logs of it use the socket it read from, not
// the slot's field the close resets (the closer is ordered after the receive only by
// a relaxed flag, so a ThreadSanitizer build sees any unguarded look at the field),
// and the descriptor stays open until the owner closes it.
TEST_F(RequestTest, CloseByAnotherThreadWhileTheOwnerReadsLeavesItsDescriptorOpen) {
  const int fd = conn->sb.socket;
  {
    MutexGuard g(connections_lock);
    MutexGuard s(conn->socket_lock);
    conn->owner_fd = fd;
    conn->owned = true;
  }
  std::atomic<bool> received{false};
  std::string log = capture_log(LOG_TRACE, [&] {
    std::thread closer([&] {
      while (!received.load(std::memory_order_relaxed)) std::this_thread::yield();
      connection_close(conn, 7, -1);
    });
    ReadRequest request;
    EXPECT_EQ(connection_read_next(conn, true, &request), ReadOutcome::kWouldBlock);
    received.store(true, std::memory_order_relaxed);
    closer.join();
    EXPECT_EQ(connection_read_next(conn, true, &request), ReadOutcome::kClosed);
  });
  EXPECT_NE(log.find("on fd " + std::to_string(fd) + " "), std::string::npos) << log;
  EXPECT_EQ(conn->sb.socket, -1);
  EXPECT_NE(fcntl(fd, F_GETFD), -1);  // shut down, not closed: the owner closes it
  {
    MutexGuard g(connections_lock);
    MutexGuard s(conn->socket_lock);
    conn->owned = false;
    conn->owner_fd = -1;
  }
  close(fd);
}

TEST_F(RequestTest, UnknownRequestIsLoggedAndTheConnectionStays) {
  std::string log = capture_log(LOG_ANY, [&] {
    send_peer(message(4, tlv(0x77, "")));
    fetest::read_and_start(conn);
    EXPECT_TRUE(fetest::eventually([&] { return idle(); }));
  });
  EXPECT_NE(log.find("unknown request 0x77\n"), std::string::npos) << log;
  EXPECT_NE(conn->sb.socket, -1);
  EXPECT_EQ(conn->ops, nullptr);
}

TEST_F(RequestTest, UnbindClosesInBothForms) {
  for (int tag : {0x42, 0x62}) {
    SetUp();
    std::string log = capture_log(LOG_STATS, [&] {
      send_peer(message(9, tlv(tag, "")));
      fetest::read_and_start(conn);
      EXPECT_TRUE(fetest::eventually([&] { return idle(); }));
    });
    EXPECT_EQ(conn->sb.socket, -1) << tag;
    EXPECT_NE(log.find("conn=7 op=0 UNBIND\n"), std::string::npos) << log;
    EXPECT_NE(log.find("conn=7 op=0 fd="), std::string::npos) << log;
    close(peer);
  }
  peer = socket(AF_UNIX, SOCK_STREAM, 0);
}

// The operations list on its own.
TEST(OperationsListTest, KeepsOrderAndDeletesByIdentity) {
  Operation* list = nullptr;
  Operation* a = op_create(&list, nullptr, 1, 0x63, nullptr, 0, 5);
  Operation* b = op_create(&list, nullptr, 2, 0x63, "cn=x", 1, 5);
  // Shares message id 1 with the first operation, which the list allows because deletion compares
  // pointers, not ids.
  Operation* c = op_create(&list, nullptr, 1, 0x63, nullptr, 2, 5);
  EXPECT_EQ(list, a);
  EXPECT_EQ(a->next, b);
  EXPECT_EQ(b->next, c);
  EXPECT_EQ(a->dn, "");
  EXPECT_EQ(b->dn, "cn=x");
  op_delete(&list, b);
  EXPECT_EQ(a->next, c);

  // Lives on the stack and is in no list, so op_delete must return without freeing it.
  Operation stranger;
  stranger.msgid = 42;
  std::string log = capture_log(LOG_ANY, [&] { op_delete(&list, &stranger); });
  EXPECT_EQ(log, "op_delete: can't find op 42\n");
  op_delete(&list, a);
  op_delete(&list, c);
  EXPECT_EQ(list, nullptr);
}

TEST_F(RequestTest, AbandonMarksTheFirstOperationWithThatId) {
  Operation* first = op_create(&conn->ops, nullptr, 5, 0x63, nullptr, 0, 7);
  Operation* second = op_create(&conn->ops, nullptr, 5, 0x63, nullptr, 1, 7);
  for (int tag : {0x50, 0x70}) {
    // Cleared so that the second form has to set the mark itself.
    first->abandoned = 0;
    Operation abandon;
    abandon.request = ber_alloc();
    // The primitive form carries the id directly: the integer 02 01 05 becomes 50 01 05. The
    // constructed form wraps the whole integer, 70 03 02 01 05, so its outer header is skipped
    // before decoding.
    std::string body = tag == 0x50 ? integer(5).replace(0, 1, "\x50") : tlv(0x70, integer(5));
    ber_init_read(abandon.request.get(), body);
    if (tag == 0x70) ber_get_header(abandon.request.get(), nullptr);  // as the reader does
    do_abandon(conn, &abandon);
    EXPECT_EQ(first->abandoned, 1) << tag;
    // Both operations have id 5, and the search stops at the first match.
    EXPECT_EQ(second->abandoned, 0) << tag;
  }
  Operation missing;
  missing.request = ber_alloc();
  ber_init_read(missing.request.get(), integer(99).replace(0, 1, "\x50"));
  std::string log = capture_log(LOG_TRACE, [&] { do_abandon(conn, &missing); });
  EXPECT_NE(log.find("do_abandon: op not found\n"), std::string::npos) << log;
  EXPECT_EQ(read_peer(50), "");  // abandon never answers
  op_delete(&conn->ops, first);
  op_delete(&conn->ops, second);
}

// A closed slot whose owner has not ended (an operation of its old client still runs)
// is never given to a new client: -2 (wait a moment) when only such slots are free.
TEST(ConnectionTableTest, FullTableRefusesAndSlotsOfEndingOwnersWait) {
  connection_table_init();
  MutexGuard g(connections_lock);
  for (Connection& c : connection_table) c.sb.socket = 100;
  EXPECT_EQ(connection_slot_choose(), -1);
  connection_table[3].sb.socket = -1;
  connection_table[3].owned = true;
  EXPECT_EQ(connection_slot_choose(), -2);
  connection_table[9].sb.socket = -1;
  EXPECT_EQ(connection_slot_choose(), 9);
  connection_table[9].sb.socket = 100;
  connection_table[3].owned = false;
  EXPECT_EQ(connection_slot_choose(), 3);
  for (Connection& c : connection_table) c.sb.socket = -1;
}

}  // namespace
}  // namespace quarvel

namespace quarvel {
namespace {

// An operation keeps what it read of its client: when the slot is given to a new
// client (new address, host name, bound DN) while the old client's operation still
// runs, that operation still sees its own client.
TEST_F(RequestTest, ARunningOperationKeepsItsClientWhenTheSlotIsReused) {
  conn->client_addr = "192.0.2.1";
  conn->client_host = "old.example";
  {
    MutexGuard g(conn->dn_lock);
    conn->bound_dn = "cn=old,o=test";
  }
  send_peer(bind_request(1, "", ""));
  ReadRequest request;
  ASSERT_EQ(connection_read_next(conn, true, &request), ReadOutcome::kRequest);
  Operation* op = operation_record(conn, &request);
  // The slot's next client.
  conn->client_addr = "198.51.100.7";
  conn->client_host = "new.example";
  {
    MutexGuard g(conn->dn_lock);
    conn->bound_dn = "cn=new,o=test";
  }
  conn->connid = 8;
  Requester who = requester_of(conn, op);
  EXPECT_EQ(who.client_addr, "192.0.2.1");
  EXPECT_EQ(who.client_host, "old.example");
  EXPECT_EQ(who.dn, "cn=old,o=test");
  EXPECT_EQ(who.connid, 7);
  {
    MutexGuard g(conn->ops_lock);
    op_delete(&conn->ops, op);
  }
  conn->connid = 7;
}

}  // namespace
}  // namespace quarvel
