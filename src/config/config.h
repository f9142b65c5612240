// The configuration reader: reads quarvel.conf (and the files it includes) into the
// server settings (model/settings.h), the database table, the schema and the access rules.
#pragma once

#include <cstdio>
#include <string>

namespace quarvel {

struct Backend;

// Reads the configuration: the file and every file it includes, to their ends. Every
// error (an unknown keyword, a value that means nothing, a line out of place, a file
// that cannot be read, a database without a suffix, one suffix for two databases) is
// logged at LOG_ANY with its file and line, its line does nothing, and reading goes
// on. Returns the number of errors; a configuration with any is not to be served.
// `whole` false reads a fragment (tests): the checks of the whole configuration (every
// definition has a suffix) are left out.
int config_read(const std::string& fname, bool whole = true);

// Reads one configuration file to its end (config_read uses it, also for includes). `current` is the database definition in
// effect (null outside any) and is handed back, so that a "database" line inside an
// included file stays current after the "include" line. When `stream` is null the
// file is opened here. Outside config_read an error ends the process with status 1
// after its message (through fatal_exit).
void config_read_file(const std::string& fname, Backend** current, FILE* stream);

// Forgets everything a configuration set: the database definitions, object classes,
// attribute syntaxes and access rules go, and every server setting takes its default
// again (model/settings.h). For programs that read more than one configuration (tests, fuzzing).
void config_reset_defaults();

}  // namespace quarvel
