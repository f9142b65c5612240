// Bind and search requests: decoding, logging, the answers that need no database and
// the hand-over to the database serving the DN.
//
// Bind request: [APPLICATION 0] { INTEGER version, OCTET STRING dn, [0] password }
// (version-3.0 clients put one more SEQUENCE inside the application element).
// Search request: [APPLICATION 3] { base, scope, deref, sizelimit, timelimit,
// attrsonly, filter, SEQUENCE OF attribute names }.
#include <strings.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/backend.h"
#include "ber/ber.h"
#include "filter/filter.h"
#include "frontend/connection.h"
#include "frontend/controls.h"
#include "frontend/handlers.h"
#include "frontend/monitor.h"
#include "frontend/operation.h"
#include "frontend/paged.h"
#include "frontend/responder.h"
#include "frontend/result.h"
#include "frontend/root_dse.h"
#include "frontend/tls_policy.h"
#include "model/attr.h"
#include "model/dn.h"
#include "model/operational.h"
#include "model/result_codes.h"
#include "model/settings.h"
#include "model/syntax.h"
#include "platform/debug_log.h"
#include "platform/log_escape.h"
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

// The controls of a search of a version 3 connection that this server acts on.
struct SearchControls {
  const RequestControl* paged = nullptr;
  const RequestControl* sort = nullptr;
};

// Answers a search that ends before the database is asked, with the response controls.
void refuse_search(Connection* conn, Operation* op, int err, const char* text, bool paged,
                   const std::string& sort_value) {
  std::vector<ResponseControl> controls;
  if (paged) controls.push_back({kPagedResultsOid, paged_response_encode(0, "")});
  if (!sort_value.empty()) controls.push_back({kSortResponseOid, sort_value});
  send_search_result_with_controls(conn, op, err, nullptr, text, 0,
                                   controls.empty() ? "" : response_controls_encode(controls));
}

// The answers the front end makes itself (the root entry, cn=subschema, cn=monitor,
// cn=config, a referral) hold one page at most and need no sorting: a paged search
// gets the response control with an empty cookie, a sorted one success.
void note_front_end_controls(Operation* op) {
  std::vector<RequestControl> controls;
  if (!controls_decode(op->request.get(), op->request_end, &controls)) return;
  bool paged = false;
  bool sorted = false;
  for (const RequestControl& c : controls) {
    paged = paged || c.type == kPagedResultsOid;
    sorted = sorted || c.type == kSortRequestOid;
  }
  std::vector<ResponseControl> out;
  if (sorted) out.push_back({kSortResponseOid, sort_response_encode(0, nullptr)});
  if (paged) out.push_back({kPagedResultsOid, paged_response_encode(0, "")});
  if (!out.empty()) op->default_result_controls = response_controls_encode(out);
}

