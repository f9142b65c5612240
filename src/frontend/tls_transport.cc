// The TLS transport (see tls_transport.h).
#include "frontend/tls_transport.h"

#include <cerrno>

#include "frontend/connection.h"
#include "model/dn.h"
#include "platform/debug_log.h"
#include "platform/log_escape.h"
#include "platform/tls.h"

namespace quarvel {

// Carries a client's bytes through a TLS session on a non-blocking socket. read and write first
// push the handshake on and move data once it is done; a call that moved nothing has its TlsIo
// turned into an IoResult by want or outcome. Completing the handshake records the peer's name and
// marks the connection encrypted, which later calls skip because the session already reports
// itself established. The two counters are process-wide, shared by the transports of all
// connections.
std::atomic<long> tls_handshakes_completed{0};
std::atomic<long> tls_handshakes_failed{0};

namespace {

IoResult want(TlsIo io) {
  IoResult r;
  // The direction is the session's, not the caller's: a read may have to wait until the socket is
  // writable.
  r.kind = io == TlsIo::kWantWrite ? IoKind::kWantWrite : IoKind::kWantRead;
  errno = EAGAIN;
  return r;
}

class TlsTransport final : public Transport {
 public:
  TlsTransport(std::unique_ptr<TlsSession> session, Connection* conn, int connid, int fd)
      : session_(std::move(session)), conn_(conn), connid_(connid), fd_(fd) {}

  IoResult read(void* dst, size_t n) override {
    if (IoResult r; !handshake(&r)) return r;
    TlsIo io;
    long got = session_->read(dst, n, &io);
    // Zero or less means no application bytes were moved, and io then holds the reason.
    if (got > 0) return IoResult{IoKind::kBytes, static_cast<size_t>(got), 0, {}};
    return outcome(io);
  }

  IoResult write(const void* src, size_t n) override {
    if (IoResult r; !handshake(&r)) return r;
    TlsIo io;
    long sent = session_->write(src, n, &io);
    if (sent > 0) return IoResult{IoKind::kBytes, static_cast<size_t>(sent), 0, {}};
    return outcome(io);
  }

  int fd() const override { return fd_; }
  size_t pending() const override { return session_->pending(); }
  void shutdown() override { session_->shutdown(); }
  const char* name() const override { return "tls"; }
  bool in_handshake() const override { return !session_->established(); }

 private:
  // Runs the handshake on while it is not done; true once it is (and then also on
  // every later call). False with *r the would-block or the failure otherwise.
  bool handshake(IoResult* r) {
    if (session_->established()) return true;
    TlsIo io = session_->handshake();
    if (io == TlsIo::kOk) {
      established();
      return true;
    }
    if (io == TlsIo::kWantRead || io == TlsIo::kWantWrite) {
      *r = want(io);
      return false;
    }
    // A close during the handshake is reported as an error, unlike a later one, which outcome
    // turns into kClosed. It gets a text of its own instead of the session's reason.
    ++tls_handshakes_failed;
    const std::string reason =
        io == TlsIo::kClosed ? std::string("closed by the client") : session_->reason();
    debug_log(LOG_ANY, "conn=%d fd=%d TLS handshake failed (%s): %s\n", connid_, fd_,
              conn_->client_addr.empty() ? "unknown" : conn_->client_addr.c_str(), reason.c_str());
    r->kind = IoKind::kError;
    r->err = ECONNABORTED;
    r->text = "TLS handshake failed: " + reason;
    errno = ECONNABORTED;
    return false;
  }

  // The handshake is done: the connection is encrypted from here on.
  void established() {
    ++tls_handshakes_completed;
    std::string peer = session_->peer_subject_dn();
    // Normalized before the lock is taken, so dn_lock is held just for the assignment. When the
    // name is empty, the log line below leaves out its client part.
    dn_normalize(peer);
    {
      MutexGuard guard(conn_->dn_lock);
      conn_->tls_peer_dn = peer;
    }
    // Raised after tls_peer_dn is stored, so the name is in place by the time the connection
    // counts as encrypted. From here on refuse_without_tls lets requests through.
    conn_->tls_active = true;
    debug_log(LOG_STATS, "conn=%d fd=%d TLS %s %s%s%s%s\n", connid_, fd_,
              session_->protocol().c_str(), session_->cipher().c_str(),
              peer.empty() ? "" : " client=\"", log_escape(peer).c_str(), peer.empty() ? "" : "\"");
  }

  IoResult outcome(TlsIo io) {
    switch (io) {
      case TlsIo::kWantRead:
      case TlsIo::kWantWrite:
        return want(io);
      case TlsIo::kClosed:
        return IoResult{IoKind::kClosed, 0, 0, {}};
      // Whatever is neither a wait nor a close ends here. errno is set after debug_log, so that
      // logging cannot change what the caller finds in it.
      default: {
        IoResult r;
        r.kind = IoKind::kError;
        r.err = EPROTO;
        r.text = session_->reason();
        debug_log(LOG_ANY, "conn=%d fd=%d TLS error (%s): %s\n", connid_, fd_,
                  conn_->client_addr.empty() ? "unknown" : conn_->client_addr.c_str(),
                  r.text.c_str());
        errno = EPROTO;
        return r;
      }
    }
  }

  std::unique_ptr<TlsSession> session_;
  // Borrowed, so the connection has to outlive this transport.
  Connection* conn_;
  int connid_;
  int fd_;
};

}  // namespace

std::unique_ptr<Transport> tls_transport(const TlsContext& ctx, Connection* conn, int connid,
                                         int fd, std::string received) {
  // The bytes already received move into the session, which would otherwise miss the start of the
  // client's handshake.
  std::unique_ptr<TlsSession> session = TlsSession::create(ctx, fd, std::move(received));
  if (!session) return nullptr;
  return std::make_unique<TlsTransport>(std::move(session), conn, connid, fd);
}

}  // namespace quarvel
