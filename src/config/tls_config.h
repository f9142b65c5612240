// The check of the encrypted-connection settings once the whole configuration is
// read: the server's TLS context is made from them (every file read and checked), or
// the start ends with the file and line of the directive at fault and the reason.
#pragma once

namespace quarvel {

// Makes tls_server_context (platform/tls.h) from tls_settings when a certificate is
// configured. A directive that needs the certificate and key without them, a file
// that cannot be read or used, a key readable by group or others or not matching the
// certificate, and a cipher list OpenSSL rejects end the process with status 1 after
// "<file>: line <n>: <reason> in \"<directive> <arg>\" line". Returns true when TLS
// is configured. Called once, on the start-up thread, before the listener starts.
bool config_tls_finish();

}  // namespace quarvel
