// BER stream I/O: the read-ahead area of a client socket, resumable reading of one
// element, and resumable sending of one element.
#include "ber/ber_stream.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace quarvel {
namespace {

// The contents buffer of an element being received grows by at most this much ahead
// of the bytes received.
constexpr size_t kReceiveChunk = 64 * 1024;

void set_status(BerStatus* status, BerStatus value) {
  if (status) *status = value;
}

BerStatus status_from_errno(int err) {
  return (err == EAGAIN || err == EWOULDBLOCK) ? BerStatus::kWouldBlock : BerStatus::kSocketError;
}

// The status of a ByteStream call that moved nothing; *wants records a would-block's
// direction. errno is left as the stream set it.
BerStatus status_from_io(const IoResult& r, IoKind* wants) {
  switch (r.kind) {
    case IoKind::kClosed:
      return BerStatus::kClosed;
    case IoKind::kWantRead:
    case IoKind::kWantWrite:
      *wants = r.kind;
      errno = EAGAIN;
      return BerStatus::kWouldBlock;
    default:
      if (r.err != 0) errno = r.err;
      return BerStatus::kSocketError;
  }
}

}  // namespace

const char* ber_status_name(BerStatus status) {
  switch (status) {
    case BerStatus::kOk:
      return "ok";
    case BerStatus::kWouldBlock:
      return "would block";
    case BerStatus::kClosed:
      return "closed";
    case BerStatus::kSocketError:
      return "socket error";
    case BerStatus::kBadElement:
      return "bad element";
    case BerStatus::kNoMemory:
      return "no memory";
  }
  return "unknown";
}

int socket_buffer_fill(SocketBuffer* sb, int wanted, BerStatus* status) {
  if (sb->ra_data.empty()) {
    try {
      sb->ra_data.resize(SB_READ_AHEAD_SIZE);
    } catch (const std::bad_alloc&) {
      set_status(status, BerStatus::kNoMemory);
      return -1;
    }
    sb->ra_pos = sb->ra_end = 0;
  }
  size_t size = SB_READ_AHEAD_SIZE;
  if ((sb->options & SB_OPT_NO_READ_AHEAD) && wanted > 0 &&
      static_cast<size_t>(wanted) < SB_READ_AHEAD_SIZE) {
    size = static_cast<size_t>(wanted);
  }
  ssize_t got;
  if (sb->io != nullptr) {
    sb->read_wants = IoKind::kWantRead;
    IoResult r = sb->io->read(sb->ra_data.data(), size);
    if (r.kind != IoKind::kBytes || r.bytes == 0) {
      set_status(status, r.kind == IoKind::kBytes ? BerStatus::kClosed
                                                  : status_from_io(r, &sb->read_wants));
      return -1;
    }
    got = static_cast<ssize_t>(r.bytes);
  } else {
    do {
      got = recv(sb->socket, sb->ra_data.data(), size, 0);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
      set_status(status, got == 0 ? BerStatus::kClosed : status_from_errno(errno));
      return -1;
    }
  }
  sb->ra_end = static_cast<size_t>(got);
  sb->ra_pos = 1;
  set_status(status, BerStatus::kOk);
  return static_cast<unsigned char>(sb->ra_data[0]);
}

int socket_buffer_read(SocketBuffer* sb, void* dst, int n, BerStatus* status) {
  set_status(status, BerStatus::kOk);
  if (n <= 0) return 0;
  auto* out = static_cast<char*>(dst);
  int done = 0;
  while (done < n) {
    size_t avail = sb->ra_end - sb->ra_pos;
    if (avail == 0) {
      int first = socket_buffer_fill(sb, n - done, status);
      if (first < 0) return done > 0 ? done : -1;
      out[done++] = static_cast<char>(first);
      continue;
    }
    size_t take = std::min(avail, static_cast<size_t>(n - done));
    std::memcpy(out + done, sb->ra_data.data() + sb->ra_pos, take);
    sb->ra_pos += take;
    done += static_cast<int>(take);
  }
  return done;
}

uint32_t socket_buffer_get_tag(SocketBuffer* sb, BerStatus* status) {
  unsigned char octets[BER_MAX_HEADER_OCTETS];
  size_t count = 0;
  BerHeader header;
  for (;;) {
    int need = ber_scan_header(octets, count, true, &header);
    if (need < 0) {
      set_status(status, BerStatus::kBadElement);
      return BER_ERROR;
    }
    if (need == 0) break;
    int got = socket_buffer_read(sb, octets + count, need, status);
    if (got < need) return BER_ERROR;
    count += static_cast<size_t>(got);
  }
  set_status(status, BerStatus::kOk);
  return header.tag;
}

