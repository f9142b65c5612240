// TLS through OpenSSL (see tls.h).
#include "platform/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace quarvel {

namespace {

// Sessions may be resumed only under this server's context (OpenSSL asks for a name
// whenever clients are verified).
constexpr unsigned char kSessionIdContext[] = "quarvel";

// Checks that a file named in the settings can be opened for reading; false with the
// system's reason in *reason.
bool file_readable(const std::string& path, std::string* reason) {
  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) {
    *reason = "cannot read \"" + path + "\": " + strerror(errno);
    return false;
  }
  fclose(f);
  return true;
}

// Fills in both parts of the error and returns false, so a loader can report and leave with one
// return statement. error is written without a check and must not be null.
bool fail(TlsError* error, TlsSetting setting, std::string reason) {
  error->setting = setting;
  error->reason = std::move(reason);
  return false;
}

// Must run before load_key, which compares the private key with the certificate stored in ctx
// here. The chain loader takes the server's own certificate first, then the intermediates that
// follow it in the same PEM file.
bool load_certificate(SSL_CTX* ctx, const TlsOptions& o, TlsError* error) {
  std::string reason;
  if (!file_readable(o.certificate_file, &reason)) {
    return fail(error, TlsSetting::kCertificate, reason);
  }
  if (SSL_CTX_use_certificate_chain_file(ctx, o.certificate_file.c_str()) != 1) {
    return fail(error, TlsSetting::kCertificate,
                "cannot use certificate \"" + o.certificate_file +
                    "\": " + tls_error_text("no certificate in the file"));
  }
  return true;
}

// The private key: readable by its owner only, and the key of the certificate.
bool load_key(SSL_CTX* ctx, const TlsOptions& o, TlsError* error) {
  std::string reason;
  if (!file_readable(o.key_file, &reason)) return fail(error, TlsSetting::kKey, reason);
  struct stat st {};
  // stat follows symbolic links, so the mode tested below is that of the key file itself, not of a
  // link to it.
  if (stat(o.key_file.c_str(), &st) != 0) {
    return fail(error, TlsSetting::kKey, "cannot read \"" + o.key_file + "\": " + strerror(errno));
  }
  // Either read bit is enough to refuse the key: mode 0640 has the group bit and fails, 0600 and
  // 0400 pass.
  if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    return fail(error, TlsSetting::kKey,
                "private key \"" + o.key_file +
                    "\" is readable by group or others (make it readable by its owner only)");
  }
  // OpenSSL compares the key with the certificate as it takes it.
  const bool taken = SSL_CTX_use_PrivateKey_file(ctx, o.key_file.c_str(), SSL_FILETYPE_PEM) == 1;
  // The error is only peeked at, so it stays queued for tls_error_text to take below. Telling a
  // mismatch from an unreadable key lets the message name both files when each is fine by itself
  // but they don't belong together.
  const bool mismatch = !taken && ERR_GET_LIB(ERR_peek_last_error()) == ERR_LIB_X509 &&
                        ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH;
  if (!taken && !mismatch) {
    return fail(error, TlsSetting::kKey,
                "cannot use private key \"" + o.key_file +
                    "\": " + tls_error_text("no private key in the file"));
  }
  if (mismatch || SSL_CTX_check_private_key(ctx) != 1) {
    return fail(error, TlsSetting::kKey,
                "private key \"" + o.key_file + "\" does not match certificate \"" +
                    o.certificate_file + "\": " + tls_error_text("key values mismatch"));
  }
  return true;
}

// Uses the CA file twice: as the trust anchors a client's chain is checked against, and as the
// list of names sent to clients when a certificate is asked for. Without a file only kNever
// succeeds. A file that is set gets loaded even under kNever, so a bad one still makes the context
// fail.
bool load_client_cas(SSL_CTX* ctx, const TlsOptions& o, TlsError* error) {
  if (o.ca_file.empty()) {
    if (o.verify == TlsVerifyClient::kNever) return true;
    return fail(error, TlsSetting::kVerifyClient,
                "client certificates cannot be verified without tlscacertificate");
  }
  std::string reason;
  if (!file_readable(o.ca_file, &reason)) {
    return fail(error, TlsSetting::kCaCertificate, reason);
  }
  if (SSL_CTX_load_verify_locations(ctx, o.ca_file.c_str(), nullptr) != 1) {
    return fail(error, TlsSetting::kCaCertificate,
                "cannot use CA certificates \"" + o.ca_file +
                    "\": " + tls_error_text("no certificate in the file"));
  }
  STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(o.ca_file.c_str());
  if (names == nullptr) {
    return fail(error, TlsSetting::kCaCertificate,
                "cannot use CA certificates \"" + o.ca_file +
                    "\": " + tls_error_text("no certificate in the file"));
  }
  SSL_CTX_set_client_CA_list(ctx, names);  // takes ownership
  return true;
}

