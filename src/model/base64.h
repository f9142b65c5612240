// Standard base64 (RFC 4648 alphabet, "=" padding) for the stored entry text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quarvel {

// The base64 text of bytes, padded with "=" to a multiple of four characters.
std::string base64_encode(std::string_view bytes);

// Decodes the NUL-terminated base64 text in place, four characters per group, up to
// the NUL, and writes a NUL after the decoded bytes. A "=" in the third position of a
// group ends the value after one byte of that group, in the fourth after two; what
// follows such a group is not read. Returns 0 with *length set to the number of bytes
// decoded, or -1 when a group holds a character outside the alphabet (or is cut short
// by the end of the text) or has "=" in its first or second position.
int base64_decode_in_place(char* text, size_t* length);

}  // namespace quarvel
