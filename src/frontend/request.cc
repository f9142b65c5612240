// Reading one LDAP message from a client, recording it as an Operation and running
// its handler on a thread of the worker pool.
//
// The envelope, LDAPv2: SEQUENCE { INTEGER message id, request }, where the request
// element's tag selects the operation. The handler decodes the request itself,
// starting at that element (for version-3.0 clients at the SEQUENCE nested in it).
#include "frontend/request.h"

#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include "frontend/connection_limits.h"
#include "frontend/controls.h"
#include "frontend/handlers.h"
#include "frontend/listener.h"
#include "frontend/operations.h"
#include "frontend/result.h"
#include "model/result_codes.h"
#include "model/settings.h"
#include "platform/debug_log.h"
#include "platform/thread.h"
#include "platform/worker_pool.h"

namespace quarvel {

namespace {

// A request at least this large, once freed, is worth giving back to the system.
constexpr size_t kLargeRequestBytes = 1024 * 1024;

// A request whose thread could not be started: answered with busy and removed, so
// the client is not left waiting for ever.
void refuse_operation(Connection* conn, Operation* op) {
  send_ldap_result_nowait(conn, op, LDAP_BUSY, "thread could not be started");
  MutexGuard guard(conn->ops_lock);
  op_delete(&conn->ops, op);
}

// The argument of operation_thread: the operation, and whether the connection's owner
// started it (and waits for it: Connection::pool_running).
struct OperationThreadArg {
  Connection* conn;
  Operation* op;
  bool owned;
};

void* operation_thread(void* p);

}  // namespace

void operation_transport_change_ended(Connection* conn) {
  conn->transport_changes.fetch_sub(1);
  connection_wake_owner(conn);
}

ReadOutcome connection_read_next(Connection* conn, bool may_start, ReadRequest* out) {
  if (!conn->pending) {
    conn->pending = ber_alloc();
    if (!conn->pending) {
      debug_log(LOG_ANY, "ber_alloc failed\n");
      return ReadOutcome::kWouldBlock;
    }
  }
  errno = 0;
  uint32_t len = 0;
  BerStatus status = BerStatus::kOk;
  uint32_t tag;
  int fd;  // the socket of this receive: another thread's close may reset sb.socket
  {
    // Held for the receive: a close waits for it, so the descriptor cannot be closed
    // (and its number given to a new client) under it.
    MutexGuard guard(conn->socket_lock);
    fd = conn->sb.socket;
    if (fd == -1) return ReadOutcome::kClosed;
    tag = ber_get_next(&conn->sb, &len, conn->pending.get(), &status);
  }
  if (tag != 0x30) {
    if (debug_log_enabled(LOG_TRACE)) {
      const BerBuffer& p = *conn->pending;
      debug_log(LOG_TRACE, "ber_get_next on fd %d failed errno %d\n", fd, errno);
      debug_log(LOG_TRACE, "*** got %d of %d so far\n",
                static_cast<int>(p.transfer_pos.value_or(0)), static_cast<int>(p.len));
    }
    if (tag == BER_ERROR && status == BerStatus::kWouldBlock) {
      return ReadOutcome::kWouldBlock;  // the rest comes later
    }
    if (tag != BER_ERROR) {
      // A whole element that is not a message: dropped; the stream is still in step,
      // so the next call reads the next element.
      conn->pending.reset();
      return ReadOutcome::kDropped;
    }
    // The peer closed, the socket failed, or what arrived is not an LDAP message:
    // the stream cannot be followed any further.
    conn->pending.reset();
    connection_close(conn, conn->connid, -1);
    return ReadOutcome::kClosed;
  }

  std::unique_ptr<BerBuffer> message = std::move(conn->pending);
  int32_t msgid = 0;
  uint32_t t = ber_get_int(message.get(), &msgid);
  if (t != 0x02) {
    debug_log(LOG_ANY, "ber_get_int returns 0x%x\n", t);
    connection_close(conn, conn->connid, -1);
    return ReadOutcome::kClosed;
  }
  uint32_t request_len = 0;
  uint32_t request_tag = ber_peek_tag(message.get(), &request_len);
  if (request_tag == BER_ERROR) {
    debug_log(LOG_ANY, "ber_peek_tag returns 0x%x\n", request_tag);
    connection_close(conn, conn->connid, -1);
    return ReadOutcome::kClosed;
  }
  // Where the request element ends: a version 3 client may send its controls after it.
  size_t request_at = message->pos;
  ber_get_header(message.get(), &request_len);
  const size_t request_end = message->pos + request_len;
  // Version-3.0 clients nest a SEQUENCE inside their constructed request elements;
  // their handlers start decoding at it. A primitive request (an abandon sent as
  // 0x50) has nothing nested and is left as it is.
  if (!(conn->protocol == 30 && (request_tag & 0x20))) message->pos = request_at;

  if (!may_start && request_tag != LDAP_REQ_ABANDON && request_tag != LDAP_REQ_ABANDON_30) {
    conn->held_request = std::move(message);
    conn->held_msgid = msgid;
    conn->held_tag = request_tag;
    conn->held_request_end = request_end;
    return ReadOutcome::kHeld;
  }
  out->message = std::move(message);
  out->msgid = msgid;
  out->tag = request_tag;
  out->end = request_end;
  return ReadOutcome::kRequest;
}

bool connection_take_held_request(Connection* conn, ReadRequest* out) {
  if (!conn->held_request) return false;
  out->message = std::move(conn->held_request);
  out->msgid = conn->held_msgid;
  out->tag = conn->held_tag;
  out->end = conn->held_request_end;
  conn->held_request.reset();
  return true;
}

Operation* operation_record(Connection* conn, ReadRequest* request) {
  std::optional<std::string> dn;
  mutex_lock(conn->dn_lock);
  dn = conn->bound_dn;
  mutex_unlock(conn->dn_lock);
  MutexGuard guard(conn->ops_lock);
  Operation* op = op_create(&conn->ops, std::move(request->message), request->msgid, request->tag,
                            dn ? dn->c_str() : nullptr, conn->ops_initiated++, conn->connid);
  op->request_end = request->end;
  op->client_addr = conn->client_addr;
  op->client_host = conn->client_host;
  return op;
}

void operation_start_pooled(Connection* conn, Operation* op, bool owned) {
  if (owned) conn->pool_running.store(true, std::memory_order_relaxed);
  auto* arg = new OperationThreadArg{conn, op, owned};
  if (worker_run(operation_thread, arg) == 0) return;
  delete arg;
  active_threads_leave();
  if (op->tag == LDAP_REQ_EXTENDED) operation_transport_change_ended(conn);
  debug_log(LOG_ANY, "pthread_create failed\n");
  refuse_operation(conn, op);
  if (owned) conn->pool_running.store(false, std::memory_order_release);
}

void operation_dispatch(Connection* conn, Operation* op) {
  if (ldapv3_enabled && !request_controls_admit(conn, op)) return;
  switch (op->tag) {
    case LDAP_REQ_BIND:
      do_bind(conn, op);
      break;
    case LDAP_REQ_UNBIND:
    case LDAP_REQ_UNBIND_30:
      do_unbind(conn, op);
      break;
    case LDAP_REQ_SEARCH:
      do_search(conn, op);
      break;
    case LDAP_REQ_MODIFY:
      do_modify(conn, op);
      break;
    case LDAP_REQ_ADD:
      do_add(conn, op);
      break;
    case LDAP_REQ_DELETE:
    case LDAP_REQ_DELETE_30:
      do_delete(conn, op);
      break;
    case LDAP_REQ_MODRDN:
      do_modrdn(conn, op);
      break;
    case LDAP_REQ_COMPARE:
      do_compare(conn, op);
      break;
    case LDAP_REQ_ABANDON:
    case LDAP_REQ_ABANDON_30:
      do_abandon(conn, op);
      break;
    case LDAP_REQ_EXTENDED:
      if (ldapv3_enabled) {
        do_extended(conn, op);
        break;
      }
      [[fallthrough]];
    default:
      debug_log(LOG_ANY, "unknown request 0x%x\n", op->tag);
      break;
  }
}

void operation_run(Connection* conn, Operation* op) {
  ops_initiated.fetch_add(1, std::memory_order_relaxed);

  // An abandon sends nothing; it may run while the operation it stops holds the
  // connection's write lock (read by the owner during that operation's wait).
  const bool abandon = op->tag == LDAP_REQ_ABANDON || op->tag == LDAP_REQ_ABANDON_30;
  op->may_defer = !abandon;
  operation_dispatch(conn, op);
  op->may_defer = false;
  if (!abandon) connection_send_deferred(conn, op);

  bool changed_transport = op->tag == LDAP_REQ_EXTENDED;
  bool renews = op->renews_slot;
  bool large = op->request && op->request->data.size() >= kLargeRequestBytes;
  int connid = op->connid;
  mutex_lock(conn->ops_lock);
  ++conn->ops_completed;
  op_delete(&conn->ops, op);
  mutex_unlock(conn->ops_lock);
  if (renews) {
    // Only while the slot still holds this client: a later one's is not renewed.
    MutexGuard guard(conn->socket_lock);
    if (conn->sb.socket != -1 && conn->connid == connid) {
      conn->last_activity_ms = monotonic_ms();
      conn->served = true;
    }
  }
  if (changed_transport) operation_transport_change_ended(conn);
  if (large) {
    memory_return_wanted = true;
    wake_listener();
  }
  ops_completed.fetch_add(1, std::memory_order_relaxed);
  active_threads_leave();
}

namespace {

// Thread routine of an operation on the pool; p is an OperationThreadArg, freed here.
void* operation_thread(void* p) {
  std::unique_ptr<OperationThreadArg> arg(static_cast<OperationThreadArg*>(p));
  Connection* conn = arg->conn;
  Operation* op = arg->op;
  bool owned = arg->owned;
  arg.reset();
  operation_run(conn, op);
  if (owned) {
    // Done with the connection: its owner may start the next request, or end.
    conn->pool_running.store(false, std::memory_order_release);
    connection_wake_owner(conn);
  }
  return nullptr;
}

}  // namespace

}  // namespace quarvel
