// BER decoding primitives and the format-driven decoder ber_scanf.
#include "ber/ber_decode.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <new>

namespace quarvel {
namespace {

// Turns the octets of a decoding buffer into C++ values. The element readers take a header through
// read_header and then the contents, sharing pos as their one cursor, so elements must be read in
// the order they lie in the buffer. For a constructed value, ber_first_member fixes the end
// offset, the caller consumes each member, and ber_members_complete compares pos with that end.
// ber_scanf drives the same readers from a format string.
size_t remaining(const BerBuffer* ber) { return ber->end > ber->pos ? ber->end - ber->pos : 0; }

// Reads identifier (and unless tag_only, length) octets through ber_read_bytes.
// Returns the tag, or BER_ERROR when they are malformed or run out.
uint32_t read_header(BerBuffer* ber, bool tag_only, BerHeader* header) {
  // The scanner reports how many octets it still lacks, so no contents octet is consumed by
  // mistake: for 30 82 01 00 the reads take 1, 1 and 2 octets. Four tag octets, one length octet
  // and four more are the most it can ask for, which fills the array exactly.
  unsigned char octets[BER_MAX_HEADER_OCTETS];
  size_t count = 0;
  for (;;) {
    int need = ber_scan_header(octets, count, tag_only, header);
    if (need < 0) return BER_ERROR;
    if (need == 0) return header->tag;
    auto n = static_cast<uint32_t>(need);
    if (ber_read_bytes(ber, octets + count, n) != n) return BER_ERROR;
    count += n;
  }
}

// The members of a SEQUENCE OF / SET OF, each decoded by get_member into the next
// slot of *array. Returns the last member's tag, `unchanged` when the value is empty,
// or BER_ERROR when a member fails or the value is malformed.
template <typename GetMember>
uint32_t get_members(BerBuffer* ber, std::vector<std::string>* array, uint32_t unchanged,
                     GetMember get_member) {
  array->clear();
  uint32_t len;
  size_t last;
  uint32_t result = unchanged;
  for (uint32_t tag = ber_first_member(ber, &len, &last); tag != BER_ERROR;
       tag = ber_next_member(ber, &len, last)) {
    array->emplace_back();
    // get_member must consume the whole member, because the next step peeks at wherever pos
    // stands.
    result = get_member(ber, &array->back());
    if (result == BER_ERROR) return BER_ERROR;
  }
  // The loop ends both after the last member and at an unreadable header, so only the position
  // tells a finished walk from a broken one.
  return ber_members_complete(ber, last) ? result : BER_ERROR;
}

// The end offset recorded for a constructed value that could not be entered; pos
// never reaches it, so the walk is reported as incomplete.
constexpr size_t kNoMembersEnd = static_cast<size_t>(-1);

}  // namespace

uint32_t ber_get_tag(BerBuffer* ber) {
  BerHeader header;
  return read_header(ber, true, &header);
}

uint32_t ber_get_header(BerBuffer* ber, uint32_t* len) {
  BerHeader header;
  uint32_t tag = read_header(ber, false, &header);
  if (tag != BER_ERROR && len) *len = header.len;
  return tag;
}

uint32_t ber_peek_tag(BerBuffer* ber, uint32_t* len) {
  size_t saved = ber->pos;
  uint32_t tag = ber_get_header(ber, len);
  // pos goes back after a failed read too, so a failed peek consumes nothing.
  ber->pos = saved;
  return tag;
}

int ber_get_int_contents(BerBuffer* ber, int32_t* value, uint32_t n) {
  if (n > 4) return -1;
  unsigned char octets[4];
  if (ber_read_bytes(ber, octets, n) != n) return -1;
  // Starting from all ones carries the sign into the octets not sent: the single octet 80 becomes
  // 0xFFFFFF80, which is -128, while 00 80 starts from zero and gives 128.
  uint32_t v = (n > 0 && (octets[0] & 0x80)) ? 0xFFFFFFFFu : 0;
  for (uint32_t i = 0; i < n; ++i) v = (v << 8) | octets[i];
  *value = static_cast<int32_t>(v);
  return static_cast<int>(n);
}

uint32_t ber_get_int(BerBuffer* ber, int32_t* value) {
  uint32_t len;
  uint32_t tag = ber_get_header(ber, &len);
  if (tag == BER_ERROR) return BER_ERROR;
  if (ber_get_int_contents(ber, value, len) != static_cast<int>(len)) return BER_ERROR;
  return tag;
}

uint32_t ber_get_boolean(BerBuffer* ber, int* out) {
  int32_t value;
  uint32_t tag = ber_get_int(ber, &value);
  // The integer is stored as it is, so a contents octet of FF arrives as -1; test for non-zero,
  // not for 1.
  if (tag != BER_ERROR) *out = value;
  return tag;
}

uint32_t ber_get_string_into(BerBuffer* ber, char* buf, uint32_t* size) {
  uint32_t len;
  uint32_t tag = ber_get_header(ber, &len);
  // Testing for 0 first keeps *size - 1 from wrapping to a huge limit. One byte is kept for the
  // NUL, so a buffer of 4 takes at most 3 octets.
  if (tag == BER_ERROR || *size == 0 || len > *size - 1) return BER_ERROR;
  if (ber_read_bytes(ber, buf, len) != len) return BER_ERROR;
  buf[len] = '\0';
  *size = len;
  return tag;
}

uint32_t ber_get_string_dup(BerBuffer* ber, std::string* out) {
  out->clear();
  uint32_t len;
  uint32_t tag = ber_get_header(ber, &len);
  // The announced length is compared with what is left before resize, so a few octets claiming a
  // huge string cannot cause a huge allocation.
  if (tag == BER_ERROR || len > remaining(ber)) return BER_ERROR;
  out->resize(len);
  ber_read_bytes(ber, out->data(), len);  // all of it: checked against what remains
  return tag;
}

uint32_t ber_get_octet_string(BerBuffer* ber, std::unique_ptr<OctetString>* out) {
  out->reset(new (std::nothrow) OctetString());
  if (!*out) return BER_ERROR;
  return ber_get_string_dup(ber, out->get());
}

uint32_t ber_get_bit_string(BerBuffer* ber, std::string* bits, uint32_t* nbits) {
  bits->clear();
  uint32_t len;
  uint32_t tag = ber_get_header(ber, &len);
  if (tag == BER_ERROR || len == 0 || len > remaining(ber)) return BER_ERROR;
  unsigned char unused;
  ber_read_bytes(ber, &unused, 1);
  // The first contents octet counts the unused bits and is not data, and len is known to be at
  // least 1 here. Contents 04 A0 give one data octet and 8 - 4 = 4 bits.
  uint32_t data_octets = len - 1;
  if (unused > 7 || (data_octets == 0 && unused != 0)) return BER_ERROR;
  bits->resize(data_octets);
  ber_read_bytes(ber, bits->data(), data_octets);
  *nbits = 8 * data_octets - unused;
  return tag;
}

uint32_t ber_get_null(BerBuffer* ber) {
  uint32_t len;
  uint32_t tag = ber_get_header(ber, &len);
  return (tag == BER_ERROR || len != 0) ? BER_ERROR : tag;
}

uint32_t ber_first_member(BerBuffer* ber, uint32_t* len, size_t* last) {
  // A value left out at the very end of the buffer reads as an empty one.
  if (remaining(ber) == 0) {
    *last = ber->pos;
    return BER_ERROR;
  }
  uint32_t outer_len;
  if (ber_get_header(ber, &outer_len) == BER_ERROR || outer_len > remaining(ber)) {
    *last = kNoMembersEnd;
    return BER_ERROR;
  }
  *last = ber->pos + outer_len;
  // An empty value such as 30 00 leaves pos equal to *last, so ber_members_complete reports true
  // although no member was found.
  if (*last == ber->pos) return BER_ERROR;
  return ber_peek_tag(ber, len);
}

uint32_t ber_next_member(BerBuffer* ber, uint32_t* len, size_t last) {
  // A member that overran the value leaves pos beyond last; the walk stops here and
  // ber_members_complete then reports false.
  if (ber->pos >= last) return BER_ERROR;
  return ber_peek_tag(ber, len);
}

bool ber_members_complete(const BerBuffer* ber, size_t last) { return ber->pos == last; }

uint32_t ber_scanf(BerBuffer* ber, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  uint32_t rc = 0;
  // A failure ends the loop instead of returning, so va_end is reached on every path. Arguments
  // must match the format in number and exact pointer type, since va_arg cannot check them.
  for (const char* f = format; *f != '\0' && rc != BER_ERROR; ++f) {
    switch (*f) {
      case 'a':
        rc = ber_get_string_dup(ber, va_arg(ap, std::string*));
        break;
      case 'b':
        rc = ber_get_boolean(ber, va_arg(ap, int*));
        break;
      case 'e':
      case 'i':
        rc = ber_get_int(ber, va_arg(ap, int32_t*));
        break;
      case 'l':
        rc = ber_peek_tag(ber, va_arg(ap, uint32_t*));
        break;
      case 'n':
        rc = ber_get_null(ber);
        break;
      case 'o':
        rc = ber_get_string_dup(ber, va_arg(ap, OctetString*));
        break;
      case 'O':
        rc = ber_get_octet_string(ber, va_arg(ap, std::unique_ptr<OctetString>*));
        break;
      case 'B': {
        // The first argument is fetched in its own statement because the evaluation order of
        // function arguments is unspecified; two va_arg calls in one argument list could swap
        // them.
        auto* bits = va_arg(ap, std::string*);
        rc = ber_get_bit_string(ber, bits, va_arg(ap, uint32_t*));
        break;
      }
      case 's': {
        char* buf = va_arg(ap, char*);
        rc = ber_get_string_into(ber, buf, va_arg(ap, uint32_t*));
        break;
      }
      case 't':
      case 'T': {
        auto* tag = va_arg(ap, uint32_t*);
        // The result is stored even on failure, so the caller's tag then holds BER_ERROR.
        rc = *f == 't' ? ber_peek_tag(ber, nullptr) : ber_get_header(ber, nullptr);
        *tag = rc;
        break;
      }
      case 'v':
        // The current rc goes in as the result for an empty list, so an earlier item's tag is
        // kept.
        rc = get_members(ber, va_arg(ap, std::vector<std::string>*), rc, ber_get_string_dup);
        break;
      case 'V':
        rc = get_members(ber, va_arg(ap, ValueArray*), rc, ber_get_string_dup);
        break;
      case 'x': {
        uint32_t len;
        rc = ber_get_header(ber, &len);
        // Capping the step at what remains keeps pos from passing end, so a skipped element that
        // is cut short ends the buffer without failing the item.
        if (rc != BER_ERROR) ber->pos += std::min<size_t>(len, remaining(ber));
        break;
      }
      case '{':
      case '[':
        // For "{v}" the header must stay unread, because get_members enters the value itself. At
        // the end of the format f[1] is the terminating NUL.
        if (f[1] != 'v' && f[1] != 'V') rc = ber_get_header(ber, nullptr);
        break;
      // pos does not jump to the end of the value, so the next item reads from any member left
      // unread.
      case '}':
      case ']':
        break;
      default:
        fprintf(stderr, "unknown fmt %c\n", *f);
        rc = BER_ERROR;
        break;
    }
  }
  va_end(ap);
  return rc;
}

}  // namespace quarvel
