// TLS through OpenSSL: the server's context (certificate chain, private key, the CAs
// that client certificates are checked against, the lowest protocol version, the
// cipher list and whether clients must show a certificate) and one session per client
// over its non-blocking socket. Everything cryptographic is OpenSSL's; this file is
// the glue and turns OpenSSL's error queue into texts.
//
// Neither key material nor anything decrypted is ever written to a log by this code.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

// OpenSSL's own types, kept out of the callers' includes.
struct ssl_ctx_st;
struct ssl_st;

namespace quarvel {

// Whether a client is asked for a certificate: never; asked, and a certificate it
// sends must verify (allow); or it must send one that verifies (demand).
enum class TlsVerifyClient { kNever, kAllow, kDemand };

// The server's TLS settings as the configuration gives them.
struct TlsOptions {
  std::string certificate_file;  // PEM: the server's certificate, then its chain
  std::string key_file;          // PEM: the private key (readable by the owner only)
  std::string ca_file;           // PEM: CAs for client certificates; "" none
  int protocol_min = 12;         // 12 (TLS 1.2) or 13 (TLS 1.3)
  std::string ciphers;           // OpenSSL cipher list for TLS 1.2; "" the default
  TlsVerifyClient verify = TlsVerifyClient::kNever;
};

// The TLS 1.2 cipher list used when none is configured: forward secrecy and
// authenticated encryption only. TLS 1.3 suites are OpenSSL's defaults.
inline constexpr const char* TLS_DEFAULT_CIPHERS =
    "ECDHE+AESGCM:ECDHE+CHACHA20:DHE+AESGCM:DHE+CHACHA20:!aNULL:!eNULL";

// Which setting a failure to build the context is about.
enum class TlsSetting { kCertificate, kKey, kCaCertificate, kCiphers, kVerifyClient };

struct TlsError {
  TlsSetting setting = TlsSetting::kCertificate;
  std::string reason;  // what went wrong, with OpenSSL's reason where it gave one
};

// The server's context, shared by every session. Immutable once made; usable from
// any thread.
class TlsContext {
 public:
  // Builds the context from the options: reads and checks every file (a key file that
  // group or others may read is refused; the key must match the certificate), sets the
  // protocol floor, the ciphers and the client verification. Returns null on failure
  // with *error saying which setting and why.
  static std::unique_ptr<TlsContext> create(const TlsOptions& options, TlsError* error);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  bool asks_client_certificate() const { return verify_ != TlsVerifyClient::kNever; }
  ssl_ctx_st* native() const { return ctx_; }

 private:
  TlsContext(ssl_ctx_st* ctx, TlsVerifyClient verify) : ctx_(ctx), verify_(verify) {}
  ssl_ctx_st* ctx_;
  TlsVerifyClient verify_;
};

// The server's context: made once at start when TLS is configured, before any other
// thread runs, and never changed or freed afterwards; null when TLS is not configured.
extern const TlsContext* tls_server_context;

// How a session call ended.
enum class TlsIo {
  kOk,         // done (bytes moved, handshake complete)
  kWantRead,   // call again when the socket is readable
  kWantWrite,  // call again when the socket is writable
  kClosed,     // the peer closed (close_notify or end of stream)
  kFailed,     // a protocol or socket error: reason() says what
};

// One client's TLS session on its socket, server side. Not thread-safe: its owner
// serialises every call (the connection's socket lock).
class TlsSession {
 public:
  // A session on fd (not owned) under ctx, ready for handshake(). The bytes of
  // `received` came from the socket before the session existed (the start of the
  // client's handshake, read with the request before it) and are taken first. Null
  // when OpenSSL cannot make one (out of memory).
  static std::unique_ptr<TlsSession> create(const TlsContext& ctx, int fd,
                                            std::string received = {});
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // Runs the handshake as far as the socket allows. kOk once it is complete.
  TlsIo handshake();
  bool established() const { return established_; }

  // Reads at most n decrypted bytes into dst; the count (> 0) with kOk, else -1 and
  // *io telling why. Renegotiation requested by the client is refused (kFailed).
  long read(void* dst, size_t n, TlsIo* io);
  // Encrypts and sends bytes [0, n) of src; the count taken (> 0, possibly less than
  // n) with kOk, else -1 and *io telling why. After kWantRead or kWantWrite the same
  // bytes must be offered again.
  long write(const void* src, size_t n, TlsIo* io);
  // Decrypted bytes already received and held by the session: readable without the
  // socket becoming readable again.
  size_t pending() const;
  // Sends close_notify, once, without waiting for the peer's.
  void shutdown();

  // After the handshake: the protocol ("TLSv1.3") and the cipher suite name.
  std::string protocol() const;
  std::string cipher() const;
  // The subject of the client's certificate as an LDAP DN (RFC 4514 order, most
  // specific first), when the client sent one that verified; "" otherwise.
  std::string peer_subject_dn() const;

  // Why the last call failed: OpenSSL's reason, or the socket error.
  const std::string& reason() const { return reason_; }

 private:
  TlsSession(ssl_st* ssl, int fd, std::string received)
      : ssl_(ssl), fd_(fd), received_(std::move(received)) {}
  TlsIo classify(int ret);
  friend struct TlsSocketBio;
  ssl_st* ssl_;
  int fd_;
  std::string received_;  // bytes before the session, not yet taken by OpenSSL
  size_t received_pos_ = 0;
  int last_errno_ = 0;  // the socket error of the last failed receive or send
  bool established_ = false;
  bool shut_down_ = false;
  std::string reason_;
};

// The text of OpenSSL's oldest queued error for this thread, and the queue cleared;
// fallback when the queue is empty.
std::string tls_error_text(const char* fallback);

}  // namespace quarvel
