/*
 * Exercises context building and server sessions against OpenSSL itself, with certificates
 * generated afresh for each test. The context tests start from options that work and spoil one
 * setting at a time, then check which setting the error names. The session tests put a plain
 * OpenSSL client and a server session on the two ends of a socket pair and step them in turn on
 * one thread, so neither end may block. The handshake has to finish before protocol, cipher, peer
 * subject or application bytes are checked.
 */
#include "platform/tls.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "platform/tls_test_support.h"

namespace quarvel {
namespace {

using testing::TlsTestFiles;

// The smallest set of options that builds a context: no CA file, the default ciphers, TLS 1.2 as
// the floor and no client certificate asked for. Tests change single fields of the returned copy,
// so a failure can be traced to that field.
TlsOptions good_options(const TlsTestFiles& files) {
  TlsOptions o;
  o.certificate_file = files.path("server.pem");
  o.key_file = files.path("server.key");
  return o;
}

TEST(TlsContextTest, GoodFilesMakeAContext) {
  TlsTestFiles files;
  TlsError error;
  auto ctx = TlsContext::create(good_options(files), &error);
  ASSERT_NE(ctx, nullptr) << error.reason;
  EXPECT_FALSE(ctx->asks_client_certificate());
}

TEST(TlsContextTest, EachBadSettingIsNamedWithItsReason) {
  TlsTestFiles files;
  {
    FILE* f = fopen(files.path("garbage.pem").c_str(), "w");
    fputs("not a certificate\n", f);
    fclose(f);
    // Only creates an empty file; the cp below fills it with the good key. With mode 0640 the
    // group read bit (0040) is then the one thing wrong with it.
    f = fopen(files.path("open.key").c_str(), "w");
    fclose(f);
  }
  // A group-readable copy of the good key.
  std::string cmd = "cp " + files.path("server.key") + " " + files.path("open.key") +
                    " && chmod 0640 " + files.path("open.key");
  ASSERT_EQ(system(cmd.c_str()), 0);

  struct Case {
    const char* name;
    // A plain function pointer, which the table's lambdas convert to because they capture nothing;
    // the files therefore come in as an argument.
    void (*change)(TlsOptions*, const TlsTestFiles&);
    TlsSetting setting;
    const char* reason_part;
  };
  const Case cases[] = {
      {"missing certificate",
       [](TlsOptions* o, const TlsTestFiles& f) { o->certificate_file = f.path("nope.pem"); },
       TlsSetting::kCertificate, "No such file or directory"},
      {"certificate not PEM",
       [](TlsOptions* o, const TlsTestFiles& f) { o->certificate_file = f.path("garbage.pem"); },
       TlsSetting::kCertificate, "cannot use certificate"},
      {"missing key",
       [](TlsOptions* o, const TlsTestFiles& f) { o->key_file = f.path("nope.key"); },
       TlsSetting::kKey, "No such file or directory"},
      {"key readable by group",
       [](TlsOptions* o, const TlsTestFiles& f) { o->key_file = f.path("open.key"); },
       TlsSetting::kKey, "readable by group or others"},
      {"key of another certificate",
       [](TlsOptions* o, const TlsTestFiles& f) { o->key_file = f.path("other.key"); },
       TlsSetting::kKey, "does not match certificate"},
      {"key file not a key",
       [](TlsOptions* o, const TlsTestFiles& f) {
         o->key_file = f.path("garbage.pem");
         // The key file must be closed to group and others, or the permission check would refuse
         // it first and the case would see that reason instead of the parse failure.
         chmod(f.path("garbage.pem").c_str(), 0600);
       },
       TlsSetting::kKey, "cannot use private key"},
      {"cipher list matches nothing",
       [](TlsOptions* o, const TlsTestFiles&) { o->ciphers = "NOTACIPHER"; }, TlsSetting::kCiphers,
       "no cipher match"},
      {"missing CA file",
       [](TlsOptions* o, const TlsTestFiles& f) { o->ca_file = f.path("nope-ca.pem"); },
       TlsSetting::kCaCertificate, "No such file or directory"},
      {"CA file not PEM",
       [](TlsOptions* o, const TlsTestFiles& f) { o->ca_file = f.path("garbage.pem"); },
       TlsSetting::kCaCertificate, "cannot use CA certificates"},
      {"verification without CAs",
       [](TlsOptions* o, const TlsTestFiles&) { o->verify = TlsVerifyClient::kDemand; },
       TlsSetting::kVerifyClient, "without tlscacertificate"},
  };
  for (const Case& c : cases) {
    // Fresh options for every case, so one case's change does not carry over into the next.
    TlsOptions o = good_options(files);
    c.change(&o, files);
    TlsError error;
    EXPECT_EQ(TlsContext::create(o, &error), nullptr) << c.name;
    EXPECT_EQ(error.setting, c.setting) << c.name;
    EXPECT_NE(error.reason.find(c.reason_part), std::string::npos)
        << c.name << ": " << error.reason;
  }
}

// A client end over a socket pair, driven by hand against a server TlsSession.
class TlsPair {
 public:
  // A null cert makes a client without a certificate, and key is then not used; a max_version of 0
  // leaves the client's highest protocol at OpenSSL's default.
  TlsPair(const TlsContext& server_ctx, const char* cert, const char* key, int max_version,
          const TlsTestFiles& files) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // One thread drives both ends: a blocking read on either would wait forever for bytes that the
    // same thread has yet to send from the other.
    for (int fd : fds) fcntl(fd, F_SETFL, O_NONBLOCK);
    server_fd_ = fds[0];
    client_fd_ = fds[1];
    server_ = TlsSession::create(server_ctx, server_fd_);
    client_ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(client_ctx_, files.path("ca.pem").c_str(), nullptr);
    // The client checks the server's chain against the test CA, so a handshake also shows that the
    // server presented the certificate it was configured with.
    SSL_CTX_set_verify(client_ctx_, SSL_VERIFY_PEER, nullptr);
    if (max_version != 0) SSL_CTX_set_max_proto_version(client_ctx_, max_version);
    if (max_version == TLS1_VERSION) SSL_CTX_set_security_level(client_ctx_, 0);
    if (cert != nullptr) {
      SSL_CTX_use_certificate_file(client_ctx_, files.path(cert).c_str(), SSL_FILETYPE_PEM);
      SSL_CTX_use_PrivateKey_file(client_ctx_, files.path(key).c_str(), SSL_FILETYPE_PEM);
    }
    client_ = SSL_new(client_ctx_);
    SSL_set_fd(client_, client_fd_);
    SSL_set_connect_state(client_);
  }
  ~TlsPair() {
    // The session does not own its descriptor, so it is freed while the socket is still open, and
    // the sockets are closed last.
    server_.reset();
    SSL_free(client_);
    SSL_CTX_free(client_ctx_);
    close(server_fd_);
    close(client_fd_);
  }

