// Bind and search requests: decoding, logging, the answers that need no database and
// the hand-over to the database serving the DN.
//
// Bind request: [APPLICATION 0] { INTEGER version, OCTET STRING dn, [0] password }
// (version-3.0 clients put one more SEQUENCE inside the application element).
// Search request: [APPLICATION 3] { base, scope, deref, sizelimit, timelimit,
// attrsonly, filter, SEQUENCE OF attribute names }.
#include "frontend/handlers.h"

#include <strings.h>

#include <memory>
#include <string>
#include <vector>

#include "ber/ber.h"
#include "backend/backend.h"
#include "model/settings.h"
#include "filter/filter.h"
#include "frontend/connection.h"
#include "frontend/monitor.h"
#include "frontend/operation.h"
#include "frontend/responder.h"
#include "frontend/result.h"
#include "model/result_codes.h"
#include "frontend/root_dse.h"
#include "model/attr.h"
#include "model/dn.h"
#include "model/operational.h"
#include "platform/debug_log.h"
#include "frontend/tls_policy.h"
#include "platform/tls.h"

namespace quarvel {

namespace {

// Sets (dn non-null) or clears the identity the connection is bound as.
void set_bound_dn(Connection* conn, const std::string* dn) {
  MutexGuard guard(conn->dn_lock);
  if (dn != nullptr) {
    conn->bound_dn = *dn;
  } else {
    conn->bound_dn.reset();
  }
}

// The requested attribute list of a version 2 client on a server that serves version
// 3 too: "*" asks for every attribute (as an empty list does), "+" for the
// operational attributes this server keeps, and "1.1" names no attribute, so a list
// of it alone selects none. Returns the list in the form send_search_entry takes,
// where empty means every attribute.
void expand_requested_attrs_v2(std::vector<std::string>* attrs) {
  bool all = false;
  bool operational = false;
  std::vector<std::string> names;
  for (std::string& a : *attrs) {
    if (a == "*") {
      all = true;
    } else if (a == "+") {
      operational = true;
    } else {
      names.push_back(std::move(a));
    }
  }
  if (all) {
    attrs->clear();
    return;
  }
  if (operational) {
    for (const char* name :
         {"creatorsname", "createtimestamp", "modifiersname", "modifytimestamp"}) {
      names.emplace_back(name);
    }
  }
  *attrs = std::move(names);
}

// The requested attribute list of a version 3 client: an empty list asks for the user
// attributes, as "*" does; "*" and "+" stay in the list as the markers
// send_search_entry reads, so the list is never empty.
void expand_requested_attrs_v3(std::vector<std::string>* attrs) {
  if (attrs->empty()) attrs->emplace_back("*");
}

void expand_requested_attrs(int ldap_version, std::vector<std::string>* attrs) {
  if (ldap_version == 3) {
    expand_requested_attrs_v3(attrs);
  } else {
    expand_requested_attrs_v2(attrs);
  }
}

// A SASL bind (version 3). EXTERNAL, offered when clients are asked for
// certificates, binds as the subject of the client's verified
// certificate when an entry or the root DN has that name; an authorization identity,
// when one is given, must name that same DN ("dn:" form). Every other mechanism is
// authMethodNotSupported.
void sasl_bind(Connection* conn, Operation* op, const OctetString& contents) {
  std::string mechanism, authz;
  bool has_authz = false;
  if (!sasl_credentials_decode(contents, &mechanism, &authz, &has_authz)) {
    send_ldap_result(conn, op, LDAP_PROTOCOL_ERROR, nullptr, "decoding error");
    return;
  }
  const bool external_offered =
      tls_server_context != nullptr && tls_server_context->asks_client_certificate();
  if (mechanism != "EXTERNAL" || !external_offered) {
    send_ldap_result(conn, op, LDAP_AUTH_METHOD_NOT_SUPPORTED, nullptr,
                     "SASL mechanism not supported");
    return;
  }
  std::string dn;
  {
    MutexGuard guard(conn->dn_lock);
    dn = conn->tls_peer_dn;
  }
  if (dn.empty()) {
    send_ldap_result(conn, op, LDAP_INAPPROPRIATE_AUTH, nullptr,
                     "SASL EXTERNAL needs a verified client certificate");
    return;
  }
  if (has_authz && !authz.empty()) {
    std::string asked = authz.rfind("dn:", 0) == 0 ? authz.substr(3) : std::string();
    dn_normalize(asked);
    if (asked.empty() || strcasecmp(asked.c_str(), dn.c_str()) != 0) {
      send_ldap_result(conn, op, LDAP_INSUFFICIENT_ACCESS, nullptr,
                       "authorization identity other than the certificate's subject");
      return;
    }
  }
  debug_log(LOG_STATS, "conn=%d op=%d BIND EXTERNAL dn=\"%s\"\n", op->connid, op->opid, dn.c_str());
  Backend* be = backend_select(dn);
  if (be == nullptr || be->bind == nullptr) {
    send_ldap_result(conn, op, LDAP_INVALID_CREDENTIALS, nullptr,
                     "no entry has the certificate's subject name");
    return;
  }
  OperationResponder reply(conn, op);
  if (be->bind(be, reply, dn, static_cast<int>(LDAP_AUTH_SASL), OctetString()) == 0) {
    set_bound_dn(conn, &dn);
    send_ldap_result(conn, op, LDAP_SUCCESS, nullptr, nullptr);
  }
}

}  // namespace

void do_bind(Connection* conn, Operation* op) {
  debug_log(LOG_TRACE, "do_bind\n");
  BerBuffer* ber = op->request.get();

  // A SEQUENCE right inside the application element marks a version-3.0 client.
  size_t saved = ber->pos;
  uint32_t len = 0;
  uint32_t inner = BER_ERROR;
  if (ber_get_header(ber, &len) != BER_ERROR) inner = ber_peek_tag(ber, &len);
  ber->pos = saved;
  const char* format = "{iato}";
  if (inner == 0x30) {
    debug_log(LOG_ANY, "version 3.0 detected\n");
    conn->protocol = 30;
    format = "{{iato}}";
  }

  int32_t version = 0;
  std::string dn;
  uint32_t method = 0;
  OctetString credentials;
  uint32_t rc = ber_scanf(ber, format, &version, &dn, &method, &credentials);
  // Whatever happens below, this connection is anonymous until a bind succeeds; the
  // identity is dropped before any answer, so a request sent after the answer never
  // runs as the earlier identity.
  set_bound_dn(conn, nullptr);
  if (rc == BER_ERROR) {
    debug_log(LOG_ANY, "ber_scanf failed\n");
    send_ldap_result(conn, op, LDAP_PROTOCOL_ERROR, nullptr, "decoding error");
    return;
  }
  if (conn->protocol == 30 && method == 0xa0) method = 0x80;
  dn_normalize(dn);
  debug_log(LOG_STATS, "conn=%d op=%d BIND dn=\"%s\" method=%d\n", op->connid, op->opid, dn.c_str(),
            static_cast<int>(method));
  if (version != 2 && !(ldapv3_enabled && version == 3)) {
    debug_log(LOG_ANY, "conn=%d op=%d unknown version %d\n", op->connid, op->opid, version);
    send_ldap_result(conn, op, LDAP_PROTOCOL_ERROR, nullptr, "version not supported");
    return;
  }
  if (ldapv3_enabled) {
    conn->ldap_version = version;
    if (method == LDAP_AUTH_SASL) {
      sasl_bind(conn, op, credentials);
      return;
    }
  }
  if (!credentials.empty() && refuse_without_tls(conn, op, version, "a bind with a password")) {
    return;
  }
  debug_log(LOG_TRACE, "do_bind: version %d dn (%s) method %d\n", version, dn.c_str(),
            static_cast<int>(method));
  if (dn.empty()) {
    send_ldap_result(conn, op, LDAP_SUCCESS, nullptr, nullptr);
    return;
  }
  // A name without a password would "succeed" as anonymous, fooling any application
  // that checks passwords by binding.
  if (method == 0x80 && credentials.empty() && !allow_unauth_bind) {
    send_ldap_result(conn, op, LDAP_UNWILLING_TO_PERFORM, nullptr,
                     "unauthenticated bind (DN with no password) disallowed");
    return;
  }
  Backend* be = backend_select(dn);
  if (be == nullptr) {
    if (!credentials.empty()) {
      send_ldap_result(conn, op, LDAP_PARTIAL_RESULTS, nullptr, referral_text());
    } else {
      send_ldap_result(conn, op, LDAP_SUCCESS, nullptr, nullptr);
    }
    return;
  }
  if (be->bind == nullptr) {
    send_ldap_result(conn, op, LDAP_UNWILLING_TO_PERFORM, nullptr, "Function not implemented");
    return;
  }
  OperationResponder reply(conn, op);
  if (be->bind(be, reply, dn, static_cast<int>(method), credentials) == 0) {
    set_bound_dn(conn, &dn);
    send_ldap_result(conn, op, LDAP_SUCCESS, nullptr, nullptr);
  }
}

void do_search(Connection* conn, Operation* op) {
  debug_log(LOG_TRACE, "do_search\n");
  BerBuffer* ber = op->request.get();
  std::string base;
  int32_t scope = 0, deref = 0, size_limit = 0, time_limit = 0;
  int attrs_only = 0;
  if (ber_scanf(ber, "{aiiiib", &base, &scope, &deref, &size_limit, &time_limit, &attrs_only) ==
      BER_ERROR) {
    send_ldap_result(conn, op, LDAP_PROTOCOL_ERROR, nullptr, "");
    return;
  }
  if (scope < 0 || scope > 2) {
    send_ldap_result(conn, op, LDAP_PROTOCOL_ERROR, nullptr, "Unknown search scope");
    return;
  }
  dn_normalize(base);
  if (debug_log_enabled(LOG_ARGS)) {
    debug_log(LOG_ARGS, "SRCH \"%s\" %d %d", base.c_str(), scope, deref);
    debug_log(LOG_ARGS, "    %d %d %d\n", size_limit, time_limit, attrs_only);
  }

  std::unique_ptr<Filter> filter;
  std::string filter_text;
  int err = get_filter(conn->protocol, ber, &filter, &filter_text);
  if (err != 0) {
    send_ldap_result(conn, op, err, nullptr, "Bad search filter");
    return;
  }
  debug_log(LOG_ARGS, "    filter: %s\n", filter_text.c_str());

  std::vector<std::string> attrs;
  if (ber_scanf(ber, "{v}}", &attrs) == BER_ERROR) {
    send_ldap_result(conn, op, LDAP_PROTOCOL_ERROR, nullptr, "");
    return;
  }
  if (ldapv3_enabled) expand_requested_attrs(conn->ldap_version, &attrs);
  bool log_args = debug_log_enabled(LOG_ARGS);
  if (log_args) debug_log(LOG_ARGS, "    attrs:");
  for (std::string& a : attrs) {
    attr_type_canonicalize(a);
    if (log_args) debug_log(LOG_ARGS, " %s", a.c_str());
  }
  if (log_args) debug_log(LOG_ARGS, "\n");
  debug_log(LOG_STATS, "conn=%d op=%d SRCH base=\"%s\" scope=%d filter=\"%s\"\n", op->connid,
            op->opid, base.c_str(), scope, filter_text.c_str());

  if (ldapv3_enabled && scope == 0 && base.empty()) {
    send_root_dse(conn, op, attrs.empty() ? nullptr : &attrs, attrs_only);
    return;
  }
  if (ldapv3_enabled && strcasecmp(base.c_str(), SUBSCHEMA_DN) == 0) {
    send_subschema_entry(conn, op, scope, filter.get(), attrs.empty() ? nullptr : &attrs,
                         attrs_only);
    return;
  }
  if (scope == 0 && strcasecmp(base.c_str(), "cn=monitor") == 0) {
    send_monitor_entry(conn, op);
    return;
  }
  if (scope == 0 && strcasecmp(base.c_str(), "cn=config") == 0) {
    send_config_entry(conn, op);
    return;
  }
  Backend* be = backend_select_or_refer(conn, op, base);
  if (be == nullptr) return;
  if (be->search == nullptr) {
    send_ldap_result(conn, op, LDAP_UNWILLING_TO_PERFORM, nullptr, "Function not implemented");
    return;
  }
  OperationResponder reply(conn, op);
  SearchRequest request;
  request.base = std::move(base);
  request.scope = scope;
  request.deref = deref;
  request.size_limit = size_limit;
  request.time_limit = time_limit;
  request.filter = filter.get();
  request.filter_text = std::move(filter_text);
  request.attrs = attrs.empty() ? nullptr : &attrs;
  request.attrs_only = attrs_only;
  request.requester = reply.requester();
  be->search(be, reply, request);
}

}  // namespace quarvel
