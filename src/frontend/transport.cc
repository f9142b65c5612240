// The plain socket transport.
#include "frontend/transport.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>

namespace quarvel {
namespace {

// Moves a client's bytes with plain recv and send and sorts each outcome into bytes moved, wait,
// closed or error. failure maps an error number to a kind for both directions, and read and write
// then adjust the kinds that differ: EAGAIN makes a writer wait for writability, and ECONNRESET is
// a close to a writer but an error to a reader.
IoResult failure(int err) {
  IoResult r;
  if (err == EAGAIN || err == EWOULDBLOCK) {
    r.kind = IoKind::kWantRead;  // the caller's direction: set by the callers below
  } else if (err == EPIPE || err == ECONNRESET) {
    r.kind = IoKind::kClosed;
  } else {
    r.kind = IoKind::kError;
  }
  r.err = err;
  return r;
}

class PlainTransport final : public Transport {
 public:
  explicit PlainTransport(int fd) : fd_(fd) {}

  IoResult read(void* dst, size_t n) override {
    ssize_t got;
    do {
      got = recv(fd_, dst, n, 0);
    } while (got < 0 && errno == EINTR);
    if (got > 0) return IoResult{IoKind::kBytes, static_cast<size_t>(got), 0, {}};
    if (got == 0) return IoResult{IoKind::kClosed, 0, 0, {}};
    // Saved at once and put back before returning, so the caller finds the errno of recv.
    int err = errno;
    IoResult r = failure(err);
    // A reset while reading is an error as it always was, not an orderly end.
    if (r.kind == IoKind::kClosed) r.kind = IoKind::kError;
    errno = err;
    return r;
  }

  IoResult write(const void* src, size_t n) override {
    ssize_t sent;
    do {
      // Without MSG_NOSIGNAL, sending to a peer that has gone would raise SIGPIPE, which by
      // default ends the process.
      sent = send(fd_, src, n, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent > 0) return IoResult{IoKind::kBytes, static_cast<size_t>(sent), 0, {}};
    // A send that returns 0 sets no errno, so EIO is used and failure makes it kError.
    int err = sent == 0 ? EIO : errno;
    IoResult r = failure(err);
    if (r.kind == IoKind::kWantRead) r.kind = IoKind::kWantWrite;
    errno = err;
    return r;
  }

  int fd() const override { return fd_; }
  size_t pending() const override { return 0; }
  void shutdown() override {}
  const char* name() const override { return "plain"; }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<Transport> plain_transport(int fd) { return std::make_unique<PlainTransport>(fd); }

}  // namespace quarvel