bool set_protocol_and_ciphers(SSL_CTX* ctx, const TlsOptions& o, TlsError* error) {
  // Only the value 13 raises the floor to TLS 1.3; every other value, 12 or 0 alike, gives TLS
  // 1.2.
  const int floor = o.protocol_min == 13 ? TLS1_3_VERSION : TLS1_2_VERSION;
  SSL_CTX_set_min_proto_version(ctx, floor);
  // Renegotiation is refused: it would let a client restart the handshake (and its
  // cost) at will on an established connection.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                               SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_IGNORE_UNEXPECTED_EOF);
  // With partial writes TlsSession::write may accept fewer bytes than it was given. The moving
  // buffer mode lets a retried write pass the same bytes from another address, as happens when the
  // caller's output buffer was reallocated in between; without it OpenSSL fails such a retry.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_dh_auto(ctx, 1);
  const std::string& list = o.ciphers.empty() ? std::string(TLS_DEFAULT_CIPHERS) : o.ciphers;
  // This list governs the suites up to TLS 1.2; those of TLS 1.3 are configured separately in
  // OpenSSL. A list that matches nothing is refused even when the floor is 1.3.
  if (SSL_CTX_set_cipher_list(ctx, list.c_str()) != 1) {
    return fail(error, TlsSetting::kCiphers,
                "bad cipher list \"" + list + "\": " + tls_error_text("no cipher match"));
  }
  return true;
}

void set_verification(SSL_CTX* ctx, TlsVerifyClient verify) {
  int mode = SSL_VERIFY_NONE;
  // Under kAllow a client may send no certificate and still connect, but one that it does send
  // must verify or the handshake fails. kDemand also refuses a client without one.
  if (verify == TlsVerifyClient::kAllow) mode = SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE;
  if (verify == TlsVerifyClient::kDemand) {
    mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE;
  }
  SSL_CTX_set_verify(ctx, mode, nullptr);
  // The length leaves out the terminating zero: the array has 8 bytes, the context is 7.
  SSL_CTX_set_session_id_context(ctx, kSessionIdContext, sizeof kSessionIdContext - 1);
}

}  // namespace

