// Tests of the bind and search handlers and the pseudo-entries: the identity a bind
// leaves, the version-3.0 detection, the answers that need no database, and the
// contents of cn=monitor and cn=config.
#include "frontend/handlers.h"

#include <gtest/gtest.h>

#include "ber/ber.h"
#include "backend/backend.h"
#include "model/settings.h"
#include "frontend/frontend_test_util.h"
#include "frontend/monitor.h"
#include "frontend/operations.h"
#include "frontend/result.h"
#include "model/attr.h"
#include "model/entry.h"
#include "platform/tls.h"
#include "platform/tls_test_support.h"

namespace quarvel {
namespace {

using fetest::bind_request;
using fetest::hex;
using fetest::search_request;

int fake_bind_calls = 0;

// Binds "cn=ok,o=b" with password "pw"; refuses everything else with 49.
// A SASL EXTERNAL bind (method 0xa3) of "cn=ok,o=b" succeeds without a password.
int fake_bind(Backend*, Responder& reply, const std::string& dn, int method,
              const OctetString& pw) {
  ++fake_bind_calls;
  // The match is exact, so a name sent as "cn=ok, o=b" gets here only because do_bind has
  // normalized it to "cn=ok,o=b". Returning 0 sends nothing: the handler then records the identity
  // and answers success. A refusal must send its own result before returning nonzero, because the
  // handler adds none.
  if (dn == "cn=ok,o=b" && (pw == "pw" || method == 0xa3)) return 0;
  reply.send_result(49, nullptr, nullptr);
  return 1;
}

// Runs the handlers against a one-database table. A test calls run with an encoded request, takes
// the answer from read_peer and compares it as hex with result, so a difference in a code, text or
// message id shows up.
class HandlerTest : public fetest::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    // The table and the referral are process-wide, so both are set afresh for every test and
    // emptied again in TearDown.
    backend_table.clear();
    Backend& be = backend_table.emplace_back();
    be.type = "ldbm";
    // Names under neither suffix, such as "cn=x,o=elsewhere", get no database, which is what leads
    // to the referral answers. The search operation is not set, so a search of o=b ends in
    // "Function not implemented".
    be.suffixes = {"o=b", "o=c"};
    be.bind = fake_bind;
    default_referral = "Referral:\nldap://elsewhere/";
  }
  void TearDown() override {
    backend_table.clear();
    default_referral.reset();
    ClientFixture::TearDown();
  }
  // Runs a handler on one whole message as the request reader hands it over.
  void run(const std::string& msg, void (*handler)(Connection*, Operation*)) {
    Operation op;
    op.request = ber_alloc();
    // Skips the tag and length of the outer element. A length byte below 0x80 is the whole length,
    // so the header is 2 bytes; otherwise its low seven bits count the length bytes that follow,
    // so 0x82 gives 2 + 2 = 4.
    size_t header = static_cast<unsigned char>(msg[1]) < 0x80 ? 2 : 2 + (msg[1] & 0x7f);
    ber_init_read(op.request.get(), msg.substr(header));
    // Reading the message id moves the buffer on to the operation element, whose tag is then
    // peeked without being consumed.
    ber_get_int(op.request.get(), &op.msgid);
    op.tag = ber_peek_tag(op.request.get(), nullptr);
    // Once a connection is marked 30, the outer header of a constructed operation (bit 0x20) is
    // consumed here, so the handler starts at the nested SEQUENCE. On the first wrapped bind the
    // mark is not set yet, and do_bind must see both headers to detect the client.
    if (conn->protocol == 30 && (op.tag & 0x20)) ber_get_header(op.request.get(), nullptr);
    op.connid = conn->connid;
    handler(conn, &op);
  }
  // Encodes the expected answer in the form the connection uses now. Call it after run, since a
  // bind can change conn->protocol. The tag is 0x61 for a bind answer and 0x65 for a search
  // result.
  std::string result(int msgid, uint32_t tag, int err, const char* text = "") {
    auto ber = encode_result(conn->protocol, msgid, tag, err, "", text);
    return hex(ber_encoded(*ber));
  }
  void set_bound(std::optional<std::string> dn) {
    MutexGuard g(conn->dn_lock);
    conn->bound_dn = std::move(dn);
  }
  // Returns a copy, so the lock is released before the test compares the value.
  std::optional<std::string> bound() {
    MutexGuard g(conn->dn_lock);
    return conn->bound_dn;
  }
};

