// What encryption changes for a request (see tls_policy.h).
#include "frontend/tls_policy.h"

#include "ber/ber.h"
#include "frontend/connection.h"
#include "frontend/operation.h"
#include "frontend/result.h"
#include "model/result_codes.h"
#include "model/settings.h"
#include "platform/debug_log.h"

namespace quarvel {

// Decides whether a request may go on without TLS, answers it when it may not, and splits SASL
// bind credentials into mechanism and identity. refuse_without_tls both sends the refusal and
// reports it, so a caller that gets true must not answer again.
int connection_answer_version(const Connection* conn) { return conn->ldap_version; }

bool refuse_without_tls(Connection* conn, Operation* op, int version, const char* what) {
  if (!require_tls || conn->tls_active) return false;
  const std::string text =
      std::string(what) + " requires an encrypted connection (use StartTLS or LDAPS)";
  debug_log(LOG_STATS, "conn=%d op=%d refused without TLS: %s\n", op->connid, op->opid, what);
  send_ldap_result(conn, op,
                   version == 3 ? LDAP_CONFIDENTIALITY_REQUIRED : LDAP_UNWILLING_TO_PERFORM,
                   nullptr, text.c_str());
  return true;
}

bool sasl_credentials_decode(const std::string& contents, std::string* mechanism,
                             std::string* credentials, bool* has_credentials) {
  BerBuffer ber;
  ber.data.assign(contents.begin(), contents.end());
  ber.pos = 0;
  ber.end = contents.size();
  if (ber_get_string_dup(&ber, mechanism) != 0x04 || ber.pos > ber.end) return false;
  *has_credentials = false;
  credentials->clear();
  // The flag tells empty credentials from absent ones. EXTERNAL alone takes 10 bytes (tag, length,
  // 8 letters), so pos equals end and the flag stays false. Bytes left after a second string make
  // the decode fail.
  if (ber.pos < ber.end) {
    if (ber_get_string_dup(&ber, credentials) != 0x04 || ber.pos != ber.end) return false;
    *has_credentials = true;
  }
  return true;
}

}  // namespace quarvel
