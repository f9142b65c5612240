// BER decoding from a BerBuffer: identifier and length octets, INTEGER/ENUMERATED,
// BOOLEAN, NULL, OCTET STRING in three output shapes, BIT STRING, iteration over the
// members of a SEQUENCE OF / SET OF, and the format-driven decoder ber_scanf.
//
// The subset of BER that LDAP needs: definite lengths of at most four length octets,
// integers of at most four contents octets, primitive strings only. No routine checks
// the class or number of the tag it finds: each returns the tag and the caller
// compares it where it matters. Every routine reads through ber_read_bytes, moves
// `pos` forward and never reads past `end`; every routine that returns a tag returns
// BER_ERROR on failure. No routine allocates more than the bytes that remain in the
// buffer: a string or array whose announced length exceeds them fails before any
// allocation. Outputs are left wherever the failure stopped them and are owned by
// the caller in every case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ber/ber_buffer.h"

namespace quarvel {

// Reads the identifier octets of the next element and returns the tag: one octet, or
// when its low five bits are all ones up to three more, ending at the first whose top
// bit is clear (0x1F 0x81 0x00 gives 0x1F8100). Longer or missing octets fail.
uint32_t ber_get_tag(BerBuffer* ber);

// Reads the identifier and length octets of the next element; returns the tag and
// stores the contents length through len (may be null). pos is left at the first
// contents octet. The length is not checked against what remains.
uint32_t ber_get_header(BerBuffer* ber, uint32_t* len);

// As ber_get_header, then puts pos back where it was.
uint32_t ber_peek_tag(BerBuffer* ber, uint32_t* len);

// Reads n contents octets as a big-endian two's-complement integer, sign-extended to
// 32 bits (n = 0 gives 0). Returns n, or -1 when n > 4 or fewer octets remain.
int ber_get_int_contents(BerBuffer* ber, int32_t* value, uint32_t n);

// Reads an element whose contents are a two's-complement integer (any tag) into
// *value and returns the tag.
uint32_t ber_get_int(BerBuffer* ber, int32_t* value);

// Reads an element as ber_get_int does and stores 0 (false) or the non-zero value
// (true) through out; returns the tag.
uint32_t ber_get_boolean(BerBuffer* ber, int* out);

// Reads a string element into buf, which holds *size bytes, adds a NUL and stores the
// contents length through size; returns the tag. The length must be at most
// *size - 1 (a buffer of size 0 takes nothing and fails).
uint32_t ber_get_string_into(BerBuffer* ber, char* buf, uint32_t* size);

// Reads a string element into *out (replacing its value); returns the tag. The
// contents may hold NUL bytes; out->c_str() adds the terminating NUL.
uint32_t ber_get_string_dup(BerBuffer* ber, std::string* out);

// Stores a new empty OctetString through out first (so a failure still leaves a
// record to free), then reads a string element into it; returns the tag.
uint32_t ber_get_octet_string(BerBuffer* ber, std::unique_ptr<OctetString>* out);

// Reads a BIT STRING: its data octets into *bits and the number of bits through
// nbits; returns the tag. Fails for length 0, and for an unused-bits octet above 7
// (or above 0 when there are no data octets), which would make the bit count wrap.
uint32_t ber_get_bit_string(BerBuffer* ber, std::string* bits, uint32_t* nbits);

// Reads an element whose length must be 0; returns the tag.
uint32_t ber_get_null(BerBuffer* ber);

// Enters a constructed value: reads its identifier and length octets, stores the
// offset one past its contents through last, and returns the tag (and through len
// the length) of its first member without reading it. Returns BER_ERROR when the
// value is empty (or left out: the buffer has ended), and when it is malformed or
// announces more contents than remain in the buffer; ber_members_complete tells
// these apart.
uint32_t ber_first_member(BerBuffer* ber, uint32_t* len, size_t* last);

// After the caller has read a member, returns the tag and length of the next one
// without reading it, or BER_ERROR when pos has reached (or passed) last, or the
// next member's header cannot be read.
uint32_t ber_next_member(BerBuffer* ber, uint32_t* len, size_t last);

// After a walk over the members ended (ber_first_member or ber_next_member returned
// BER_ERROR): true when it ended exactly at the end of the constructed value, so
// every member was seen (an empty value included); false when the value or one of
// its members was malformed: a header that cannot be read, a value announcing more
// than the buffer holds, or a member running past the end of the value. A false
// result is a decoding error of the whole request.
bool ber_members_complete(const BerBuffer* ber, size_t last);

// Decodes the items described by format, in order, taking each item's arguments from
// the argument list; stops after the first item that fails. Returns the last item's
// result: the tag of the last element read, 0 for an empty format (or one whose items
// all leave the result unchanged), or BER_ERROR as soon as an item fails. No item
// checks the tag it reads.
//
//   a  std::string*             a string element (ber_get_string_dup)
//   b  int*                     a BOOLEAN (ber_get_boolean)
//   e  int32_t*                 an ENUMERATED (ber_get_int)
//   i  int32_t*                 an INTEGER (ber_get_int)
//   l  uint32_t*                the next element's length; nothing consumed (ber_peek_tag)
//   n  (none)                   a NULL (ber_get_null)
//   o  OctetString*             a string element into the caller's OctetString
//   O  std::unique_ptr<OctetString>*  a string element into a new OctetString
//                               (ber_get_octet_string)
//   B  std::string*, uint32_t*  a BIT STRING: data octets and bit count
//   s  char*, uint32_t*         a string element into a caller buffer; in: buffer size,
//                               out: string length (ber_get_string_into)
//   t  uint32_t*                the next element's tag; nothing consumed
//   T  uint32_t*                the next element's tag; its identifier and length
//                               octets are consumed
//   v  std::vector<std::string>*  SEQUENCE OF / SET OF strings, each member by
//                               ber_get_string_dup; result of the last member
//   V  ValueArray*              as v, each member as an OctetString
//   x  (none)                   the next element is skipped whole (never past end)
//   { [ (none)                  enter a constructed value (its header is consumed);
//                               nothing when the next character is v or V, which
//                               enter the value themselves
//   } ] (none)                  nothing: unnamed members stay unread; result unchanged
//   other: "unknown fmt %c\n" on standard error, and BER_ERROR.
//
// For v and V the array is cleared first; an empty constructed value leaves it empty
// and the result unchanged; a member that fails, or a malformed value (as
// ber_members_complete tells), fails the item.
uint32_t ber_scanf(BerBuffer* ber, const char* format, ...);

}  // namespace quarvel