  // Steps both ends until the server's handshake ends; its last result.
  TlsIo handshake() {
    TlsIo io = TlsIo::kWantRead;
    // The client goes first because the server has nothing to answer until the client's opening
    // message arrives. The want-read and want-write results just lead to another round; the bound
    // of 100 turns a stalled handshake into a failed expectation instead of an endless loop.
    for (int i = 0; i < 100; ++i) {
      SSL_do_handshake(client_);
      io = server_->handshake();
      if (io == TlsIo::kOk || io == TlsIo::kFailed || io == TlsIo::kClosed) break;
    }
    // Let the client take the server's last flight.
    SSL_do_handshake(client_);
    return io;
  }

  TlsSession& server() { return *server_; }
  SSL* client() { return client_; }

 private:
  int server_fd_ = -1;
  int client_fd_ = -1;
  std::unique_ptr<TlsSession> server_;
  SSL_CTX* client_ctx_ = nullptr;
  SSL* client_ = nullptr;
};

TEST(TlsSessionTest, HandshakeThenBytesBothWays) {
  TlsTestFiles files;
  TlsError error;
  auto ctx = TlsContext::create(good_options(files), &error);
  ASSERT_NE(ctx, nullptr) << error.reason;
  TlsPair pair(*ctx, nullptr, nullptr, 0, files);
  ASSERT_EQ(pair.handshake(), TlsIo::kOk) << pair.server().reason();
  EXPECT_TRUE(pair.server().established());
  EXPECT_EQ(pair.server().protocol(), "TLSv1.3");
  EXPECT_FALSE(pair.server().cipher().empty());
  EXPECT_EQ(pair.server().peer_subject_dn(), "");

  ASSERT_EQ(SSL_write(pair.client(), "hello", 5), 5);
  char buf[16];
  TlsIo io;
  ASSERT_EQ(pair.server().read(buf, sizeof buf, &io), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  // The five bytes were all that was sent, so a second read finds the socket empty and must ask
  // for a retry, not report a close.
  EXPECT_EQ(pair.server().read(buf, sizeof buf, &io), -1);
  EXPECT_EQ(io, TlsIo::kWantRead);
  ASSERT_EQ(pair.server().write("world", 5, &io), 5);
  ASSERT_EQ(SSL_read(pair.client(), buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "world");

  // Sends the client's close_notify while its socket stays open, so the server's kClosed comes
  // from the TLS alert and not from end of stream.
  SSL_shutdown(pair.client());
  EXPECT_EQ(pair.server().read(buf, sizeof buf, &io), -1);
  EXPECT_EQ(io, TlsIo::kClosed);
}

TEST(TlsSessionTest, ProtocolFloorRefusesOlderClients) {
  TlsTestFiles files;
  TlsError error;
  TlsOptions o = good_options(files);
  // The client below stops at TLS 1.2, which leaves the two ends no version in common.
  o.protocol_min = 13;
  auto ctx = TlsContext::create(o, &error);
  ASSERT_NE(ctx, nullptr) << error.reason;
  TlsPair pair(*ctx, nullptr, nullptr, TLS1_2_VERSION, files);
  EXPECT_EQ(pair.handshake(), TlsIo::kFailed);
  EXPECT_NE(pair.server().reason().find("protocol"), std::string::npos) << pair.server().reason();
}

TEST(TlsSessionTest, ClientCertificateSubjectAsDn) {
  TlsTestFiles files;
  struct Case {
    TlsVerifyClient verify;
    const char* cert;
    const char* key;
    TlsIo outcome;
    const char* dn;
  };
  const Case cases[] = {
      {TlsVerifyClient::kAllow, "client.pem", "client.key", TlsIo::kOk, "CN=Alice,O=Example"},
      {TlsVerifyClient::kAllow, nullptr, nullptr, TlsIo::kOk, ""},
      {TlsVerifyClient::kAllow, "stranger.pem", "stranger.key", TlsIo::kFailed, ""},
      {TlsVerifyClient::kDemand, "client.pem", "client.key", TlsIo::kOk, "CN=Alice,O=Example"},
      {TlsVerifyClient::kDemand, nullptr, nullptr, TlsIo::kFailed, ""},
  };
  for (const Case& c : cases) {
    TlsOptions o = good_options(files);
    o.ca_file = files.path("ca.pem");
    o.verify = c.verify;
    TlsError error;
    auto ctx = TlsContext::create(o, &error);
    ASSERT_NE(ctx, nullptr) << error.reason;
    EXPECT_TRUE(ctx->asks_client_certificate());
    TlsPair pair(*ctx, c.cert, c.key, 0, files);
    TlsIo io = pair.handshake();
    if (io == TlsIo::kOk) {
      // TLS 1.3 checks the client's certificate in its last flight: read to see it.
      char buf[4];
      // The client may count its handshake as done before the server has judged its certificate.
      // The byte gives the server's read something to return when the certificate was accepted; a
      // late refusal shows up as kFailed and replaces the earlier kOk.
      SSL_write(pair.client(), "x", 1);
      TlsIo rio;
      if (pair.server().read(buf, sizeof buf, &rio) < 0 && rio == TlsIo::kFailed) io = rio;
    }
    EXPECT_EQ(io, c.outcome) << (c.cert ? c.cert : "no certificate") << " "
                             << pair.server().reason();
    // The subject is compared only after success, so the empty dn in the failing rows is just a
    // filler.
    if (io == TlsIo::kOk) {
      EXPECT_EQ(pair.server().peer_subject_dn(), c.dn);
    }
  }
}

}  // namespace
}  // namespace quarvel
