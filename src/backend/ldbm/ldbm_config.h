// Set-up of an "ldbm" database: its private record with the defaults and built-in
// index definitions, and the directives of its database definition.
//
// All of this runs on the start-up thread while the configuration is read; the
// records made here are only read afterwards. Messages go to standard error.
#pragma once

#include <string>

namespace quarvel {

struct IndexSpec;
struct LdbmPrivate;

// Adds the index definitions of one "index" line. argv holds the argc words after the
// directive: the attribute names (comma-separated), then optionally the kinds
// (comma-separated: pres, eq, approx, sub, none; no kinds means all four). With
// builtin set, the built-in bit is added. A name that already has a definition is
// reported as a duplicate and left alone, unless the existing definition is built-in:
// then the new kinds are added to it silently.
void index_config_line(LdbmPrivate* li, const char* fname, int lineno, int argc, char** argv,
                       int builtin);

// The index definition of exactly this attribute name (ignoring case), or null. The
// "default" definition is not consulted for other names.
const IndexSpec* index_spec_find(LdbmPrivate* li, const std::string& attr);

// Closes the database's files, drops its entry cache and frees the private record made
// by ldbm_init with its index definitions. Called when the database table is cleared:
// at shutdown, when the configuration is reset, and by tests.
void ldbm_private_free(LdbmPrivate* li);

}  // namespace quarvel
