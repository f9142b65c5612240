// The server-wide settings that the configuration reader fills.
//
// The configuration is read once, on the start-up thread, before any other thread
// uses these values; afterwards they never change.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "model/access_level.h"

namespace quarvel {

// The defaults that are not a type's empty value, stated here and nowhere else: the
// variables below start with them and settings_reset_defaults puts them back.
inline constexpr int DEFAULT_SIZE_LIMIT = 500;
inline constexpr int DEFAULT_TIME_LIMIT = 3600;
inline constexpr int DEFAULT_PAGED_SIZE_LIMIT = -1;  // no bound
inline constexpr int DEFAULT_ACCESS = ACL_READ;

extern int global_size_limit;                          // for databases defined later
extern int global_time_limit;                          // for databases defined later
extern int global_default_access;                      // an AccessLevel
extern int schema_check;                               // 0 off, 1 on
extern std::optional<std::string> global_replog_file;  // none
extern int global_lastmod;                             // 1 on, -1 off, 0 not set
extern std::optional<std::string> default_referral;    // "Referral:\n" + URL, or none
extern std::string srvtab_file;                        // recorded, not used
extern int ldapv3_enabled;       // 1: LDAP version 3 clients are served ("ldapv3 on"); 0 default
extern bool allow_unauth_bind;   // a DN with an empty password binds (anonymously); off
extern int global_idle_timeout;  // seconds an idle connection is kept; 0 for ever
// Entries one paged search may return over all its pages ("pagedsizelimit"); -1 for
// no bound. The root DN is never bound by it.
extern int global_paged_size_limit;

// Puts every setting above (and tls_settings, require_tls, listen_addresses) back to
// its default, the value it has before any configuration is read.
void settings_reset_defaults();

// Where a directive stood, for messages about its value that come after the whole
// configuration is read (file "" when the directive was not given).
struct ConfigOrigin {
  std::string file;
  int line = 0;
};

// The encrypted-connection directives (tls*, ldapsport), as read. The context they
// describe is made and checked once the whole configuration is read.
struct TlsSettings {
  std::string certificate;     // tlscertificate: PEM chain; "" no TLS
  std::string key;             // tlskey: PEM private key
  std::string ca_certificate;  // tlscacertificate: CAs for client certificates
  int protocol_min = 12;       // tlsprotocolmin: 12 (TLS 1.2) or 13 (TLS 1.3)
  std::string ciphers;         // tlsciphers: OpenSSL cipher list; "" the default
  int verify_client = 0;       // tlsverifyclient: 0 never, 1 allow, 2 demand
  int ldaps_port = 0;          // ldapsport: 0 no LDAPS listener
  ConfigOrigin certificate_at, key_at, ca_certificate_at, ciphers_at, verify_client_at,
      ldaps_port_at;
};
extern TlsSettings tls_settings;
// requiretls on: simple binds with a password and updates need an encrypted connection.
extern bool require_tls;
// listen lines: the numeric addresses the server listens on; empty means every
// address, IPv4 and IPv6.
extern std::vector<std::string> listen_addresses;

}  // namespace quarvel
