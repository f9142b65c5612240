// The server-wide settings and their defaults.
#include "model/settings.h"

#include "model/access_level.h"

namespace quarvel {

int global_size_limit = 500;
int global_idle_timeout = 0;
int global_paged_size_limit = -1;
int global_time_limit = 3600;
int global_default_access = ACL_READ;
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

}  // namespace quarvel