const char kUnauthenticated[] = "unauthenticated bind (DN with no password) disallowed";

// A DN with no password is refused with 53 before a database is looked up, so it makes no
// difference whether one serves the name. With a password, a name outside both suffixes gets the
// referral with code 9.
TEST_F(HandlerTest, EveryBindSetsTheIdentity) {
  struct Case {
    const char* dn;
    const char* pw;
    int err;
    const char* text;
    std::optional<std::string> identity;
  } cases[] = {
      {"cn=ok, o=b", "pw", 0, "", "cn=ok,o=b"},
      {"", "", 0, "", std::nullopt},  // anonymous
      {"cn=x,o=elsewhere", "secret", 9, "Referral:\nldap://elsewhere/", std::nullopt},
      {"cn=x,o=elsewhere", "", 53, kUnauthenticated, std::nullopt},  // outside every database
      {"cn=ok,o=b", "", 53, kUnauthenticated, std::nullopt},
      {"cn=bad,o=b", "pw", 49, "", std::nullopt},  // refused by the database
  };
  int msgid = 1;
  for (const Case& c : cases) {
    // Each case starts from an earlier identity, so an expected nullopt proves that the bind
    // dropped it rather than that none was ever set.
    set_bound("cn=earlier,o=b");
    run(bind_request(msgid, c.dn, c.pw), do_bind);
    EXPECT_EQ(hex(read_peer()), result(msgid, 0x61, c.err, c.text)) << c.dn;
    EXPECT_EQ(bound(), c.identity) << c.dn;
    ++msgid;
  }
}

// With the flag on, the request passes the password check and finds no database. Since it carries
// no credentials, do_bind answers success without setting an identity.
TEST_F(HandlerTest, AllowUnauthBindLetsADnWithoutPasswordBindAnonymously) {
  allow_unauth_bind = true;
  set_bound("cn=earlier,o=b");
  run(bind_request(1, "cn=x,o=elsewhere", ""), do_bind);
  allow_unauth_bind = false;
  EXPECT_EQ(hex(read_peer()), result(1, 0x61, 0));
  EXPECT_EQ(bound(), std::nullopt);
}

// Version 3 is refused because ldapv3_enabled is off here. The second request holds only the
// version integer, so decoding fails at the missing name.
TEST_F(HandlerTest, BindRefusals) {
  run(bind_request(1, "cn=ok,o=b", "pw", 3), do_bind);
  EXPECT_EQ(hex(read_peer()), result(1, 0x61, 2, "version not supported"));
  run(fetest::message(2, fetest::tlv(0x60, fetest::integer(2))), do_bind);
  EXPECT_EQ(hex(read_peer()), result(2, 0x61, 2, "decoding error"));
  EXPECT_EQ(bound(), std::nullopt);
}

// requiretls on: a bind with a password needs TLS (13 for version 3, 53 for 2);
// anonymous binds and binds over TLS go on.
TEST_F(HandlerTest, RequireTlsRefusesPasswordsInClearText) {
  require_tls = true;
  ldapv3_enabled = 1;
  const std::string text =
      "a bind with a password requires an encrypted connection (use "
      "StartTLS or LDAPS)";
  struct Case {
    int version;
    const char* pw;
    bool tls;
    int err;
    std::string text;
  } cases[] = {
      {3, "pw", false, 13, text},
      {2, "pw", false, 53, text},
      {3, "", false, 0, ""},  // anonymous (empty DN below)
      {3, "pw", true, 0, ""},
  };
  int msgid = 1;
  for (const Case& c : cases) {
    conn->tls_active = c.tls;
    // The row without a password also sends an empty DN. With "cn=ok,o=b" it would get 53 from the
    // unauthenticated bind check instead of the anonymous success wanted here.
    run(bind_request(msgid, *c.pw ? "cn=ok,o=b" : "", c.pw, c.version), do_bind);
    EXPECT_EQ(hex(read_peer()), result(msgid, 0x61, c.err, c.text.c_str()))
        << c.version << " " << c.tls;
    ++msgid;
  }
  conn->tls_active = false;
  require_tls = false;
  ldapv3_enabled = 0;
}

