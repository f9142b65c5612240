// StartTLS answers: refusals with the code that says why, and on success the answer
// in clear followed by the TLS transport in place.
#include "frontend/starttls.h"

#include <gtest/gtest.h>

#include "frontend/connection.h"
#include "frontend/frontend_test_util.h"
#include "frontend/operation.h"
#include "frontend/operations.h"
#include "frontend/result.h"
#include "platform/tls.h"
#include "platform/tls_test_support.h"

namespace quarvel {
namespace {

using fetest::hex;

// Drives do_starttls directly on a fixture connection and compares the bytes the peer reads with
// an expected extended response. SetUp makes a server context but leaves tls_server_context to the
// tests, which also set tls_active and put operations in conn->ops to choose the branch taken. No
// client handshake is sent, so after a success the TLS transport is in place but still waiting.
// TearDown resets the shared state before the base fixture is torn down.
class StartTlsTest : public fetest::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    TlsOptions o;
    o.certificate_file = files_.path("server.pem");
    o.key_file = files_.path("server.key");
    TlsError error;
    ctx_ = TlsContext::create(o, &error);
    ASSERT_NE(ctx_, nullptr) << error.reason;
  }
  void TearDown() override {
    // The global borrows ctx_, which dies with the fixture, so it must not keep the pointer past
    // this test.
    tls_server_context = nullptr;
    conn->tls_active = false;
    {
      MutexGuard g(conn->ops_lock);
      while (conn->ops != nullptr) op_delete(&conn->ops, conn->ops);
    }
    ClientFixture::TearDown();
  }
  Operation* add_op(int msgid) {
    MutexGuard g(conn->ops_lock);
    // The connection's own connid matters here: other_operations counts just the operations whose
    // connid equals the request's.
    return op_create(&conn->ops, ber_alloc(), msgid, 0x77, nullptr, msgid, conn->connid);
  }
  std::string response(int msgid, int err, const char* text) {
    auto ber = encode_result(0, msgid, 0x78, err, "", text, nullptr, "1.3.6.1.4.1.1466.20037");
    return hex(ber_encoded(*ber));
  }
  testing::TlsTestFiles files_;
  std::unique_ptr<TlsContext> ctx_;
};

TEST_F(StartTlsTest, RefusalsSayWhy) {
  // Each row passes the checks before its own and trips the next, in the order do_starttls makes
  // them. Code 2 is protocolError, 1 is operationsError.
  struct Case {
    bool configured;
    bool value;
    bool active;
    bool other_outstanding;
    int err;
    const char* text;
  } cases[] = {
      {false, false, false, false, 2, "TLS is not configured on this server"},
      {true, true, false, false, 2, "StartTLS takes no request value"},
      {true, false, true, false, 1, "TLS is already active"},
      {true, false, false, true, 1, "other operations are outstanding"},
  };
  int msgid = 1;
  for (const Case& c : cases) {
    tls_server_context = c.configured ? ctx_.get() : nullptr;
    conn->tls_active = c.active;
    Operation* op = add_op(msgid);
    // In the last row msgid is 4, so the second operation gets 104 and counts as outstanding.
    Operation* other = c.other_outstanding ? add_op(100 + msgid) : nullptr;
    do_starttls(conn, op, c.value);
    EXPECT_EQ(hex(read_peer()), response(msgid, c.err, c.text)) << c.text;
    EXPECT_STREQ(conn->transport->name(), "plain");
    // Locked after do_starttls has returned, since other_operations takes ops_lock itself. The
    // deletes keep this row's operations out of the next row's count.
    MutexGuard g(conn->ops_lock);
    op_delete(&conn->ops, op);
    if (other != nullptr) op_delete(&conn->ops, other);
    ++msgid;
  }
}

// An operation whose answer went out (its thread still winding down) is not
// outstanding: a client may send StartTLS right after its bind's answer.
TEST_F(StartTlsTest, AnsweredOperationsAreNotOutstanding) {
  tls_server_context = ctx_.get();
  Operation* bind = add_op(1);
  bind->answered = true;
  Operation* op = add_op(2);
  do_starttls(conn, op, false);
  EXPECT_EQ(hex(read_peer()), response(2, 0, ""));
  EXPECT_STREQ(conn->transport->name(), "tls");
}

TEST_F(StartTlsTest, SuccessAnswersThenSwapsTheTransport) {
  tls_server_context = ctx_.get();
  Operation* op = add_op(5);
  do_starttls(conn, op, false);
  EXPECT_EQ(hex(read_peer()), response(5, 0, ""));
  EXPECT_STREQ(conn->transport->name(), "tls");
  // Nothing has come from the client, so the handshake is still open; tls_active waits for
  // TlsTransport to complete it.
  EXPECT_TRUE(conn->transport->in_handshake());
  EXPECT_GE(conn->request_start_ms.load(), 0);  // the handshake is on the clock
  EXPECT_FALSE(conn->tls_active);
}

}  // namespace
}  // namespace quarvel
