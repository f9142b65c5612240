// The server-wide settings and their defaults.
#include "model/settings.h"

#include "model/access_level.h"

namespace quarvel {
namespace {

// The defaults that are not a type's empty value, stated once.
constexpr int kDefaultSizeLimit = 500;
constexpr int kDefaultTimeLimit = 3600;
constexpr int kDefaultPagedSizeLimit = -1;  // no bound
constexpr int kDefaultAccess = ACL_READ;

}  // namespace

int global_size_limit = kDefaultSizeLimit;
int global_idle_timeout = 0;
int global_paged_size_limit = kDefaultPagedSizeLimit;
int global_time_limit = kDefaultTimeLimit;
int global_default_access = kDefaultAccess;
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

void settings_reset_defaults() {
  global_size_limit = kDefaultSizeLimit;
  global_idle_timeout = 0;
  global_paged_size_limit = kDefaultPagedSizeLimit;
  global_time_limit = kDefaultTimeLimit;
  global_default_access = kDefaultAccess;
  schema_check = 0;
  global_replog_file.reset();
  global_lastmod = 0;
  default_referral.reset();
  srvtab_file.clear();
  ldapv3_enabled = 0;
  allow_unauth_bind = false;
  tls_settings = TlsSettings{};
  require_tls = false;
  listen_addresses.clear();
}

}  // namespace quarvel