// SASL EXTERNAL binds as the verified certificate subject; what it cannot do is
// answered with the code that says why.
TEST_F(HandlerTest, SaslExternalUsesTheCertificateSubject) {
  testing::TlsTestFiles files;
  TlsOptions o;
  o.certificate_file = files.path("server.pem");
  o.key_file = files.path("server.key");
  o.ca_file = files.path("ca.pem");
  // EXTERNAL is offered only when the server context asks clients for certificates, which this
  // setting turns on.
  o.verify = TlsVerifyClient::kAllow;
  TlsError error;
  auto ctx = TlsContext::create(o, &error);
  ASSERT_NE(ctx, nullptr) << error.reason;
  // Set after the assertion, which leaves the test at once on failure and would otherwise keep the
  // flag on for later tests.
  ldapv3_enabled = 1;
  // A null creds leaves the credentials element out altogether, so no authorization identity is
  // decoded and the certificate's subject alone decides.
  auto sasl = [](int msgid, const std::string& mech, const std::string* creds) {
    std::string inner = fetest::octets(mech) + (creds ? fetest::octets(*creds) : "");
    return fetest::message(msgid, fetest::tlv(0x60, fetest::integer(3) + fetest::octets("") +
                                                        fetest::tlv(0xa3, inner)));
  };
  // The space is deliberate: the part after "dn:" must be normalized before it is compared with
  // the peer's name.
  const std::string same = "dn:cn=ok, o=b";
  const std::string other = "dn:cn=other,o=b";
  // The rows follow the order of checks in sasl_bind: mechanism and offer (7), certificate subject
  // (48), authorization identity (50), then the database (49). The row with the other identity
  // comes after a successful one, so its nullopt also shows that the old identity is dropped.
  struct Case {
    const TlsContext* ctx;
    const char* peer;
    const char* mech;
    const std::string* creds;
    int err;
    const char* text;
    std::optional<std::string> identity;
  } cases[] = {
      {ctx.get(), "cn=ok,o=b", "EXTERNAL", nullptr, 0, "", "cn=ok,o=b"},
      {ctx.get(), "cn=ok,o=b", "EXTERNAL", &same, 0, "", "cn=ok,o=b"},
      {ctx.get(), "cn=ok,o=b", "EXTERNAL", &other, 50,
       "authorization identity other than the certificate's subject", std::nullopt},
      {ctx.get(), "", "EXTERNAL", nullptr, 48, "SASL EXTERNAL needs a verified client certificate",
       std::nullopt},
      {ctx.get(), "cn=x,o=nowhere", "EXTERNAL", nullptr, 49,
       "no entry has the certificate's subject name", std::nullopt},
      {ctx.get(), "cn=ok,o=b", "PLAIN", nullptr, 7, "SASL mechanism not supported", std::nullopt},
      {nullptr, "cn=ok,o=b", "EXTERNAL", nullptr, 7, "SASL mechanism not supported", std::nullopt},
  };
  int msgid = 1;
  for (const Case& c : cases) {
    tls_server_context = c.ctx;
    {
      MutexGuard g(conn->dn_lock);
      // Stands in for a handshake; sasl_bind reads this name under the same lock.
      conn->tls_peer_dn = c.peer;
    }
    run(sasl(msgid, c.mech, c.creds), do_bind);
    EXPECT_EQ(hex(read_peer()), result(msgid, 0x61, c.err, c.text)) << c.mech << " " << c.peer;
    EXPECT_EQ(bound(), c.identity) << c.peer;
    ++msgid;
  }
  // The context belongs to this test, so the global pointer must be cleared before ctx is
  // destroyed.
  tls_server_context = nullptr;
  ldapv3_enabled = 0;
}

TEST_F(HandlerTest, WrappedBindMarksAVersion30Client) {
  run(bind_request(1, "cn=ok,o=b", "pw", 2, true), do_bind);
  EXPECT_EQ(conn->protocol, 30);
  EXPECT_EQ(hex(read_peer()), result(1, 0x61, 0));  // encoded in the wrapped form
  EXPECT_EQ(bound(), "cn=ok,o=b");
  // A later bind of that client, wrapped too, is read from the nested SEQUENCE.
  run(bind_request(2, "", "", 2, true), do_bind);
  EXPECT_EQ(hex(read_peer()), result(2, 0x61, 0));
  // The mark lasts for the connection: do_bind sets protocol to 30 but does not set it back.
  EXPECT_EQ(conn->protocol, 30);
}

