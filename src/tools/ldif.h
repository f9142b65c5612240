// LDIF (RFC 2849) for the offline administrator tool quarvel-ldif: reading entry
// records, writing entries, and importing into / exporting from one ldbm database
// while the server is not running on it.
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
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "model/entry.h"

namespace quarvel {

struct Backend;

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
// clear-text userpassword values hashed. Returns null with *error set (naming the
// line) when a password cannot be hashed.
std::unique_ptr<Entry> ldif_record_to_entry(const LdifRecord& rec, std::string* error);

// A progress line (count and rate) goes to the diagnostic stream whenever this many
// seconds of a pass over the entries have gone by since the last one.
inline constexpr double LDIF_PROGRESS_SECONDS = 1.0;

struct LdifImportResult {
  size_t entries = 0;  // entries stored
  double seconds = 0;  // time of the whole import
};

// Imports every record of the input into the database, as an add stores an entry:
// a new id, the id in its parent's children list (or under 0), the index keys, the
// dn2id key and the id2entry record. The input is checked completely first: it is
// refused, and nothing is written, when a record is malformed, a DN is not served by
// this database, a DN is already in the database or earlier in the input, a parent
// is neither in the database nor earlier in the input (a DN without a parent in this
// database, such as a suffix, needs none), or, with schema checking on, an entry
// violates the schema. Each entry is one transaction, not synced and not logged;
// from the first write until the final checkpoint the folder holds the unfinished
// marker (dbenv.h), so an import cut short is refused until it is started over.
// diag (may be null) receives warnings and progress lines.
// Returns 0 when every record was stored; 1 when the input was refused (*error says
// why, naming the line); -1 when a write failed after result->entries entries had
// been stored (*error names the record).
int ldif_import(Backend* be, std::string_view input, FILE* diag, LdifImportResult* result,
                std::string* error);

// Writes every entry of the database to out as LDIF, parents before their children
// (in id order otherwise). An entry whose parent is not in the database is written
// in id order with a warning on diag (may be null), which also gets progress lines.
// Returns 0 with *count set to the number of entries written, or -1 when writing to
// out failed (*error).
int ldif_export(Backend* be, FILE* out, FILE* diag, size_t* count, std::string* error);

// Writes every open file of the database to disk, closes them and empties the entry
// cache, as the tool does at its end (nobody may hold a cached entry). False when a
// file could not be written or closed.
bool ldif_database_close(Backend* be);

// The program quarvel-ldif: "import CONFIG [SUFFIX]" reads LDIF from standard input,
// "export CONFIG [SUFFIX]" writes LDIF to standard output, for the first database of
// the configuration or the one serving SUFFIX. Changes into the configuration file's
// folder first, so that relative paths in it work as they do for the server.
// Returns the exit status: 0 done, 1 refused input or failure, 2 bad usage.
int ldif_tool_main(int argc, char** argv);

}  // namespace quarvel
