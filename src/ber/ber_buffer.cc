// BER element buffers: creation, byte-level reads and writes, block-wise growth,
// the identifier/length octet rules, and the OctetString helpers.
#include "ber/ber_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace quarvel {

// Keeps one BER element in a growable byte vector and moves bytes in and out of it. Decoding
// starts with ber_init_read and consumes through ber_read_bytes; encoding appends through
// ber_write_bytes, which calls ber_grow when room runs out, and ber_encoded then views the result.
// ber_scan_header stands apart: it works on a plain octet array and keeps no state, so a caller
// can repeat it as more octets arrive.
std::unique_ptr<BerBuffer> ber_alloc() { return ber_alloc_with_options(0); }

std::unique_ptr<BerBuffer> ber_alloc_with_options(uint8_t options) {
  std::unique_ptr<BerBuffer> ber(new (std::nothrow) BerBuffer());
  if (ber) ber->options = options;
  return ber;
}

void ber_init_read(BerBuffer* ber, std::string_view bytes) {
  ber->data.assign(bytes.begin(), bytes.end());
  ber->pos = 0;
  ber->end = bytes.size();
  ber->open.reset();
  ber->transfer_pos.reset();
  ber->header_count = 0;
}

// The view points into data, so a later write that grows the buffer can invalidate it.
std::string_view ber_encoded(const BerBuffer& ber) {
  return std::string_view(ber.data.data(), std::min(ber.pos, ber.data.size()));
}

uint32_t ber_read_bytes(BerBuffer* ber, void* dst, uint32_t n) {
  size_t left = ber->end > ber->pos ? ber->end - ber->pos : 0;
  size_t count = std::min<size_t>(n, left);
  if (count > 0) {
    std::memcpy(dst, ber->data.data() + ber->pos, count);
    ber->pos += count;
  }
  return static_cast<uint32_t>(count);
}

// src must not point into this buffer's own data, since growth may move the storage before the
// copy.
int ber_write_bytes(BerBuffer* ber, const void* src, uint32_t n, int outside_open) {
  bool into_open = ber->open && !outside_open;
  size_t at = into_open ? ber->open->write_pos : ber->pos;
  // Several values opened in a row reserve header room without writing, so the
  // write position may lie past `end`; grow until the bytes fit.
  while (at + n > ber->end) {
    if (ber_grow(ber, n) != 0) return -1;
  }
  if (n > 0) std::memcpy(ber->data.data() + at, src, n);
  if (into_open) {
    ber->open->write_pos += n;
    ber->open->contents_len += n;
  } else {
    ber->pos += n;
  }
  return static_cast<int>(n);
}

int ber_grow(BerBuffer* ber, uint32_t n) {
  // Rounding down never shrinks the buffer, because at least one block is added: 1500 bytes with n
  // = 1 become 2048.
  size_t have = ber->data.size() / BER_BLOCK_SIZE;
  size_t need = n < BER_BLOCK_SIZE ? 1 : (n + BER_BLOCK_SIZE - 1) / BER_BLOCK_SIZE;
  try {
    ber->data.resize((have + need) * BER_BLOCK_SIZE);
  } catch (const std::bad_alloc&) {
    // A failed resize leaves data as it was, and end is not yet touched.
    return -1;
  }
  ber->end = ber->data.size();
  return 0;
}

int ber_scan_header(const unsigned char* octets, size_t count, bool tag_only, BerHeader* out) {
  if (count < 1) return 1;
  size_t tag_octets = 1;
  if ((octets[0] & 0x1F) == 0x1F) {
    // Up to three more identifier octets; the last one has its top bit clear.
    for (tag_octets = 2;; ++tag_octets) {
      if (count < tag_octets) return 1;
      if ((octets[tag_octets - 1] & 0x80) == 0) break;
      if (tag_octets == 4) return -1;
    }
  }
  uint32_t tag = 0;
  for (size_t i = 0; i < tag_octets; ++i) tag = (tag << 8) | octets[i];
  uint32_t len = 0;
  size_t size = tag_octets;
  if (!tag_only) {
    if (count < size + 1) return 1;
    unsigned char first = octets[size++];
    if ((first & 0x80) == 0) {
      len = first;
    } else {
      // The octet 0x80 gives k = 0, so len stays 0; 82 01 00 gives k = 2 and len 256.
      size_t k = first & 0x7F;
      if (k > 4) return -1;
      if (count < size + k) return static_cast<int>(size + k - count);
      for (size_t i = 0; i < k; ++i) len = (len << 8) | octets[size + i];
      size += k;
    }
  }
  // out is written only here, so an incomplete or malformed header leaves it unchanged.
  out->tag = tag;
  out->len = len;
  out->size = size;
  return 0;
}

}  // namespace quarvel
