// The root entry (see root_dse.h), made afresh for each request.
#include "frontend/root_dse.h"

#include "backend/backend.h"
#include "filter/filter.h"
#include "frontend/extended_ops.h"
#include "frontend/paged.h"
#include "frontend/result.h"
#include "model/attr.h"
#include "model/entry.h"
#include "model/operational.h"
#include "model/result_codes.h"
#include "model/subschema.h"
#include "platform/program_names.h"
#include "platform/tls.h"

namespace quarvel {

// Composes the root entry in memory from the backend table, the TLS context and build constants,
// and answers searches for it and for the subschema entry. Both senders follow one path: build the
// entry, pass it to send_search_entry with the first backend (null when the table is empty), then
// finish with a success result that carries the number of entries sent.
std::unique_ptr<Entry> root_dse_build() {
  auto e = std::make_unique<Entry>();
  e->dn = "";
  attr_merge(e.get(), "objectClass", ValueArray{"top"});
  ValueArray contexts;
  for (const Backend& be : backend_table) {
    for (const std::string& suffix : be.suffixes) contexts.emplace_back(suffix);
  }
  // With no suffix in the table the attribute is left out, rather than merged with an empty value
  // list.
  if (!contexts.empty()) attr_merge(e.get(), "namingContexts", contexts);
  attr_merge(e.get(), "supportedLDAPVersion", ValueArray{"2", "3"});
  attr_merge(e.get(), "supportedControl", ValueArray{kPagedResultsOid, kSortRequestOid});
  if (tls_server_context != nullptr) {
    attr_merge(e.get(), "supportedExtension", ValueArray{LDAP_EXOP_START_TLS});
    if (tls_server_context->asks_client_certificate()) {
      attr_merge(e.get(), "supportedSASLMechanisms", ValueArray{"EXTERNAL"});
    }
  }
  // Merged into the same type as StartTLS above: with TLS the list holds three values, StartTLS
  // first, without it these two.
  attr_merge(e.get(), "supportedExtension", ValueArray{OID_WHO_AM_I, OID_PASSWORD_MODIFY});
  // "+" returns every operational attribute.
  attr_merge(e.get(), "supportedFeatures", ValueArray{"1.3.6.1.4.1.4203.1.5.1"});
  attr_merge(e.get(), SUBSCHEMA_POINTER_TYPE, ValueArray{SUBSCHEMA_DN});
  attr_merge(e.get(), "vendorName", ValueArray{PROGRAM_NAME});
  std::string banner = VERSION_BANNER;
  // The empty check guards back(), which is undefined on an empty string. At most one newline is
  // dropped.
  if (!banner.empty() && banner.back() == '\n') banner.pop_back();
  attr_merge(e.get(), "vendorVersion", ValueArray{banner});
  return e;
}

void send_root_dse(Connection* conn, Operation* op, const std::vector<std::string>* attrs,
                   int attrs_only) {
  std::unique_ptr<Entry> e = root_dse_build();
  Backend* be = backend_table.empty() ? nullptr : &backend_table.front();
  // A return of 0 counts as one entry sent; on anything else the client still gets success, with a
  // count of 0.
  int sent = send_search_entry(be, conn, op, e.get(), attrs, attrs_only) == 0 ? 1 : 0;
  send_search_result(conn, op, LDAP_SUCCESS, nullptr, nullptr, sent);
}

}  // namespace quarvel

namespace quarvel {

void send_subschema_entry(Connection* conn, Operation* op, int scope, const Filter* filter,
                          const std::vector<std::string>* attrs, int attrs_only) {
  int sent = 0;
  if (scope == 0) {  // base
    std::unique_ptr<Entry> e = subschema_build();
    Backend* be = backend_table.empty() ? nullptr : &backend_table.front();
    // The filter is tested first, so a mismatch skips the send and leaves sent at 0.
    if (test_filter(nullptr, e.get(), filter) == 0 &&
        send_search_entry(be, conn, op, e.get(), attrs, attrs_only) == 0) {
      sent = 1;
    }
  }
  send_search_result(conn, op, LDAP_SUCCESS, nullptr, nullptr, sent);
}

}  // namespace quarvel
