// The check of the encrypted-connection settings (see tls_config.h).
#include "config/tls_config.h"

#include <string>

#include "model/settings.h"
#include "platform/debug_log.h"
#include "platform/fatal_exit.h"
#include "platform/tls.h"

namespace quarvel {

namespace {

[[noreturn]] void tls_config_fail(const ConfigOrigin& at, const char* usage,
                                  const std::string& reason) {
  if (at.file.empty()) {
    debug_log(LOG_ANY, "TLS configuration: %s\n", reason.c_str());
  } else {
    debug_log(LOG_ANY, "%s: line %d: %s in \"%s\" line\n", at.file.c_str(), at.line, reason.c_str(),
              usage);
  }
  fatal_exit(1);
}

// The directive a TLS context error is about, with its place and usage text.
[[noreturn]] void report(const TlsError& error) {
  // The cases need no break because tls_config_fail does not return.
  const TlsSettings& t = tls_settings;
  switch (error.setting) {
    case TlsSetting::kCertificate:
      tls_config_fail(t.certificate_at, "tlscertificate <file>", error.reason);
    case TlsSetting::kKey:
      tls_config_fail(t.key_at, "tlskey <file>", error.reason);
    case TlsSetting::kCaCertificate:
      tls_config_fail(t.ca_certificate_at, "tlscacertificate <file>", error.reason);
    case TlsSetting::kCiphers:
      tls_config_fail(t.ciphers_at, "tlsciphers <OpenSSL cipher list>", error.reason);
    case TlsSetting::kVerifyClient:
      tls_config_fail(t.verify_client_at, "tlsverifyclient <never|allow|demand>", error.reason);
  }
  // An error tied to none of the directives above has no place to name; the empty origin selects
  // the "TLS configuration:" form of the message.
  tls_config_fail(ConfigOrigin{}, "", error.reason);
}

}  // namespace

bool config_tls_finish() {
  const TlsSettings& t = tls_settings;
  // No certificate means no TLS, but a key, an LDAPS port or client verification set without one
  // is fatal. The checks run in that order and the first fault ends the process, so just one is
  // reported.
  if (t.certificate.empty()) {
    if (!t.key.empty()) {
      tls_config_fail(t.key_at, "tlskey <file>", "missing tlscertificate for the key");
    }
    if (t.ldaps_port != 0) {
      tls_config_fail(t.ldaps_port_at, "ldapsport <port>", "LDAPS needs tlscertificate and tlskey");
    }
    if (t.verify_client != 0) {
      tls_config_fail(t.verify_client_at, "tlsverifyclient <never|allow|demand>",
                      "client certificates need tlscertificate and tlskey");
    }
    // This is a warning, not a fault: the start goes on without TLS.
    if (require_tls) {
      debug_log(LOG_ANY,
                "requiretls is on but no tlscertificate is configured: every simple bind with "
                "a password and every update will be refused\n");
    }
    return false;
  }
  // The absent key has no line of its own, so the message points at the certificate's line.
  if (t.key.empty()) {
    tls_config_fail(t.certificate_at, "tlscertificate <file>",
                    "missing tlskey for the certificate");
  }
  TlsOptions options;
  options.certificate_file = t.certificate;
  options.key_file = t.key;
  options.ca_file = t.ca_certificate;
  options.protocol_min = t.protocol_min;
  options.ciphers = t.ciphers;
  options.verify = t.verify_client == 2   ? TlsVerifyClient::kDemand
                   : t.verify_client == 1 ? TlsVerifyClient::kAllow
                                          : TlsVerifyClient::kNever;
  TlsError error;
  std::unique_ptr<TlsContext> ctx = TlsContext::create(options, &error);
  // report does not return, so ctx is non-null from here on.
  if (ctx == nullptr) report(error);
  // The global is an owning raw pointer. The old context is deleted only once its replacement
  // exists, and release hands ownership over.
  delete tls_server_context;
  tls_server_context = ctx.release();
  return true;
}

}  // namespace quarvel
