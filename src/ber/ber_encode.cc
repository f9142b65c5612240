// BER encoding primitives, one-pass constructed values and the format-driven encoder
// ber_printf.
#include "ber/ber_encode.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

namespace quarvel {
namespace {

// Encodes values into a BerBuffer, either through the single ber_put routines or through
// ber_printf, which maps format characters onto them. Primitive values are written at once as tag,
// minimal length and contents. Constructed values form a stack headed by ber->open: starting one
// records where its header belongs and leaves a gap, and ending one fills the gap, closes up
// unused room and adds the total to the enclosing value. Starts and ends must therefore be paired,
// innermost first. The tag and explicit_tag fields carry a t item's tag to the next item.
uint32_t or_default(uint32_t tag, uint32_t default_tag) {
  return tag == BER_ERROR ? default_tag : tag;
}

// Stores the last n octets of value, big-endian, at out. Returns n.
int put_big_endian(unsigned char* out, uint32_t value, int n) {
  // The most significant of the n octets comes first: 300 with n = 2 gives 01 2C. Higher octets
  // are dropped, so n must cover the value.
  for (int i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(value >> (8 * (n - 1 - i)));
  return n;
}

// Number of significant octets of a non-zero length, 1 to 4.
int significant_octets(uint32_t value) {
  // The loop stops at one octet, so 0 also yields 1.
  int n = 4;
  while (n > 1 && (value >> (8 * (n - 1))) == 0) --n;
  return n;
}

// Writes tag, minimal length and len contents octets; returns their total or -1.
int put_primitive(BerBuffer* ber, uint32_t tag, const void* contents, uint32_t len) {
  // Tag and length may take several octets, so their counts are kept for the total. A failure part
  // way leaves the earlier octets in the buffer.
  int t = ber_put_tag(ber, tag, 0);
  if (t < 0) return -1;
  int l = ber_put_len(ber, len, 0);
  if (l < 0) return -1;
  if (ber_write_bytes(ber, contents, len, 0) < 0) return -1;
  return t + l + static_cast<int>(len);
}

}  // namespace

int ber_tag_length(uint32_t tag) { return significant_octets(tag); }

// Must agree with what ber_put_len writes: ber_end_constructed uses this count to decide how far
// the contents move.
int ber_len_octets(uint32_t len) {
  if (len <= 0x7F) return 1;
  return 1 + significant_octets(len);
}

int ber_put_tag(BerBuffer* ber, uint32_t tag, int outside_open) {
  unsigned char octets[4];
  int n = put_big_endian(octets, tag, ber_tag_length(tag));
  return ber_write_bytes(ber, octets, n, outside_open);
}

int ber_put_len(BerBuffer* ber, uint32_t len, int outside_open) {
  // One octet for the count and at most four for the length. 300 is written as 82 01 2C.
  unsigned char octets[5];
  int n = 1;
  if (len <= 0x7F) {
    octets[0] = static_cast<unsigned char>(len);
  } else {
    int k = significant_octets(len);
    octets[0] = static_cast<unsigned char>(0x80 + k);
    n += put_big_endian(octets + 1, len, k);
  }
  return ber_write_bytes(ber, octets, n, outside_open);
}

int ber_put_int_or_enum(BerBuffer* ber, int32_t value, uint32_t tag) {
  auto u = static_cast<uint32_t>(value);
  unsigned char sign = value < 0 ? 0xFF : 0x00;
  // The highest octet that is not a pure sign extension.
  int high = 3;
  while (high > 0 && static_cast<unsigned char>(u >> (8 * high)) == sign) --high;
  int n = high + 1;
  // The top bit of the first octet is read back as the sign. For 128 high is 0 and the octet 80
  // would look negative, so n becomes 2 and the result is 00 80. With high at 3 that bit is the
  // sign of value itself, so n does not exceed 4.
  bool top_bit = (u >> (8 * high + 7)) & 1;
  if (top_bit != (value < 0)) ++n;  // one more octet carries the sign
  unsigned char octets[4];
  put_big_endian(octets, u, n);
  return put_primitive(ber, tag, octets, static_cast<uint32_t>(n));
}

int ber_put_int(BerBuffer* ber, int32_t value, uint32_t tag) {
  return ber_put_int_or_enum(ber, value, or_default(tag, 0x02));
}

int ber_put_enum(BerBuffer* ber, int32_t value, uint32_t tag) {
  return ber_put_int_or_enum(ber, value, or_default(tag, 0x0A));
}

int ber_put_octet_string(BerBuffer* ber, const char* bytes, uint32_t len, uint32_t tag) {
  return put_primitive(ber, or_default(tag, 0x04), bytes, len);
}

int ber_put_string(BerBuffer* ber, const char* s, uint32_t tag) {
  // The length ends at the first NUL; data with embedded NULs has to go through
  // ber_put_octet_string.
  return ber_put_octet_string(ber, s, static_cast<uint32_t>(std::strlen(s)), tag);
}

int ber_put_bit_string(BerBuffer* ber, const char* bits, uint32_t nbits, uint32_t tag) {
  // Dividing before rounding up avoids the overflow that nbits + 7 could cause. For 10 bits this
  // gives 2 data octets, 6 unused bits and an encoded length of 3.
  uint32_t data_octets = nbits / 8 + (nbits % 8 != 0);
  auto unused = static_cast<unsigned char>(8 * data_octets - nbits);
  int t = ber_put_tag(ber, or_default(tag, 0x03), 0);
  if (t < 0) return -1;
  int l = ber_put_len(ber, data_octets + 1, 0);
  if (l < 0) return -1;
  if (ber_write_bytes(ber, &unused, 1, 0) < 0) return -1;
  if (ber_write_bytes(ber, bits, data_octets, 0) < 0) return -1;
  return t + l + 1 + static_cast<int>(data_octets);
}

int ber_put_null(BerBuffer* ber, uint32_t tag) {
  return put_primitive(ber, or_default(tag, 0x05), nullptr, 0);
}

int ber_put_boolean(BerBuffer* ber, int value, uint32_t tag) {
  unsigned char octet = value ? 0xFF : 0x00;
  return put_primitive(ber, or_default(tag, 0x01), &octet, 1);
}

int ber_start_constructed(BerBuffer* ber, uint32_t tag) {
  std::unique_ptr<OpenConstructed> value(new (std::nothrow) OpenConstructed());
  if (!value) return -1;
  value->owner = ber;
  // A nested value starts at its parent's write position, the outermost one at pos. This must be
  // read before ber->open is moved into outer.
  value->header_pos = ber->open ? ber->open->write_pos : ber->pos;
  value->tag = tag;
  // Contents start behind the largest header possible for this tag, since the length is not known
  // yet. With tag 0x30 at offset 0 they start at 6, and a value nested directly inside has its own
  // contents start at 12.
  value->write_pos = value->header_pos + ber_tag_length(tag) + 5;
  value->outer = std::move(ber->open);
  ber->open = std::move(value);
  return 0;
}

int ber_start_sequence(BerBuffer* ber, uint32_t tag) {
  return ber_start_constructed(ber, or_default(tag, 0x30));
}

int ber_start_set(BerBuffer* ber, uint32_t tag) {
  return ber_start_constructed(ber, or_default(tag, 0x31));
}

int ber_end_constructed(BerBuffer* ber) {
  OpenConstructed* value = ber->open.get();
  if (!value) return -1;
  const uint32_t L = value->contents_len;
  const int t = ber_tag_length(value->tag);
  const bool der = ber->options & BER_OPT_DER;
  // The number of length octets that will really be used. Anything below 5 leaves a gap between
  // header and contents.
  const int m = der ? ber_len_octets(L) : 5;
  const size_t reserved_contents = value->header_pos + t + 5;

  if (!value->outer) {
    // Outermost: the header goes to pos (== header_pos) through the normal writes.
    if (ber_put_tag(ber, value->tag, 1) < 0) return -1;
    if (der) {
      if (ber_put_len(ber, L, 1) < 0) return -1;
    } else {
      unsigned char octets[5] = {0x84};
      put_big_endian(octets + 1, L, 4);
      if (ber_write_bytes(ber, octets, 5, 1) < 0) return -1;
    }
    // The header is already in place and takes no more than the reserved room, so it has not
    // touched the contents. With L = 3 and tag 0x30 they move from offset 6 to 2; source and
    // destination can overlap, hence memmove.
    if (m < 5) {
      std::memmove(ber->data.data() + value->header_pos + t + m,
                   ber->data.data() + reserved_contents, L);
    }
    ber->pos += L;
  } else {
    // Nested: the header is written in place into the reserved area, which an empty
    // value may not yet have inside the buffer.
    while (reserved_contents > ber->end) {
      if (ber_grow(ber, static_cast<uint32_t>(t + 5)) != 0) return -1;
    }
    unsigned char header[BER_MAX_HEADER_OCTETS];
    int n = put_big_endian(header, value->tag, t);
    if (!der) {
      header[n++] = 0x84;
      n += put_big_endian(header + n, L, 4);
    } else if (m == 1) {
      header[n++] = static_cast<unsigned char>(L);
    } else {
      // The low bits count the length octets that follow: L = 300 has m = 3 and gives 82 01 2C.
      header[n++] = static_cast<unsigned char>(0x80 + (m - 1));
      n += put_big_endian(header + n, L, m - 1);
    }
    std::memcpy(ber->data.data() + value->header_pos, header, n);
    if (m < 5) {
      std::memmove(ber->data.data() + value->header_pos + t + m,
                   ber->data.data() + reserved_contents, L);
    }
    // The parent's write_pos still equals this value's header_pos, so adding the final size puts
    // the next sibling directly behind the shortened value.
    value->outer->contents_len += t + m + L;
    value->outer->write_pos += t + m + L;
  }
  // value dangles after this, so the return below uses only the local copies.
  ber->open = std::move(value->outer);  // pops and frees the closed value
  return t + m + static_cast<int>(L);
}

int ber_printf(BerBuffer* ber, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int rc = 0;
  for (const char* f = format; *f != '\0'; ++f) {
    const uint32_t tag = ber->tag;
    switch (*f) {
      case 'b':
        rc = ber_put_boolean(ber, va_arg(ap, int), tag);
        break;
      case 'e':
        rc = ber_put_enum(ber, va_arg(ap, int32_t), tag);
        break;
      case 'i':
        rc = ber_put_int(ber, va_arg(ap, int32_t), tag);
        break;
      case 'n':
        rc = ber_put_null(ber, tag);
        break;
      case 'o': {
        // Fetched in its own statement because the evaluation order of function arguments is
        // unspecified, and two va_arg calls in one call could swap pointer and length.
        const char* bytes = va_arg(ap, const char*);
        rc = ber_put_octet_string(ber, bytes, va_arg(ap, uint32_t), tag);
        break;
      }
      case 's':
        rc = ber_put_string(ber, va_arg(ap, const char*), tag);
        break;
      case 'B': {
        const char* bits = va_arg(ap, const char*);
        rc = ber_put_bit_string(ber, bits, va_arg(ap, uint32_t), tag);
        break;
      }
      case 't':
        ber->tag = va_arg(ap, uint32_t);
        ber->explicit_tag = 1;
        break;
      case 'v':
        if (const auto* strings = va_arg(ap, const std::vector<std::string>*)) {
          for (const std::string& s : *strings) {
            // This break leaves only the loop over the strings; the check after the switch ends
            // the encoding.
            if ((rc = ber_put_string(ber, s.c_str(), tag)) < 0) break;
          }
        }
        break;
      case 'V':
        if (const auto* values = va_arg(ap, const ValueArray*)) {
          for (const OctetString& v : *values) {
            rc = ber_put_octet_string(ber, v.data(), static_cast<uint32_t>(v.size()), tag);
            if (rc < 0) break;
          }
        }
        break;
      case '{':
        rc = ber_start_sequence(ber, tag);
        break;
      case '[':
        rc = ber_start_set(ber, tag);
        break;
      case '}':
      case ']':
        rc = ber_end_constructed(ber);
        break;
      default:
        fprintf(stderr, "unknown fmt %c\n", *f);
        rc = -1;
        break;
    }
    // After a t the flag is set, so the tag survives this step and only the flag is cleared. After
    // the next item the flag is clear and the tag returns to BER_ERROR, which selects the default
    // tags again. This runs before the failure check, so a failed item also drops its tag.
    if (ber->explicit_tag) {
      ber->explicit_tag = 0;
    } else {
      ber->tag = BER_ERROR;
    }
    if (rc == -1) break;
  }
  va_end(ap);
  return rc;
}

}  // namespace quarvel