// The bad scope is refused before the filter is read, and the referral is sent before any search
// operation is looked for.
TEST_F(HandlerTest, SearchAnswersWithoutADatabase) {
  run(search_request(1, "o=b", 3), do_search);
  EXPECT_EQ(hex(read_peer()), result(1, 0x65, 2, "Unknown search scope"));
  run(search_request(2, "o=elsewhere", 2), do_search);
  EXPECT_EQ(hex(read_peer()), result(2, 0x65, 9, "Referral:\nldap://elsewhere/"));
  // A one-level search of cn=monitor is an ordinary base: no database serves it.
  run(search_request(3, "cn=monitor", 1), do_search);
  EXPECT_EQ(hex(read_peer()), result(3, 0x65, 9, "Referral:\nldap://elsewhere/"));
  // o=b has no search operation here.
  run(search_request(4, "o=b", 2), do_search);
  EXPECT_EQ(hex(read_peer()), result(4, 0x65, 53, "Function not implemented"));
}

TEST_F(HandlerTest, MonitorAtBaseScopeInAnyCase) {
  run(search_request(5, "CN=Monitor", 0), do_search);
  std::string got = read_peer();
  // Stops the test on a short answer, where the subtraction below would wrap around.
  ASSERT_GT(got.size(), 14u);
  EXPECT_NE(got.find("Kovara quarvel 3.4"), std::string::npos);
  // The entry comes first and the result last. With an empty name and text the result takes 14
  // bytes: 2 for the outer header, 3 for the message id, 2 for the operation header, 3 for the
  // code and 2 for each empty string.
  EXPECT_EQ(hex(got.substr(got.size() - 14)), result(5, 0x65, 0));
}

TEST_F(HandlerTest, MonitorEntryShowsConnectionsAndCounters) {
  set_bound("cn=ok,o=b");
  // One waiting writer shows up twice: as the "w" that ends the connection value and as the
  // writewaiters count.
  conn->write_waiter = 1;
  std::unique_ptr<Entry> e = monitor_entry_build();
  const char* order[] = {"version",          "threads",      "connection",   "currentconnections",
                         "totalconnections", "dtablesize",   "writewaiters", "readwaiters",
                         "opsinitiated",     "opscompleted", "entriessent",  "bytessent",
                         "currenttime",      "starttime",    "nbackends",    "tlsconnections",
                         "tlshandshakefailures", "connectionclient"};
  Attribute* a = e->attrs.get();
  // Walks the linked list itself rather than looking names up, so the order of the attributes is
  // checked too.
  for (const char* type : order) {
    ASSERT_NE(a, nullptr) << type;
    EXPECT_EQ(a->type, type);
    a = a->next.get();
  }
  const Attribute* c = attr_lookup(e->attrs.get(), "connection");
  ASSERT_EQ(c->values.size(), 1u);
  EXPECT_EQ(c->values[0].substr(0, 4), "0 : ");
  EXPECT_TRUE(c->values[0].ends_with(" : 0 : 0 : cn=ok,o=b : w")) << c->values[0];
  EXPECT_EQ(attr_lookup(e->attrs.get(), "currentconnections")->values[0], "1");
  EXPECT_EQ(attr_lookup(e->attrs.get(), "writewaiters")->values[0], "1");
  EXPECT_EQ(attr_lookup(e->attrs.get(), "dtablesize")->values[0], "18");
  EXPECT_EQ(attr_lookup(e->attrs.get(), "nbackends")->values[0], "1");
  conn->write_waiter = 0;

  set_bound(std::nullopt);
  // Replacing the entry frees the first one, so a and c must not be used from here on.
  e = monitor_entry_build();
  const std::string& v = attr_lookup(e->attrs.get(), "connection")->values[0];
  EXPECT_TRUE(v.ends_with(" : NULLDN : ")) << v;
}

TEST_F(HandlerTest, ConfigEntryListsDatabasesAndTheReferral) {
  // A database without suffixes is listed by its type alone. Values follow the table order, with
  // the referral last.
  Backend& other = backend_table.emplace_back();
  other.type = "ldbm";
  std::unique_ptr<Entry> e = config_entry_build();
  const Attribute* db = attr_lookup(e->attrs.get(), "database");
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->values, (ValueArray{"ldbm : o=b : o=c", "ldbm", "Referral:\nldap://elsewhere/"}));
}

}  // namespace
}  // namespace quarvel
