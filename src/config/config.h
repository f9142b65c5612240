// The configuration reader and the process-wide settings it fills.
//
// The configuration is read once, on the start-up thread, before any other thread
// uses these values; afterwards they never change.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace quarvel {

struct Backend;

extern int global_size_limit;                         // 500; for databases defined later
extern int global_time_limit;                         // 3600; for databases defined later
extern int global_default_access;                     // read (8)
extern int schema_check;                              // 0 off, 1 on
extern std::optional<std::string> global_replog_file; // none
extern int global_lastmod;                            // 1 on, -1 off, 0 not set
extern std::optional<std::string> default_referral;   // "Referral:\n" + URL, or none
extern std::string srvtab_file;                       // recorded, not used
extern int ldapv3_enabled;  // 1: LDAP version 3 clients are served ("ldapv3 on"); 0 default
extern bool allow_unauth_bind;  // a DN with an empty password binds (anonymously); off
extern int global_idle_timeout;  // seconds an idle connection is kept; 0 for ever

// Reads one configuration file to its end. `current` is the database definition in
// effect (null outside any) and is handed back, so that a "database" line inside an
// included file stays current after the "include" line. When `stream` is null the
// file is opened here. A file that cannot be opened, a missing argument and the other
// fatal errors end the process with status 1 after their message.
void config_read_file(const std::string& fname, Backend** current, FILE* stream);

// Forgets everything a configuration set: the database definitions, object classes,
// attribute syntaxes and access rules go, and every setting above takes its default
// again. For programs that read more than one configuration (tests, fuzzing).
void config_reset_defaults();

}  // namespace quarvel