namespace {

// Collects the identifier and length octets of a new element into ber->header,
// resuming where an earlier call stopped. On success the element's tag and length
// are recorded and the contents transfer begins. Returns false with *status set
// when the header is incomplete or unacceptable.
bool receive_header(SocketBuffer* sb, uint32_t* len, BerBuffer* ber, BerStatus* status) {
  for (;;) {
    BerHeader header;
    int need = ber_scan_header(ber->header, ber->header_count, false, &header);
    if (need < 0) {
      set_status(status, BerStatus::kBadElement);
      return false;
    }
    if (need == 0) {
      ber->tag = header.tag;
      ber->len = header.len;
      if (len) *len = header.len;
      // Length 0 leaves nothing to receive; an oversized length is refused before
      // any allocation. Both are errors, never a reason to wait.
      if (header.len == 0 || header.len > BER_MAX_ELEMENT_LENGTH) {
        set_status(status, BerStatus::kBadElement);
        return false;
      }
      ber->data.clear();
      ber->pos = ber->end = 0;
      ber->transfer_pos = 0;
      return true;
    }
    int got = socket_buffer_read(sb, ber->header + ber->header_count, need, status);
    if (got > 0) ber->header_count += static_cast<size_t>(got);
    if (got < need) return false;  // *status says why it stopped
  }
}

}  // namespace

uint32_t ber_get_next(SocketBuffer* sb, uint32_t* len, BerBuffer* ber, BerStatus* status) {
  if (!ber->transfer_pos && !receive_header(sb, len, ber, status)) return BER_ERROR;
  while (*ber->transfer_pos < ber->len) {
    size_t have = *ber->transfer_pos;
    size_t want = std::min<size_t>(ber->len - have, kReceiveChunk);
    if (ber->data.size() < have + want) {
      try {
        ber->data.resize(have + want);
      } catch (const std::bad_alloc&) {
        set_status(status, BerStatus::kNoMemory);
        return BER_ERROR;
      }
    }
    int got = socket_buffer_read(sb, ber->data.data() + have, static_cast<int>(want), status);
    if (got <= 0) return BER_ERROR;
    *ber->transfer_pos += static_cast<size_t>(got);
    if (static_cast<size_t>(got) < want) return BER_ERROR;  // *status says why it stopped
  }
  ber->transfer_pos.reset();
  ber->header_count = 0;
  ber->pos = 0;
  ber->end = ber->len;
  if (len) *len = ber->len;
  set_status(status, BerStatus::kOk);
  return ber->tag;
}

int ber_flush(SocketBuffer* sb, std::unique_ptr<BerBuffer>* ber_ptr, int free_after,
              BerStatus* status) {
  BerBuffer* ber = ber_ptr->get();
  if (!ber->transfer_pos) ber->transfer_pos = 0;
  size_t remaining = ber->pos > *ber->transfer_pos ? ber->pos - *ber->transfer_pos : 0;
  if (remaining == 0) {
    set_status(status, BerStatus::kBadElement);
    return -1;
  }
  while (remaining > 0) {
    ssize_t sent;
    if (sb->io != nullptr) {
      sb->write_wants = IoKind::kWantWrite;
      IoResult r = sb->io->write(ber->data.data() + *ber->transfer_pos, remaining);
      if (r.kind != IoKind::kBytes || r.bytes == 0) {
        set_status(status, r.kind == IoKind::kBytes ? BerStatus::kSocketError
                                                    : status_from_io(r, &sb->write_wants));
        return -1;
      }
      *ber->transfer_pos += r.bytes;
      remaining -= r.bytes;
      continue;
    }
    do {
      sent = send(sb->socket, ber->data.data() + *ber->transfer_pos, remaining, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent <= 0) {
      if (sent == 0) {
        set_status(status, BerStatus::kSocketError);
      } else if (errno == EPIPE || errno == ECONNRESET) {
        set_status(status, BerStatus::kClosed);
      } else {
        set_status(status, status_from_errno(errno));
      }
      return -1;
    }
    *ber->transfer_pos += static_cast<size_t>(sent);
    remaining -= static_cast<size_t>(sent);
  }
  if (free_after) ber_ptr->reset();
  set_status(status, BerStatus::kOk);
  return 0;
}

}  // namespace quarvel