// A search with paged results or sort controls (a version 3 connection), or without
// them. signature holds what a paged search must keep from page to page: the base,
// scope, dereferencing, attributes-only flag, filter and attribute list as sent; the
// sort request and the identity are added here.
void search_with_controls(Connection* conn, Operation* op, Backend* be, OperationResponder* reply,
                          SearchRequest* request, PagedSignature signature) {
  std::vector<RequestControl> controls;
  if (!controls_decode(op->request.get(), op->request_end, &controls)) controls.clear();
  SearchControls found;
  for (const RequestControl& c : controls) {
    if (c.type == kPagedResultsOid && found.paged == nullptr) found.paged = &c;
    if (c.type == kSortRequestOid && found.sort == nullptr) found.sort = &c;
  }
  if (found.paged == nullptr && found.sort == nullptr) {
    be->search(be, *reply, *request);
    return;
  }

  PagedRequest page;
  if (found.paged != nullptr &&
      (!found.paged->has_value || !paged_request_decode(found.paged->value, &page))) {
    refuse_search(conn, op, LDAP_PROTOCOL_ERROR, "paged results control is malformed", false, "");
    return;
  }
  std::vector<SortKey> sort;
  std::string sort_refusal;  // the sort response of a sort that is not done
  if (found.sort != nullptr) {
    std::vector<SortRequestKey> keys;
    if (!found.sort->has_value || !sort_request_decode(found.sort->value, &keys)) {
      refuse_search(conn, op, LDAP_PROTOCOL_ERROR, "sort control is malformed",
                    found.paged != nullptr, "");
      return;
    }
    const char* refusal = nullptr;
    std::string refused_type;
    if (keys.size() > kSortMaxKeys) {
      refusal = "too many sort keys";
    }
    for (SortRequestKey& k : keys) {
      attr_type_canonicalize(k.type);
      if (refusal == nullptr && k.ordering_rule &&
          !sort_rule_is_default(*k.ordering_rule, attr_type_syntax(k.type))) {
        refusal = "unsupported ordering rule";
        refused_type = k.type;
      }
      sort.push_back(SortKey{k.type, k.reverse});
    }
    if (refusal != nullptr) {
      sort_refusal = sort_response_encode(LDAP_UNWILLING_TO_PERFORM,
                                          refused_type.empty() ? nullptr : &refused_type);
      if (found.sort->critical) {
        refuse_search(conn, op, LDAP_UNWILLING_TO_PERFORM, refusal, found.paged != nullptr,
                      sort_refusal);
        return;
      }
      sort.clear();  // not critical: the entries come unsorted
    }
    signature.add(found.sort->value);
  } else {
    signature.add("");
  }
  signature.add(op->dn);
  const std::string digest = signature.digest();

  const bool is_root = backend_is_root_dn(be, op->dn) != 0;
  std::unique_ptr<OpenPagedSearch> open;
  if (found.paged != nullptr && !page.cookie.empty()) {
    open = conn->paged.take(op->connid, page.cookie);
    if (open == nullptr || open->signature != digest) {
      // An unknown cookie, or a request that is not the one the cookie continues: the
      // search the cookie named (if any) is dropped.
      debug_log(LOG_STATS, "conn=%d op=%d paged search cookie refused\n", op->connid, op->opid);
      refuse_search(
          conn, op, LDAP_UNWILLING_TO_PERFORM,
          open == nullptr ? "unknown paged results cookie" : "paged search changed between pages",
          true, "");
      return;
    }
  } else {
    open = std::make_unique<OpenPagedSearch>();
    open->signature = digest;
    open->paging.sort = std::move(sort);
    open->paging.sort_critical = found.sort != nullptr && found.sort->critical;
    if (found.paged != nullptr) {
      int total = request->size_limit > 0 ? request->size_limit : -1;
      if (!is_root && global_paged_size_limit > 0 &&
          (total < 0 || global_paged_size_limit < total)) {
        total = global_paged_size_limit;
      }
      open->paging.total_limit = total;
    }
  }
  if (found.paged != nullptr && page.size == 0) {
    // Size 0 ends the paged search (with a cookie) or asks for no entry.
    refuse_search(conn, op, LDAP_SUCCESS, nullptr, true, "");
    return;
  }
  SearchPaging* paging = &open->paging;
  paging->page_size = found.paged != nullptr ? page.size : 0;
  request->paging = paging;
  const bool paged = found.paged != nullptr;
  const bool sorted = found.sort != nullptr;
  // The controls go out with the result; a search that goes on is kept open before the
  // result names its cookie, so that the client's next page finds it.
  reply->set_result_controls([&](int) {
    std::vector<ResponseControl> out;
    if (sorted) {
      out.push_back({kSortResponseOid, sort_refusal.empty()
                                           ? sort_response_encode(paging->sort_result, nullptr)
                                           : sort_refusal});
    }
    if (paged) {
      std::string cookie;
      int estimate = paging->total_estimate;
      if (paging->state != nullptr && !reply->abandoned()) {
        conn->paged.keep(op->connid, std::move(open), &cookie);
      }
      out.push_back({kPagedResultsOid, paged_response_encode(estimate, cookie)});
    }
    return response_controls_encode(out);
  });
  be->search(be, *reply, *request);
  reply->set_result_controls(nullptr);  // it refers to this function's state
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
  debug_log(LOG_STATS, "conn=%d op=%d BIND EXTERNAL dn=\"%s\"\n", op->connid, op->opid,
            log_escape(dn).c_str());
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
  debug_log(LOG_STATS, "conn=%d op=%d BIND dn=\"%s\" method=%d\n", op->connid, op->opid,
            log_escape(dn).c_str(), static_cast<int>(method));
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
  debug_log(LOG_TRACE, "do_bind: version %d dn (%s) method %d\n", version, log_escape(dn).c_str(),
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
    debug_log(LOG_ARGS, "SRCH \"%s\" %d %d", log_escape(base).c_str(), scope, deref);
    debug_log(LOG_ARGS, "    %d %d %d\n", size_limit, time_limit, attrs_only);
  }

  std::unique_ptr<Filter> filter;
  std::string filter_text;
  const size_t filter_from = ber->pos;
  int err = get_filter(conn->protocol, ber, &filter, &filter_text);
  if (err != 0) {
    send_ldap_result(conn, op, err, nullptr, "Bad search filter");
    return;
  }
  debug_log(LOG_ARGS, "    filter: %s\n", log_escape(filter_text).c_str());

  std::vector<std::string> attrs;
  if (ber_scanf(ber, "{v}}", &attrs) == BER_ERROR) {
    send_ldap_result(conn, op, LDAP_PROTOCOL_ERROR, nullptr, "");
    return;
  }
  // The filter and the attribute list as sent: a paged search must keep them.
  const std::string_view filter_and_attrs(ber->data.data() + filter_from, ber->pos - filter_from);
  if (ldapv3_enabled) expand_requested_attrs(conn->ldap_version, &attrs);
  bool log_args = debug_log_enabled(LOG_ARGS);
  if (log_args) debug_log(LOG_ARGS, "    attrs:");
  for (std::string& a : attrs) {
    attr_type_canonicalize(a);
    if (log_args) debug_log(LOG_ARGS, " %s", log_escape(a).c_str());
  }
  if (log_args) debug_log(LOG_ARGS, "\n");
  debug_log(LOG_STATS, "conn=%d op=%d SRCH base=\"%s\" scope=%d filter=\"%s\"\n", op->connid,
            op->opid, log_escape(base).c_str(), scope, log_escape(filter_text).c_str());

  if (ldapv3_enabled && conn->ldap_version == 3) note_front_end_controls(op);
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
  op->default_result_controls.clear();  // the database's answers carry their own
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
  if (ldapv3_enabled && conn->ldap_version == 3) {
    PagedSignature signature;
    signature.add(request.base);
    const char numbers[] = {static_cast<char>(scope), static_cast<char>(deref),
                            static_cast<char>(attrs_only != 0)};
    signature.add(std::string_view(numbers, sizeof numbers));
    signature.add(filter_and_attrs);
    search_with_controls(conn, op, be, &reply, &request, std::move(signature));
    return;
  }
  be->search(be, reply, request);
}

}  // namespace quarvel
