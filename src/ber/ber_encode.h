// BER encoding into a BerBuffer: identifier and length octets, INTEGER, ENUMERATED,
// BOOLEAN, NULL, OCTET STRING, BIT STRING, SEQUENCE and SET with nesting, and the
// format-driven encoder ber_printf, through which results and search entries are built.
//
// Constructed values are written in one pass: opening one reserves room for its
// header (tag octets + 5), closing it fills the header in. With BER_OPT_DER on the
// buffer every length is minimal (the contents of a closed value move down once when
// its length needs fewer than five octets); without it the lengths of constructed
// values are always 0x84 followed by four octets. Primitive values always get minimal
// lengths.
//
// A tag is the number whose big-endian significant octets are the identifier octets
// (0x30 SEQUENCE, 0x61 application-constructed 1, 0x80 context-primitive 0). A tag
// argument of BER_ERROR means the routine's default tag.
//
// Every routine returns the number of octets it wrote (identifier, length and
// contents together), or -1 when the buffer cannot grow or an open-value record
// cannot be allocated; the buffer is then unusable and the caller frees it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ber/ber_buffer.h"

namespace quarvel {

// Number of octets of a tag: its significant octets, 1 to 4.
int ber_tag_length(uint32_t tag);

// Number of octets of a minimal definite length: 1 up to 127, 2 up to 0xFF, 3 up to
// 0xFFFF, 4 up to 0xFFFFFF, else 5.
int ber_len_octets(uint32_t len);

// Writes the tag's significant octets. outside_open as for ber_write_bytes.
int ber_put_tag(BerBuffer* ber, uint32_t tag, int outside_open);

// Writes a minimal definite length: one octet up to 127, else 0x80 + n and the n
// significant octets, big-endian.
int ber_put_len(BerBuffer* ber, uint32_t len, int outside_open);

// Writes tag, length and the minimal two's-complement contents of value (1 to 4
// octets: 0 is 00, 128 is 00 80, -129 is FF 7F). The tag is used as given.
int ber_put_int_or_enum(BerBuffer* ber, int32_t value, uint32_t tag);

int ber_put_int(BerBuffer* ber, int32_t value, uint32_t tag);   // default tag 0x02
int ber_put_enum(BerBuffer* ber, int32_t value, uint32_t tag);  // default tag 0x0A

// An OCTET STRING of len bytes (default tag 0x04).
int ber_put_octet_string(BerBuffer* ber, const char* bytes, uint32_t len, uint32_t tag);

// An OCTET STRING of the characters of a NUL-terminated string (default tag 0x04).
int ber_put_string(BerBuffer* ber, const char* s, uint32_t tag);

// A BIT STRING of nbits bits (default tag 0x03): the unused-bits octet, then the first
// ceil(nbits / 8) octets of bits.
int ber_put_bit_string(BerBuffer* ber, const char* bits, uint32_t nbits, uint32_t tag);

int ber_put_null(BerBuffer* ber, uint32_t tag);  // default tag 0x05, length 0

// One contents octet, 0xFF for a non-zero value, else 0x00 (default tag 0x01).
int ber_put_boolean(BerBuffer* ber, int value, uint32_t tag);

// Opens a constructed value with the given tag (written when it closes) and returns
// 0, or -1 when its record cannot be allocated. Nothing is written yet.
int ber_start_constructed(BerBuffer* ber, uint32_t tag);
int ber_start_sequence(BerBuffer* ber, uint32_t tag);  // default tag 0x30
int ber_start_set(BerBuffer* ber, uint32_t tag);       // default tag 0x31

// Closes the innermost open value: writes its header, moves its contents next to it
// when the length is shorter than reserved, and accounts the whole value to the
// enclosing one. Returns the value's total octets, or -1 when the buffer cannot grow
// or no value is open.
int ber_end_constructed(BerBuffer* ber);

// Encodes the items described by format, in order, taking each item's arguments from
// the argument list; stops after the first item that fails. Returns the last item's
// result (0 for an empty format), or -1 after a failure. Each item uses the buffer's
// `tag` field as its tag: BER_ERROR (the default) unless the item right before it was
// a `t`.
//
//   b  int                      BOOLEAN (ber_put_boolean)
//   e  int32_t                  ENUMERATED (ber_put_enum)
//   i  int32_t                  INTEGER (ber_put_int)
//   n  (none)                   NULL (ber_put_null)
//   o  const char*, uint32_t    OCTET STRING of the bytes and length, e.g.
//                               os.data(), (uint32_t)os.size() (ber_put_octet_string)
//   s  const char*              OCTET STRING of a NUL-terminated string (ber_put_string)
//   B  const char*, uint32_t    BIT STRING of the bits and bit count (ber_put_bit_string)
//   t  uint32_t                 the tag for the next item only; result unchanged
//   v  const std::vector<std::string>*  each string by ber_put_string (its c_str()),
//                               all with the same tag; null or empty: result unchanged
//   V  const ValueArray*        each value by ber_put_octet_string (all its bytes)
//   {  (none)                   open a SEQUENCE (ber_start_sequence); result 0
//   [  (none)                   open a SET (ber_start_set); result 0
//   } ] (none)                  close the innermost value, whichever it is; result its
//                               octets
//   other: "unknown fmt %c\n" on standard error, and -1.
//
// The tag given to { or [ is written when the matching } or ] closes the value.
int ber_printf(BerBuffer* ber, const char* format, ...);

}  // namespace quarvel
