// The connection table: slot choice, closing a connection, writing to a client (and
// waiting while it takes no more), the count of running request threads, the wake-up of
// the listener and the shutdown request.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "frontend/connection_limits.h"
#include "frontend/listener.h"
#include "frontend/operation.h"
#include "platform/debug_log.h"
#include "platform/process_locks.h"
#include "platform/sockets.h"

namespace quarvel {

Connection connection_table[CONNECTION_TABLE_SIZE];
std::atomic<int> shutdown_requested{0};
int active_threads = 0;
AutoResetEvent active_threads_idle;
std::atomic<int> total_connections{0};

// The wake-up channel, made by the listener; -1 until then.
std::atomic<int> wake_fd{-1};
std::atomic<bool> memory_return_wanted{false};

// Runs before any other thread uses the table: the slots' locks are not needed yet.
void connection_table_init() NO_THREAD_SAFETY_ANALYSIS {
  for (Connection& c : connection_table) {
    c.sb.socket = -1;
    c.sb.io = nullptr;
    c.transport.reset();
    c.transport_changes = 0;
    // Read ahead: one receive usually brings a whole request (and any pipelined after
    // it); the listener works through what the area holds before it polls again.
    c.sb.options = 0;
    c.sb.ra_pos = c.sb.ra_end = 0;
    c.bound_dn.reset();
    c.protocol = 0;
    c.ldap_version = 2;
    c.client_addr.clear();
    c.client_host.clear();
    c.lookup_for = -1;
    c.ops = nullptr;
    c.pending.reset();
    c.write_waiter = 0;
    c.start_time = 0;
    c.connid = 0;
    c.ops_initiated = 0;
    c.ops_completed = 0;
    c.last_activity_ms = 0;
    c.served = false;
    c.output_stalled_ms = -1;
    c.request_start_ms = -1;
    c.readers = 0;
    c.held_for = -1;
    c.held_request.reset();
    c.deferred.reset();
    c.deferred_connid = -1;
  }
}

int connection_slot_choose() {
  int fallback = -1;
  bool in_hand = false;  // a free slot whose state a reading thread still holds
  for (int i = 0; i < CONNECTION_TABLE_SIZE; ++i) {
    Connection& c = connection_table[i];
    if (c.sb.socket != -1) continue;
    if (c.readers.load() > 0) {
      in_hand = true;
      continue;
    }
    mutex_lock(c.ops_lock);
    bool idle = c.ops == nullptr;
    mutex_unlock(c.ops_lock);
    if (idle) return i;
    if (fallback < 0) fallback = i;
  }
  return fallback < 0 && in_hand ? -2 : fallback;
}

bool connection_close_locked(Connection* conn, int connid, int opid) {
  int err = errno;
  if (conn->sb.socket == -1 || conn->connid != connid) return false;
  debug_log(LOG_STATS, "conn=%d op=%d fd=%d closed errno=%d\n", connid, opid, conn->sb.socket, err);
  // The listener may be polling this socket, and then a plain close would only drop
  // the descriptor: the connection would stay up until the poll returns. shutdown
  // ends it at once; the wake-up makes the listener forget the descriptor.
  // socket_lock waits for a send in progress on this socket to end.
  mutex_lock(conn->socket_lock);
  if (conn->transport) conn->transport->shutdown();
  shutdown(conn->sb.socket, SHUT_RDWR);
  close(conn->sb.socket);
  conn->sb.socket = -1;
  conn->sb.io = nullptr;
  conn->transport.reset();
  mutex_unlock(conn->socket_lock);
  conn->protocol = 0;
  conn->ldap_version = 2;
  conn->request_start_ms = -1;
  conn->lookup_for = -1;  // a lookup still running finds the client gone
  memory_return_wanted = true;
  conn->paged.close(connid);
  // A writer that waits for this socket would otherwise wait for ever: the listener
  // no longer looks at a closed slot. It sets its flag while holding
  // connections_lock, so it is either seen here or it sees the socket gone.
  mutex_lock(active_threads_lock);
  connection_wake_writer_locked(conn);
  mutex_unlock(active_threads_lock);
  return true;
}

void connection_abandon_operations_locked(Connection* conn, int connid) {
  MutexGuard guard(conn->ops_lock);
  for (Operation* op = conn->ops; op != nullptr; op = op->next) {
    if (op->connid != connid) continue;
    MutexGuard abandon(op->abandon_lock);
    op->abandoned = 1;
  }
}

void connection_close(Connection* conn, int connid, int opid) {
  int err = errno;
  mutex_lock(connections_lock);
  errno = err;  // the log line shows the caller's error
  bool closed = connection_close_locked(conn, connid, opid);
  mutex_unlock(connections_lock);
  if (closed) wake_listener();
}

void connection_wake_writer_locked(Connection* conn) {
  if (!conn->write_waiter) return;
  std::atomic_ref<int>(conn->write_waiter).store(0);
  ++active_threads;
  conn->write_ready.set();
  // A request of the client held while the writer waited may start now.
  connection_resume_held(conn);
}

void connection_resume_held(Connection* conn) {
  if (conn->held_for.load() < 0) return;
  int connid = conn->held_for.exchange(-1);
  if (connid >= 0) connection_make_ready(conn, connid);
}

void active_threads_enter() {
  MutexGuard guard(active_threads_lock);
  ++active_threads;
}

bool active_threads_enter_unless_shutdown() {
  MutexGuard guard(active_threads_lock);
  if (shutdown_requested) return false;
  ++active_threads;
  return true;
}

void active_threads_leave_locked() {
  if (--active_threads == 0) active_threads_idle.set();
}

void active_threads_leave() {
  MutexGuard guard(active_threads_lock);
  active_threads_leave_locked();
}

bool connection_wait_writable(Connection* conn, int connid, int err, const char* failure_format) {
  // The flag is set under connections_lock after a fresh look at the socket, so a
  // connection_close either comes first (and the socket is seen gone) or sees the flag
  // and wakes this writer.
  mutex_lock(connections_lock);
  if (conn->sb.socket == -1 || conn->connid != connid) {
    mutex_unlock(connections_lock);
    return false;
  }
  // The send that stopped recorded what its transport waits for (under write_lock,
  // which this writer holds).
  int wants = conn->sb.write_wants == IoKind::kWantRead ? 2 : 1;
  mutex_lock(active_threads_lock);
  active_threads_leave_locked();
  std::atomic_ref<int>(conn->write_waiter).store(wants);
  mutex_unlock(active_threads_lock);
  mutex_unlock(connections_lock);
  debug_log(LOG_CONNECTIONS, failure_format, err);
  wake_listener();
  // write_lock stays held: the client's other writers wait behind this one.
  conn->write_ready.wait();
  return true;
}

namespace {

// Whether this thread runs a request through operation_thread (plain storage: no
// thread_local objects with destructors on the request threads).
thread_local bool defer_allowed = false;

// Writes one whole message; the caller holds write_lock. Returns as connection_send.
int send_locked(Connection* conn, Operation* op, std::unique_ptr<BerBuffer>* ber,
                const char* failure_format, bool may_wait) {
  for (;;) {
    mutex_lock(conn->socket_lock);
    if (conn->sb.socket == -1 || conn->connid != op->connid) {
      mutex_unlock(conn->socket_lock);
      return 0;
    }
    BerStatus status = BerStatus::kOk;
    // The socket does not block: the lock is held for one send, not for a slow client.
    if (ber_flush(&conn->sb, ber, 1, &status) == 0) {
      if (conn->output_stalled_ms.load(std::memory_order_relaxed) >= 0) {
        conn->output_stalled_ms = -1;
      }
      mutex_unlock(conn->socket_lock);
      return 0;
    }
    int err = errno;
    // The output time limit runs from the first send that had to wait.
    if (status == BerStatus::kWouldBlock && conn->output_stalled_ms.load() < 0) {
      conn->output_stalled_ms = monotonic_ms();
    }
    mutex_unlock(conn->socket_lock);
    if (status != BerStatus::kWouldBlock || !may_wait) {
      debug_log(LOG_CONNECTIONS, failure_format, err);
      connection_close(conn, op->connid, op->opid);
      return -1;
    }
    if (!connection_wait_writable(conn, op->connid, err, failure_format)) return 0;
  }
}

// Appends the encoded message of more (not yet sent) to the one in into.
void append_message(BerBuffer* into, const BerBuffer& more) {
  if (into->data.size() < into->pos + more.pos) into->data.resize(into->pos + more.pos);
  std::memcpy(into->data.data() + into->pos, more.data.data(), more.pos);
  into->pos += more.pos;
}

}  // namespace

void connection_defer_allowed(bool allowed) { defer_allowed = allowed; }

int connection_send(Connection* conn, Operation* op, std::unique_ptr<BerBuffer>* ber,
                    const char* failure_format, bool may_wait, bool defer) {
  if (may_wait) {
    mutex_lock(conn->write_lock);
  } else if (!conn->write_lock.try_lock()) {
    connection_close(conn, op->connid, op->opid);
    return -1;
  }
  defer = defer && defer_allowed && may_wait;
  // Kept for a client gone since: not sent to the slot's next one.
  if (conn->deferred && conn->deferred_connid != op->connid) conn->deferred.reset();
  int rc = 0;
  if (conn->deferred && !defer) {
    // The kept message and this one in one send.
    append_message(conn->deferred.get(), **ber);
    ber->reset();
    *ber = std::move(conn->deferred);
  } else if (conn->deferred) {
    std::unique_ptr<BerBuffer> earlier = std::move(conn->deferred);
    rc = send_locked(conn, op, &earlier, failure_format, may_wait);
  }
  if (rc == 0 && defer) {
    conn->deferred = std::move(*ber);
    conn->deferred_connid = op->connid;
  } else if (rc == 0) {
    rc = send_locked(conn, op, ber, failure_format, may_wait);
  }
  mutex_unlock(conn->write_lock);
  return rc;
}

void connection_send_deferred(Connection* conn, Operation* op) {
  MutexGuard guard(conn->write_lock);
  if (!conn->deferred) return;
  std::unique_ptr<BerBuffer> kept = std::move(conn->deferred);
  if (conn->deferred_connid != op->connid) return;
  send_locked(conn, op, &kept, "ber_flush failed Wsalasterror %d\n", true);
}

bool connection_replace_transport(Connection* conn, int connid, const TransportMaker& make) {
  MutexGuard guard(conn->socket_lock);
  if (conn->sb.socket == -1 || conn->connid != connid) return false;
  SocketBuffer& sb = conn->sb;
  std::string unread;
  if (sb.ra_pos < sb.ra_end) unread.assign(sb.ra_data.data() + sb.ra_pos, sb.ra_end - sb.ra_pos);
  std::unique_ptr<Transport> next = make(sb.socket, std::move(unread));
  if (!next) return false;
  sb.ra_pos = sb.ra_end = 0;
  conn->transport = std::move(next);
  sb.io = conn->transport.get();
  sb.read_wants = IoKind::kWantRead;
  sb.write_wants = IoKind::kWantWrite;
  return true;
}

int wake_listener() { return wake_channel_notify(wake_fd.load()); }

int request_shutdown() {
  debug_log(LOG_ANY, "quarvel got shutdown signal\n");
  shutdown_requested = 1;
  return wake_listener();
}

}  // namespace quarvel
