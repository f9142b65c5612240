// Shared set-up of the fuzz targets: a quiet process, temporary folders that are
// removed at exit, a configuration read that survives fatal lines, and helpers that
// split one fuzz input into several pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/backend.h"
#include "model/entry.h"

namespace quarvel::fuzz {

// Once per process: console mode with the diagnostic log switched off (the targets
// would otherwise spend their time writing it; see fuzz_log_mask), the process-wide
// locks created.
void init_process();

// The log mask the targets run with: 0, or $QUARVEL_FUZZ_LOG (a number, as the
// "loglevel" directive takes it) to watch what a reproducer does.
int fuzz_log_mask();

// A new folder under $TMPDIR (or /tmp), removed with everything in it when the
// process ends.
std::string make_temp_folder(const char* tag);

// Writes bytes to path (replacing the file). Returns false on failure.
bool write_file(const std::string& path, std::string_view bytes);

// Forgets every setting the configuration reader fills: backends, schema, syntaxes,
// access rules and the global values, back to their initial state.
void reset_configuration();

// Reads the configuration file at path as the server does. Returns true when the read
// ran to its end, false when a fatal line would have ended the process (the message
// has been written); the settings are then as far as the read got.
bool read_configuration(const std::string& path, Backend** current);

// The pieces of data between the separator bytes (at most max_pieces; the last
// piece keeps any further separators).
std::vector<std::string_view> split(std::string_view data, char separator, size_t max_pieces);

// s with every byte outside printable ASCII, and the backslash, as \xNN: for the
// message of a failed property.
std::string printable(std::string_view s);

// Text of the example instance's configuration (examples/instance/quarvel.conf).
std::string example_configuration();

// A small person entry to evaluate filters against (the example's syntaxes must be
// loaded for its values to compare as the server compares them).
std::unique_ptr<Entry> sample_entry();

// Reads the example configuration into the process (schema, syntaxes, access rules
// and one ldbm definition whose folder is never opened).
void load_example_configuration();

}  // namespace quarvel::fuzz
