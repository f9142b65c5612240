// The stored text form of entries, in both directions.
//
// The text is a sequence of lines, each ended by a line feed, then a NUL:
//   1. optionally the entry's id in decimal;
//   2. "dn" and a value part, when the entry has a DN;
//   3. one line per value: the attribute's type and a value part; attributes in list
//      order, the values of one attribute in order, so on consecutive lines.
// A value part is ": " and the bytes as they are (plain), or ":: " and the base64
// text of the value. A logical line may be folded onto following physical lines that
// each begin with one space. A blank line or the NUL ends the entry. Example:
//   17
//   dn: cn=one, o=sample
//   cn: one
//   cn:: IHR3bw==
// Base64 is used for a value whose first byte is white space or ":", or that holds
// any byte outside 0x20..0x7E. A plain first line holds at most 78 bytes before its
// line feed, a base64 first line 77, every continuation line 77 (space + 76).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "model/entry.h"

namespace quarvel {

// Appends one logical line for the value under the type name to *out, in plain or
// base64 form as above, folded, with its line feed.
void write_text_line(std::string* out, std::string_view type, std::string_view value);

// The entry's stored text, with the id line first when with_id. The text's size
// excludes the terminating NUL that c_str() gives. Each call returns its own string,
// so callers need no lock for the result.
// An entry whose text would not read back as the same entry gives the empty text,
// which callers must treat as an error (store nothing): an attribute type that is
// not storable (attr_type_storable: not a valid description, or "dn"), or a DN
// holding a NUL byte. Every such refusal is logged.
std::string entry_to_text(const Entry& entry, bool with_id);

// The next logical line at *pos, NUL-terminated, or null at the end of the entry
// (a null position, a blank line or the NUL). Works in place: the line's end becomes
// a NUL, and each fold (a line feed followed by one white-space byte other than a line
// feed) becomes two 0x01 marker bytes that parse_line removes. Advances *pos past the
// line, or sets it to null when the text ends without a line feed.
char* next_text_line(char** pos);

// Splits one logical line in place into type and value. Leading white space is
// skipped, white space before the ":" dropped; after ": " (or ":: " for base64)
// white space is skipped and the rest, with the fold markers removed, is the value:
// as it stands (trailing white space included) or base64-decoded. Returns 0 with
// *type, *value and *length set (the value is followed by a NUL), or -1 when the line
// has no ":", no value after it, or a bad base64 group (a character outside the
// alphabet, a group cut short, or "=" in a group's first or second position).
int parse_line(char* line, char** type, char** value, size_t* length);

// Reads an entry from its stored text (taken by value and cut up in place; move a
// buffer in to avoid a copy). Returns the new entry, or null when the text has no
// "dn" line. A leading decimal line is the id (0 without one). Lines that do not
// parse are skipped and logged; a second "dn" line is ignored and logged; values of a
// type that comes back after other types are added to the same attribute. Reading
// stops at the first NUL or blank line.
std::unique_ptr<Entry> str2entry(std::string text);

// The same entry as str2entry gives (DN, id, the same attributes with the same types,
// syntaxes and values in the same order), read straight into the packed form of
// entry.h; listed instead when the attributes do not fit the packed layout.
std::unique_ptr<Entry> str2entry_packed(std::string text);

}  // namespace quarvel