// The session's own BIO on the client socket: the bytes received before the session
// first, then recv; send without SIGPIPE. The socket is non-blocking: EAGAIN becomes
// OpenSSL's retry.
struct TlsSocketBio {
  static int read(BIO* bio, char* dst, int n) {
    auto* s = static_cast<TlsSession*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (n <= 0) return 0;
    // These bytes were already taken off the socket, so they must reach OpenSSL before anything
    // recv returns, or the TLS stream would be out of order. With 10 bytes stored and n = 5, two
    // calls return 5 each; the second brings the position to 10, which frees the buffer, and the
    // third call goes to the socket. A short return is fine, as OpenSSL asks again for what it
    // lacks.
    if (s->received_pos_ < s->received_.size()) {
      size_t take = std::min(static_cast<size_t>(n), s->received_.size() - s->received_pos_);
      memcpy(dst, s->received_.data() + s->received_pos_, take);
      s->received_pos_ += take;
      if (s->received_pos_ == s->received_.size()) {
        s->received_.clear();
        s->received_.shrink_to_fit();
        s->received_pos_ = 0;
      }
      return static_cast<int>(take);
    }
    ssize_t got;
    do {
      got = recv(s->fd_, dst, static_cast<size_t>(n), 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      // Kept in the session because errno may change before classify looks at it. End of stream
      // (got == 0) leaves last_errno_ at 0, which is how classify recognizes a plain close.
      s->last_errno_ = errno;
      if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
    }
    return static_cast<int>(got);
  }
  static int write(BIO* bio, const char* src, int n) {
    auto* s = static_cast<TlsSession*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    ssize_t sent;
    do {
      // MSG_NOSIGNAL turns a write to a closed connection into EPIPE, where the default SIGPIPE
      // would end the process.
      sent = send(s->fd_, src, static_cast<size_t>(n), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
      s->last_errno_ = errno;
      if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
    }
    return static_cast<int>(sent);
  }
  // OpenSSL flushes the BIO during the handshake and takes a result of 0 as failure. write hands
  // its bytes straight to the socket, so there is nothing to do but report success.
  static long ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }
  static int create(BIO* bio) {
    // OpenSSL refuses to read or write through a BIO that isn't marked as initialized.
    BIO_set_init(bio, 1);
    return 1;
  }
  static BIO_METHOD* method() {
    // Made once, on first use; OpenSSL keeps it for the process's life.
    static BIO_METHOD* m = [] {
      BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quarvel");
      BIO_meth_set_read(made, read);
      BIO_meth_set_write(made, write);
      BIO_meth_set_ctrl(made, ctrl);
      BIO_meth_set_create(made, create);
      return made;
    }();
    return m;
  }
};

const TlsContext* tls_server_context = nullptr;

// Takes the oldest error of this thread's OpenSSL queue and drops the rest, so a second call for
// the same failure would return the fallback.
std::string tls_error_text(const char* fallback) {
  unsigned long e = ERR_get_error();
  std::string text;
  if (e == 0) {
    text = fallback;
  } else {
    const char* reason = ERR_reason_error_string(e);
    if (reason != nullptr) {
      text = reason;
    } else {
      char buf[256];
      ERR_error_string_n(e, buf, sizeof buf);
      text = buf;
    }
  }
  ERR_clear_error();
  return text;
}

std::unique_ptr<TlsContext> TlsContext::create(const TlsOptions& options, TlsError* error) {
  // Errors left by earlier OpenSSL calls on this thread would otherwise be reported as the reason
  // for a failure here.
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) {
    fail(error, TlsSetting::kCertificate, tls_error_text("cannot make a TLS context"));
    return nullptr;
  }
  // The first step to fail ends the chain, so error describes that one setting. Until the
  // TlsContext below takes ctx over, each failure has to free it here.
  if (!set_protocol_and_ciphers(ctx, options, error) || !load_certificate(ctx, options, error) ||
      !load_key(ctx, options, error) || !load_client_cas(ctx, options, error)) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  set_verification(ctx, options.verify);
  return std::unique_ptr<TlsContext>(new TlsContext(ctx, options.verify));
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

std::unique_ptr<TlsSession> TlsSession::create(const TlsContext& ctx, int fd,
                                               std::string received) {
  BIO_METHOD* method = TlsSocketBio::method();
  if (method == nullptr) return nullptr;
  SSL* ssl = SSL_new(ctx.native());
  if (ssl == nullptr) return nullptr;
  BIO* bio = BIO_new(method);
  if (bio == nullptr) {
    SSL_free(ssl);
    return nullptr;
  }
  std::unique_ptr<TlsSession> session(new TlsSession(ssl, fd, std::move(received)));
  // The BIO keeps a bare pointer to the session, so the session must stay at this heap address for
  // as long as ssl lives. Moving the unique_ptr is fine, as the object itself stays put.
  BIO_set_data(bio, session.get());
  // Passing one BIO for both directions hands over a single reference, which SSL_free releases.
  // The BIO has no destroy callback, so freeing it does not close fd.
  SSL_set_bio(ssl, bio, bio);  // the session owns the BIO through ssl
  SSL_set_accept_state(ssl);
  return session;
}

TlsSession::~TlsSession() { SSL_free(ssl_); }

// Turns a failed OpenSSL call into a TlsIo. It has to follow that call directly and on the same
// thread, because SSL_get_error also looks at the thread's error queue; this is why handshake,
// read and write each clear the queue and last_errno_ first.
TlsIo TlsSession::classify(int ret) {
  const int saved_errno = last_errno_;
  last_errno_ = 0;
  switch (SSL_get_error(ssl_, ret)) {
    // The wanted direction need not match the call: a read can need the socket writable, and a
    // write can need it readable. The caller waits for what is returned here and then repeats the
    // same call.
    case SSL_ERROR_WANT_READ:
      return TlsIo::kWantRead;
    case SSL_ERROR_WANT_WRITE:
      return TlsIo::kWantWrite;
    // The peer ended the TLS stream properly with a close_notify alert.
    case SSL_ERROR_ZERO_RETURN:
      ERR_clear_error();
      return TlsIo::kClosed;
    case SSL_ERROR_SYSCALL:
      // An empty queue means the failure came from the socket, so the saved errno decides. 0 (end
      // of stream), ECONNRESET and EPIPE count as the peer having gone and give kClosed; another
      // value such as ETIMEDOUT gives kFailed.
      if (ERR_peek_error() == 0) {
        if (saved_errno == 0 || saved_errno == ECONNRESET || saved_errno == EPIPE) {
          reason_ = saved_errno == 0 ? "connection closed" : strerror(saved_errno);
          return TlsIo::kClosed;
        }
        reason_ = strerror(saved_errno);
        return TlsIo::kFailed;
      }
      reason_ = tls_error_text("system error");
      return TlsIo::kFailed;
    default:
      reason_ = tls_error_text("TLS protocol error");
      return TlsIo::kFailed;
  }
}

// Called again after each kWantRead or kWantWrite until it returns kOk; from then on it returns
// kOk without touching OpenSSL.
TlsIo TlsSession::handshake() {
  if (established_) return TlsIo::kOk;
  ERR_clear_error();
  last_errno_ = 0;
  const int ret = SSL_do_handshake(ssl_);
  if (ret == 1) {
    established_ = true;
    return TlsIo::kOk;
  }
  return classify(ret);
}

// Returns -1 for everything but data, an orderly close included, so the caller must look at *io to
// tell waiting, closed and failed apart.
long TlsSession::read(void* dst, size_t n, TlsIo* io) {
  ERR_clear_error();
  last_errno_ = 0;
  size_t got = 0;
  const int ret = SSL_read_ex(ssl_, dst, n, &got);
  if (ret == 1) {
    *io = TlsIo::kOk;
    return static_cast<long>(got);
  }
  *io = classify(ret);
  return -1;
}

// The result can be less than n, and the caller then sends the rest in another call. After
// kWantRead or kWantWrite nothing is reported as sent, and the retry must start with the same
// bytes, since OpenSSL may already hold a record made from them.
long TlsSession::write(const void* src, size_t n, TlsIo* io) {
  ERR_clear_error();
  last_errno_ = 0;
  size_t sent = 0;
  const int ret = SSL_write_ex(ssl_, src, n, &sent);
  if (ret == 1) {
    *io = TlsIo::kOk;
    return static_cast<long>(sent);
  }
  *io = classify(ret);
  return -1;
}

// Bytes already decrypted but not yet read. Polling the socket does not show them, so a caller
// that waits on the socket alone could sleep while data is ready.
size_t TlsSession::pending() const { return static_cast<size_t>(SSL_pending(ssl_)); }

// Sends close_notify at most once, and only after a completed handshake. It does not wait for the
// peer's answer, and a failure is dropped, with the queue cleared so that it cannot colour a later
// call.
void TlsSession::shutdown() {
  if (shut_down_ || !established_) return;
  shut_down_ = true;
  ERR_clear_error();
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

std::string TlsSession::protocol() const { return SSL_get_version(ssl_); }

std::string TlsSession::cipher() const {
  const char* name = SSL_get_cipher_name(ssl_);
  return name != nullptr ? name : "";
}

std::string TlsSession::peer_subject_dn() const {
  X509* cert = SSL_get0_peer_certificate(ssl_);
  // Both tests are needed: the verify result is also X509_V_OK when the client sent no certificate
  // at all. The certificate is borrowed from ssl_ and is not freed here.
  if (cert == nullptr || SSL_get_verify_result(ssl_) != X509_V_OK) return "";
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return "";
  // RFC 2253 order and escaping, but UTF-8 left as it is rather than as \xx escapes.
  const unsigned long flags = XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB;
  std::string dn;
  if (X509_NAME_print_ex(bio, X509_get_subject_name(cert), 0, flags) >= 0) {
    char* data = nullptr;
    // data points into the memory BIO and is not zero-terminated, so the name is copied by length
    // before BIO_free releases it.
    const long len = BIO_get_mem_data(bio, &data);
    if (len > 0) dn.assign(data, static_cast<size_t>(len));
  }
  BIO_free(bio);
  return dn;
}

}  // namespace quarvel
