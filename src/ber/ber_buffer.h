// BER element buffers: the record that holds one element being decoded or built,
// the record of a SEQUENCE/SET that is open while encoding, the byte-level read and
// write operations the decoder and encoder go through, the identifier/length octet
// rules shared by the socket reader and the decoder, and the OctetString helpers.
//
// Positions inside a buffer are byte offsets from the start of `data` (not pointers),
// so growing the buffer never invalidates them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "ber/octet_string.h"

namespace quarvel {

// The failure result of every codec routine that returns a tag or a length, and the
// "use the default tag" marker where a tag is an input.
inline constexpr uint32_t BER_ERROR = 0xFFFFFFFFu;

// Option bit of a BerBuffer: lengths of constructed values are written in minimal
// definite form. Without it they are written as 0x84 followed by four octets.
inline constexpr uint8_t BER_OPT_DER = 0x01;

// The longest element the socket reader accepts. An element announcing more is
// refused before anything is allocated for it.
inline constexpr uint32_t BER_MAX_ELEMENT_LENGTH = 16u * 1024 * 1024;

// Identifier octets (at most 4) plus length octets (at most 1 + 4).
inline constexpr size_t BER_MAX_HEADER_OCTETS = 9;

// Encoding buffers grow in whole blocks of this size.
inline constexpr size_t BER_BLOCK_SIZE = 1024;

struct BerBuffer;

// One SEQUENCE or SET being encoded and not yet closed. The open values of a buffer
// form a stack, innermost first, through BerBuffer::open and `outer`. From
// header_pos the buffer holds a reserved header area of (tag octets + 5) bytes,
// then the contents written so far, ending at write_pos.
struct OpenConstructed {
  BerBuffer* owner = nullptr;
  uint32_t contents_len = 0;               // contents octets written into this value so far
  uint32_t tag = 0;                        // the value's tag
  size_t header_pos = 0;                   // where the value's identifier octets go
  size_t write_pos = 0;                    // where the next contents octet goes
  std::unique_ptr<OpenConstructed> outer;  // the enclosing open value, or null
};

// One BER element: either the contents octets of an element received from a client
// (being decoded), or an element being built (being encoded) before it is sent.
//
// Receiving: `data` holds only the contents octets; `tag` and `len` describe the
// element; pos is the read position and end one past the last contents byte.
// Encoding: `data.size()` is the allocated size (a multiple of BER_BLOCK_SIZE) and
// equals `end`; the finished element lies in data[0, pos).
// Move-only; one thread at a time.
struct BerBuffer {
  std::vector<char> data;
  size_t pos = 0;
  size_t end = 0;
  std::unique_ptr<OpenConstructed> open;  // innermost open constructed value
  uint32_t tag = BER_ERROR;               // received tag, or the tag for the next encoded item
  uint32_t len = 0;                       // length of the element received
  int explicit_tag = 0;  // set by the encoder when `tag` was given for the next item
  uint8_t options = 0;   // BER_OPT_DER or 0
  // Resume point of a transfer in progress: while receiving, the next contents byte
  // to receive (so also the count received); while sending, the next byte to send.
  std::optional<size_t> transfer_pos;
  // Identifier and length octets of the element being received, kept across calls
  // until the header is complete.
  unsigned char header[BER_MAX_HEADER_OCTETS] = {};
  size_t header_count = 0;
};

// Returns a new empty buffer for receiving (options 0, tag BER_ERROR, no data), or
// null when memory is exhausted.
std::unique_ptr<BerBuffer> ber_alloc();

// Returns a new empty buffer with the given option byte (BER_OPT_DER or 0), tag
// BER_ERROR and no data, or null when memory is exhausted.
std::unique_ptr<BerBuffer> ber_alloc_with_options(uint8_t options);

// Makes `ber` a decoding buffer over a copy of `bytes`: pos 0, end = size. Any
// earlier contents and open values are dropped.
void ber_init_read(BerBuffer* ber, std::string_view bytes);

// The finished encoded element, data[0, pos).
std::string_view ber_encoded(const BerBuffer& ber);

// Copies min(n, end - pos) bytes from pos to dst, advances pos by that many and
// returns the count (0 when nothing is left). The decoder reads only through this.
uint32_t ber_read_bytes(BerBuffer* ber, void* dst, uint32_t n);

// Appends n bytes and returns n, or -1 when the buffer cannot grow (the element being
// built is then abandoned). With outside_open zero and a value open, the bytes go to
// the innermost open value's write_pos (which advances, as does its contents_len) and
// pos stays; otherwise they go to pos, which advances. Grows the buffer first when
// the bytes would pass `end`. The encoder writes only through this.
int ber_write_bytes(BerBuffer* ber, const void* src, uint32_t n, int outside_open);

// Enlarges the data buffer by whole 1024-byte blocks: one block when n < 1024, else
// ceil(n / 1024) blocks, added to the whole blocks it has. Contents are kept and so
// are all positions (they are offsets). Returns 0, or -1 when memory is exhausted.
int ber_grow(BerBuffer* ber, uint32_t n);

// The identifier and length octets at the start of an element.
struct BerHeader {
  uint32_t tag = 0;  // the identifier octets as one big-endian number
  uint32_t len = 0;  // the contents length (0 for the indefinite form 0x80)
  size_t size = 0;   // number of identifier and length octets
};

// Examines the first `count` octets of an element's header (identifier octets, then,
// unless tag_only, the length octets). Returns 0 when they hold a complete header
// (stored through out), a positive number of further octets needed before it can
// tell more, or -1 when they are malformed: identifier octets longer than four, or
// more than four length octets. A tag whose first octet has its low five bits all
// ones continues in up to three more octets, ending at the first with its top bit
// clear. Shared by the socket reader (which may receive a header in pieces) and the
// decoder.
int ber_scan_header(const unsigned char* octets, size_t count, bool tag_only, BerHeader* out);

}  // namespace quarvel
