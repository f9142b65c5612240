// Temporary stand-ins for pieces other helpers are building, so that the front end
// and the program link and run before they land. Each is removed when the real
// definition arrives on main.
#include <cstdio>
#include <deque>

#include "ber/ber.h"
#include "config/backend.h"
#include "config/config.h"
#include "filter/filter.h"
#include "frontend/result.h"
#include "frontend/update_handlers.h"
#include "model/acl.h"
#include "model/dn.h"
#include "service/service_commands.h"

namespace quarvel {

// pending: config helper (configuration reader)
std::optional<std::string> default_referral;

// pending: config helper (configuration reader)
void config_read_file(const std::string&, Backend**, FILE*) {}

// pending: config helper (backend table)
std::deque<Backend> backend_table;

// pending: config helper (backend table)
Backend* backend_select(const std::string& dn) {
  for (Backend& be : backend_table) {
    for (const std::string& suffix : be.suffixes) {
      if (dn_has_suffix(dn, suffix)) return &be;
    }
  }
  return nullptr;
}

// pending: config helper (backend table)
void backend_close_all() {
  for (Backend& be : backend_table) {
    if (be.close != nullptr) be.close(&be);
  }
}

// pending: config helper (backend table)
void backend_unbind_all(Connection* conn, Operation* op) {
  for (Backend& be : backend_table) {
    if (be.unbind != nullptr) be.unbind(&be, conn, op);
  }
}

// pending: filteracl helper (filter decoding); skips the filter element and
// matches everything.
int get_filter(Connection*, BerBuffer* ber, std::unique_ptr<Filter>* filter, std::string* text) {
  if (ber_scanf(ber, "x") == BER_ERROR) return 2;
  *filter = std::make_unique<Filter>();
  (*filter)->choice = FILTER_PRESENT;
  (*filter)->type = "objectclass";
  *text = "(objectclass=*)";
  return 0;
}

// pending: filteracl helper (access control); grants everything within a database.
int access_permitted(Backend* be, Connection*, Operation*, Entry*, const char*, const OctetString*,
                     AccessLevel) {
  return be != nullptr ? 1 : 0;
}

// pending: update handlers helper
void do_add(Connection* conn, Operation* op) {
  send_ldap_result(conn, op, LDAP_UNWILLING_TO_PERFORM, nullptr, "Function not implemented");
}
// pending: update handlers helper
void do_delete(Connection* conn, Operation* op) {
  send_ldap_result(conn, op, LDAP_UNWILLING_TO_PERFORM, nullptr, "Function not implemented");
}
// pending: update handlers helper
void do_modify(Connection* conn, Operation* op) {
  send_ldap_result(conn, op, LDAP_UNWILLING_TO_PERFORM, nullptr, "Function not implemented");
}
// pending: update handlers helper
void do_modrdn(Connection* conn, Operation* op) {
  send_ldap_result(conn, op, LDAP_UNWILLING_TO_PERFORM, nullptr, "Function not implemented");
}
// pending: update handlers helper
void do_compare(Connection* conn, Operation* op) {
  send_ldap_result(conn, op, LDAP_UNWILLING_TO_PERFORM, nullptr, "Function not implemented");
}

// pending: service commands helper
void install_service() { std::printf("-install is not supported here.\n"); }
// pending: service commands helper
void remove_service() { std::printf("-remove is not supported here.\n"); }
// pending: service commands helper
void start_service() { std::printf("-start is not supported here.\n"); }
// pending: service commands helper
void stop_service() { std::printf("-stop is not supported here.\n"); }

}  // namespace quarvel
