// The configuration reader: reads quarvel.conf (and the files it includes) into the
// server settings (model/settings.h), the database table, the schema and the access rules.
#pragma once

#include <cstdio>
#include <string>

namespace quarvel {

struct Backend;

// Reads one configuration file to its end. `current` is the database definition in
// effect (null outside any) and is handed back, so that a "database" line inside an
// included file stays current after the "include" line. When `stream` is null the
// file is opened here. A file that cannot be opened, a missing argument and the other
// fatal errors end the process with status 1 after their message.
void config_read_file(const std::string& fname, Backend** current, FILE* stream);

// Forgets everything a configuration set: the database definitions, object classes,
// attribute syntaxes and access rules go, and every server setting takes its default
// again (model/settings.h). For programs that read more than one configuration (tests, fuzzing).
void config_reset_defaults();

}  // namespace quarvel
