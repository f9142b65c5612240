// The LDIF format (RFC 2849) as the offline tool quarvel-ldif reads and writes it:
// entry records read from a text, entries written as text, and the entry an add would
// store for a record. Nothing here touches a database (see ldif.h for that).
//
// Accepted input:
//   - records separated by one or more blank lines; each starts with "dn:";
//   - "type: value", "type:: base64" and "dn:: base64" lines; white space after the
//     colon(s) is skipped, the rest of a plain value (trailing spaces too) is kept;
//   - a line beginning with one space continues the previous line (the space is
//     dropped); lines beginning with "#" are comments (with their continuations);
//   - an optional "version: 1" line before the first record;
//   - lines may end with CR LF;
//   - "changetype: add" right after the dn line (ignored, it is what a content
//     record means anyway).
// Refused, with the line number: "type:< URL" values, other change types and
// controls, a record without attributes, a second dn line, bad base64, NUL bytes in
// plain values, and anything that is not a "type:" line.
//
// Written output: "version: 1", then each entry after a blank line, its dn line
// first, then one line per value in the entry's order. A value is written in base64
// when it starts with a space, ":" or "<", ends with a space, or holds a byte outside
// 0x20..0x7E; lines are folded after 76 characters, continuation lines start with a
// space.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "model/entry.h"

namespace quarvel {

// "line N: ", the start of every message about the input.
std::string ldif_line_prefix(int line);

// One "type: value" line of a record, decoded.
struct LdifValue {
  std::string type;   // as written
  std::string value;  // the bytes (base64 decoded)
  int line = 0;       // number of its first physical line
};

// One entry record.
struct LdifRecord {
  std::string dn;  // as written (decoded when in base64), not normalised
  int line = 0;    // number of the dn line
  std::vector<LdifValue> values;
};

// Reads the records of an LDIF text one at a time. The text must outlive the reader.
class LdifReader {
 public:
  explicit LdifReader(std::string_view text) : text_(text) {}

  // Reads the next record into *rec. Returns 1 with a record, 0 at the end of the
  // input, -1 when the input is malformed: *error then names the line
  // ("line 12: ..."), and further calls keep returning -1.
  int next(LdifRecord* rec, std::string* error);

 private:
  enum class Kind { kEnd, kBlank, kLine, kError };
  Kind next_logical(std::string* line, int* lineno, std::string* error);
  std::string_view physical_line();
  bool at_continuation() const;

  std::string_view text_;
  size_t pos_ = 0;
  int lineno_ = 0;
  bool version_seen_ = false;  // the place of a version line has passed
  bool failed_ = false;
};

// True when the value must be written in base64 (see above).
bool ldif_needs_base64(std::string_view value);

// Appends the folded line of one value, with its line feed.
void ldif_append_line(std::string* out, std::string_view type, std::string_view value);

// Appends the dn line and the value lines of the entry (no blank line).
void ldif_append_entry(std::string* out, const Entry& e);

// Builds the entry an add would store for the record: its DN as written, its values
// merged per type in order (empty values are dropped, as an add drops them), and
// clear-text userpassword values hashed (unless hash_passwords is false, for an entry
// that is only checked). Returns null with *error set (naming the line) when a
// password cannot be hashed.
std::unique_ptr<Entry> ldif_record_to_entry(const LdifRecord& rec, std::string* error,
                                            bool hash_passwords = true);

}  // namespace quarvel
