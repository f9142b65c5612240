// The server-wide settings, starting at their defaults (settings.h).
#include "model/settings.h"

namespace quarvel {

// Holds the one instance of each server-wide setting and the function that restores them all.
// Every default is written twice, in the initializer and in the reset, so the two must be changed
// together.
int global_size_limit = DEFAULT_SIZE_LIMIT;
int global_idle_timeout = 0;
int global_paged_size_limit = DEFAULT_PAGED_SIZE_LIMIT;
int global_time_limit = DEFAULT_TIME_LIMIT;
int global_default_access = DEFAULT_ACCESS;
int schema_check = 0;
std::optional<std::string> global_replog_file;
int global_lastmod = 0;
std::optional<std::string> default_referral;
std::string srvtab_file;
int ldapv3_enabled = 0;
bool allow_unauth_bind = false;
TlsSettings tls_settings;
bool require_tls = false;
std::vector<std::string> listen_addresses;

// A setting without a line here would carry its value from one configuration into the next.
void settings_reset_defaults() {
  global_size_limit = DEFAULT_SIZE_LIMIT;
  global_idle_timeout = 0;
  global_paged_size_limit = DEFAULT_PAGED_SIZE_LIMIT;
  global_time_limit = DEFAULT_TIME_LIMIT;
  global_default_access = DEFAULT_ACCESS;
  schema_check = 0;
  global_replog_file.reset();
  global_lastmod = 0;
  default_referral.reset();
  srvtab_file.clear();
  ldapv3_enabled = 0;
  allow_unauth_bind = false;
  // A fresh object also restores protocol_min to 12 and empties the recorded origins.
  tls_settings = TlsSettings{};
  require_tls = false;
  listen_addresses.clear();
}

}  // namespace quarvel
