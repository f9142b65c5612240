// Client text made safe for one log line.
//
// Anything a client sends (a DN, a filter, an attribute type or value) is written into
// the diagnostic log through log_escape: a control byte, a byte of 0x7F or above, the
// double quote and the backslash become "\XX" (two upper-case hex digits), every other
// byte stays as it is. Such text can neither end a line nor close a quoted field, and
// log_unescape gives back exactly the bytes that were sent.
#pragma once

#include <string>
#include <string_view>

namespace quarvel {

std::string log_escape(std::string_view text);

// The bytes behind escaped text; false (out unspecified) when text holds a backslash
// not followed by two hex digits.
bool log_unescape(std::string_view text, std::string* out);

}  // namespace quarvel
