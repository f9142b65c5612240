// The server-wide settings that the configuration reader fills.
//
// The configuration is read once, on the start-up thread, before any other thread
// uses these values; afterwards they never change.
#pragma once

#include <optional>
#include <string>

namespace quarvel {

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
// Entries one paged search may return over all its pages ("pagedsizelimit"); -1, the
// default, for no bound. The root DN is never bound by it.
extern int global_paged_size_limit;

}  // namespace quarvel
