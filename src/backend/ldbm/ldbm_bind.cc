// The bind operation of the ldbm database: a simple password checked against the
// entry's userpassword values or the database's root password; or a SASL EXTERNAL
// bind (method LDAP_AUTH_SASL), whose name the front end took from the client's
// verified certificate, which succeeds when the entry exists or the name is the root DN.
// A password that does not bind answers invalidCredentials whether or not the name has
// an entry.
#include <string>

#include "backend/backend.h"
#include "backend/ldbm/entry_cache.h"
#include "backend/ldbm/entry_store.h"
#include "backend/ldbm/ldbm.h"
#include "backend/ldbm/ldbm_private.h"
#include "model/attr.h"
#include "model/password.h"
#include "model/result_codes.h"

namespace quarvel {

namespace {

constexpr int LDAP_AUTH_SIMPLE = 0x80;

// The answer for a bind to an existing entry: 0 bound, 1 a result was sent.
int bind_to_entry(Backend* be, Responder& reply, const std::string& dn, int method,
                  const OctetString& credentials, Entry* e) {
  if (method == LDAP_AUTH_SASL) return 0;  // the front end established the name
  if (method != LDAP_AUTH_SIMPLE) {
    reply.send_result(LDAP_AUTH_METHOD_NOT_SUPPORTED, nullptr, "auth method not supported");
    return 1;
  }
  if (credentials.empty()) {
    reply.send_result(LDAP_SUCCESS, nullptr, nullptr);
    return 1;
  }
  if (backend_check_root_password(be, &dn, credentials)) return 0;
  const std::optional<AttrRef> pw = entry_find_attr(*e, "userpassword");
  if (!pw) {
    // The root DN has a password, the database's: it did not match.
    reply.send_result(
        backend_is_root_dn(be, &dn) ? LDAP_INVALID_CREDENTIALS : LDAP_INAPPROPRIATE_AUTH, nullptr,
        nullptr);
    return 1;
  }
  // Stored values carry their hashing scheme, or are legacy clear text compared
  // exactly. Neither they nor the credential are ever logged.
  for (std::string_view stored : pw->values) {
    if (password_verify(stored, credentials)) return 0;
  }
  reply.send_result(LDAP_INVALID_CREDENTIALS, nullptr, nullptr);
  return 1;
}

}  // namespace

int ldbm_bind(Backend* be, Responder& reply, const std::string& dn, int method,
              const OctetString& credentials) {
  CachedEntry e(&ldbm_private(be)->entry_cache, dn_lookup_entry(be, dn, nullptr));
  if (!e) {
    if (method == LDAP_AUTH_SASL) {
      if (backend_is_root_dn(be, dn)) return 0;
      reply.send_result(LDAP_INVALID_CREDENTIALS, nullptr,
                        "no entry has the certificate's subject name");
      return 1;
    }
    if (method == LDAP_AUTH_SIMPLE && credentials.empty()) {
      reply.send_result(LDAP_SUCCESS, nullptr, nullptr);
      return 1;
    }
    if (backend_check_root_password(be, &dn, credentials)) return 0;
    // The answer is the one a wrong password of an existing entry gets, with no
    // matched DN: a client cannot learn from a bind which names exist.
    if (method != LDAP_AUTH_SIMPLE) {
      reply.send_result(LDAP_AUTH_METHOD_NOT_SUPPORTED, nullptr, "auth method not supported");
    } else {
      reply.send_result(LDAP_INVALID_CREDENTIALS, nullptr, nullptr);
    }
    return 1;
  }
  return bind_to_entry(be, reply, dn, method, credentials, e.get());
}

}  // namespace quarvel
