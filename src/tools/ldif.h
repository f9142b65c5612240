// The offline administrator tool quarvel-ldif: importing LDIF into and exporting it
// from one ldbm database while the server is not running on it (the format itself is
// in ldif_format.h).
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include "tools/ldif_format.h"

namespace quarvel {

struct Backend;

// A progress line (count and rate) goes to the diagnostic stream whenever this many
// seconds of a pass over the entries have gone by since the last one.
inline constexpr double LDIF_PROGRESS_SECONDS = 1.0;

// How many bytes of sorted runs an import keeps in memory before it moves them to
// temporary files (tests lower it to make the runs spill).
inline constexpr std::size_t LDIF_IMPORT_RUN_MEMORY = std::size_t{256} << 20;
extern std::size_t ldif_import_run_memory;

struct LdifImportResult {
  size_t entries = 0;  // entries stored
  double seconds = 0;  // time of the whole import
};

// Imports every record of the input into the database, as adds would store the
// entries: a new id, the id in its parent's children list (or under 0), the index
// keys, the dn2id key and the id2entry record, byte for byte. The input is checked
// completely first: it is refused, and nothing is written, when a record is
// malformed, a DN is not served by this database, a DN is already in the database or
// earlier in the input, a parent is neither in the database nor earlier in the input
// (a DN without a parent in this database, such as a suffix, needs none), with schema
// checking on, an entry violates the schema as an add would (schema_check_entry: its
// object classes, their required and allowed attributes; *error names the first such
// entry's line and the reason), or an entry's text could not be stored. While it is
// checked, several threads encode the entries into sorted runs (ldbm_bulk.h; beyond
// ldif_import_run_memory bytes they go to unlinked temporary files in the database
// folder); then every file is written in key order, one thread per file, unlogged,
// and checkpointed once. From the first write until the final checkpoint the folder
// holds the unfinished marker (dbenv.h), so an import cut short is refused until it
// is started over. diag (may be null) receives warnings and progress lines.
// Returns 0 when every record was stored; 1 when the input was refused (*error says
// why, naming the line); -1 when a write failed after result->entries entries had
// been stored (*error names the file).
int ldif_import(Backend* be, std::string_view input, FILE* diag, LdifImportResult* result,
                std::string* error);

// Writes every entry of the database to out as LDIF, parents before their children
// (in id order otherwise). An entry whose parent is not in the database is written
// in id order with a warning on diag (may be null), which also gets progress lines.
// Every record of id2entry is exported, whatever NEXTID says. Returns 0 with *count
// set to the number of entries written, or -1 (*error) when writing to out failed or a
// stored entry cannot be read (an export that lacks an entry is no backup).
int ldif_export(Backend* be, FILE* out, FILE* diag, size_t* count, std::string* error);

// The import's option that skips the schema check of schemacheck on (saying so).
inline constexpr const char* LDIF_NO_SCHEMA_CHECK = "--no-schema-check";

// The program quarvel-ldif: "import [--no-schema-check] CONFIG [SUFFIX]" reads LDIF
// from standard input, "export CONFIG [SUFFIX]" writes LDIF to standard output,
// "backup CONFIG FOLDER [SUFFIX]" copies the database's files into the new FOLDER
// (asking the server that uses the database, when one does), for the first database
// of the configuration or the one serving SUFFIX. Changes into the configuration
// file's folder first, so that relative paths in it work as they do for the server.
// Returns the exit status: 0 done, 1 refused input or failure, 2 bad usage.
int ldif_tool_main(int argc, char** argv);

}  // namespace quarvel
