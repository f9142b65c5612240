// BER stream I/O over a non-blocking client socket: reading exactly one whole element,
// possibly over several calls as the bytes arrive, and writing a finished element,
// possibly over several calls as the peer makes room.
//
// Every call reports why it stopped through a BerStatus out-parameter, so a caller
// never has to guess from errno: "no more data for now" (kWouldBlock), "the peer
// closed" (kClosed) and "this element is unusable" (kBadElement) are distinct, and a
// would-block code left in errno by an earlier call never shows through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ber/ber_buffer.h"

namespace quarvel {

// Option bit of a SocketBuffer: receive only as many bytes as the current request
// needs, so the read-ahead area never holds bytes beyond the element being read.
inline constexpr uint8_t SB_OPT_NO_READ_AHEAD = 0x08;

// Size of the read-ahead area, and the most one receive asks for.
inline constexpr size_t SB_READ_AHEAD_SIZE = 8192;

// Why a stream call stopped.
enum class BerStatus {
  kOk,           // finished: the element is complete, or everything was sent
  kWouldBlock,   // the socket has no more data (or no more room) for now: call again
                 // with the same BerBuffer when it is ready; progress is kept
  kClosed,       // the peer closed the connection
  kSocketError,  // receive or send failed otherwise (errno holds the reason)
  kBadElement,   // the element cannot be read or sent: malformed identifier or length
                 // octets, length 0, a length above BER_MAX_ELEMENT_LENGTH, or
                 // nothing to send. Never a reason to wait.
  kNoMemory,     // a buffer could not be allocated
};

// A short lower-case name of a status, for log lines ("would block", "closed", ...).
const char* ber_status_name(BerStatus status);

// What one receive or send on a byte stream gave.
enum class IoKind {
  kBytes,      // bytes moved (IoResult::bytes, at least 1)
  kClosed,     // the peer ended the stream
  kWantRead,   // nothing can move until the socket is readable
  kWantWrite,  // nothing can move until the socket is writable
  kError,      // the stream failed: IoResult::err and text say why
};

struct IoResult {
  IoKind kind = IoKind::kBytes;
  size_t bytes = 0;
  int err = 0;       // kError: the system's error number, or 0 when the failure has none
  std::string text;  // kError: what failed, for the log ("" for a plain socket error)
};

// A byte stream a SocketBuffer reads and writes through instead of calling recv and
// send on its socket itself: a layer that may need the opposite readiness to make
// progress (a handshake), or that holds received bytes of its own. Neither call blocks.
// On kWantRead and kWantWrite errno is EAGAIN; on kError it is err (when not 0).
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual IoResult read(void* dst, size_t n) = 0;
  virtual IoResult write(const void* src, size_t n) = 0;
};

// One client socket with a small read-ahead area. The connection table owns its
// lifetime; the read-ahead area is allocated on the first receive and kept.
// Receiving happens on one thread only; sends are serialised by the caller.
struct SocketBuffer {
  int socket = -1;
  std::vector<char> ra_data;  // empty until the first receive
  size_t ra_pos = 0;          // next unread byte
  size_t ra_end = 0;          // one past the last received byte
  uint8_t options = 0;        // SB_OPT_NO_READ_AHEAD or 0
  // The stream under the socket; null for plain recv and send on socket.
  ByteStream* io = nullptr;
  // What the last receive that stopped with kWouldBlock waits for (kWantRead or,
  // for a layer in a handshake, kWantWrite); the same for the last send.
  IoKind read_wants = IoKind::kWantRead;
  IoKind write_wants = IoKind::kWantWrite;
};

// Performs one receive into the read-ahead area: `wanted` bytes when
// SB_OPT_NO_READ_AHEAD is set and wanted < 8192, else 8192. Returns the first byte
// received (0 to 255) and leaves the rest unread in the area, or -1 with *status
// telling why (kClosed when the peer closed, kWouldBlock, kSocketError, kNoMemory).
// Interrupted receives are retried. status may be null.
int socket_buffer_fill(SocketBuffer* sb, int wanted, BerStatus* status);

// Delivers n bytes to dst through the read-ahead area, receiving only when it is
// empty. Returns n (*status kOk); or, when a receive fails, the number delivered
// before it when that is at least 1, else -1 (*status tells why). Returns 0 when n
// is 0 or less. status may be null.
int socket_buffer_read(SocketBuffer* sb, void* dst, int n, BerStatus* status);

// Reads the identifier octets of an element from the socket and returns the tag, or
// BER_ERROR (*status tells why). Unlike ber_get_next it does not resume: octets
// taken by a failed call are gone. status may be null.
uint32_t socket_buffer_get_tag(SocketBuffer* sb, BerStatus* status);

// Reads one element from sb's socket into ber. When the whole element has arrived it
// returns the tag, stores the contents length through len (and in ber->len) and sets
// *status to kOk; ber->data then holds the contents, pos 0, end = length.
// Otherwise it returns BER_ERROR and *status tells why:
//  - kWouldBlock: call again with the same ber when the socket is readable; every
//    octet received so far is kept, identifier and length octets included, so a
//    message may arrive one byte per packet and the stream never goes out of step.
//    While the contents arrive, *ber->transfer_pos is the count received so far and
//    ber->len the total expected.
//  - kClosed, kSocketError: the connection is unusable.
//  - kBadElement: malformed identifier or length octets, a length of 0 (including
//    the indefinite form 0x80), or a length above BER_MAX_ELEMENT_LENGTH (refused
//    before anything is allocated); the stream cannot be trusted any more.
//  - kNoMemory: the contents buffer could not be allocated.
// Memory for the contents grows with the bytes that actually arrive (at most 64 KiB
// ahead of them), so an announced length alone never costs its size.
// A completed ber may be passed again to read the next element into it. len may be
// null.
uint32_t ber_get_next(SocketBuffer* sb, uint32_t* len, BerBuffer* ber, BerStatus* status);

// Sends the encoded element, data[0, pos), on sb's socket. Returns 0 once everything
// has been sent (*status kOk), and then frees the record (*ber becomes null) when
// free_after is non-zero. Returns -1 when a send fails (*status kWouldBlock, kClosed
// or kSocketError) or there is nothing to send (kBadElement); nothing is freed and
// ber->transfer_pos keeps the progress, so a later call with the same record sends
// only the rest. Never raises SIGPIPE. REQUIRES: *ber is not null. status may be null.
int ber_flush(SocketBuffer* sb, std::unique_ptr<BerBuffer>* ber, int free_after, BerStatus* status);

}  // namespace quarvel
