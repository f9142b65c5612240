// Temporary stand-ins for pieces other helpers are building, so that the front end
// and the program link and run before they land. Each is removed when the real
// definition arrives on main.
#include <cstdio>

#include "frontend/result.h"
#include "frontend/result_codes.h"
#include "frontend/update_handlers.h"
#include "service/service_commands.h"

namespace quarvel {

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
