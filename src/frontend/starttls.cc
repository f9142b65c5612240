// The StartTLS extended operation (see starttls.h).
#include "frontend/starttls.h"

#include <string>

#include "frontend/connection.h"
#include "frontend/connection_limits.h"
#include "frontend/listener.h"
#include "frontend/operation.h"
#include "frontend/result.h"
#include "frontend/tls_transport.h"
#include "model/result_codes.h"
#include "platform/debug_log.h"
#include "platform/thread.h"
#include "platform/tls.h"

namespace quarvel {

namespace {

// Operations of the connection outstanding besides op: not answered yet (an old
// client's that outlive it in the slot's list are not counted).
int other_operations(Connection* conn, const Operation* op) {
  MutexGuard guard(conn->ops_lock);
  int n = 0;
  for (const Operation* o = conn->ops; o != nullptr; o = o->next) {
    if (o != op && o->connid == op->connid && !o->answered) ++n;
  }
  return n;
}

void refuse(Connection* conn, Operation* op, int err, const char* text) {
  debug_log(LOG_STATS, "conn=%d op=%d StartTLS refused: %s\n", op->connid, op->opid, text);
  send_extended_result(conn, op, err, text, LDAP_EXOP_START_TLS);
}

}  // namespace

void do_starttls(Connection* conn, Operation* op, bool has_value) {
  const TlsContext* ctx = tls_server_context;
  if (ctx == nullptr) {
    refuse(conn, op, LDAP_PROTOCOL_ERROR, "TLS is not configured on this server");
    return;
  }
  if (has_value) {
    refuse(conn, op, LDAP_PROTOCOL_ERROR, "StartTLS takes no request value");
    return;
  }
  if (conn->tls_active) {
    refuse(conn, op, LDAP_OPERATIONS_ERROR, "TLS is already active");
    return;
  }
  if (other_operations(conn, op) > 0) {
    refuse(conn, op, LDAP_OPERATIONS_ERROR, "other operations are outstanding");
    return;
  }
  send_extended_result(conn, op, LDAP_SUCCESS, nullptr, LDAP_EXOP_START_TLS);
  const int connid = op->connid;
  const bool swapped =
      connection_replace_transport(conn, connid, [&](int fd, std::string received) {
        return tls_transport(*ctx, conn, connid, fd, std::move(received));
      });
  if (!swapped) {
    debug_log(LOG_ANY, "conn=%d op=%d StartTLS: no TLS session, connection closed\n", connid,
              op->opid);
    connection_close(conn, connid, op->opid);
    return;
  }
  // The handshake is held to the request time limit from now on.
  conn->request_start_ms = monotonic_ms();
  wake_listener();
}

}  // namespace quarvel
