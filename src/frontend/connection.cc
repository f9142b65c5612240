// The connection table: slot choice, closing a connection, replacing its transport,
// the count of running request threads, the wake-ups of a connection's owner and of
// the listener, and the shutdown request. Writing to a client is output.cc.
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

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

// Runs before any other thread uses the table; the locks are taken all the same (it
// costs nothing once, and the analysis sees every guarded field written under its own).
void connection_table_init() {
  for (Connection& c : connection_table) {
    MutexGuard ops(c.ops_lock);
    MutexGuard dn(c.dn_lock);
    c.sb.socket = -1;
    c.sb.io = nullptr;
    c.transport.reset();
    c.transport_changes = 0;
    // Read ahead: one receive usually brings a whole request (and any pipelined after
    // it); the owner works through what the area holds before it polls again.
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
    c.owned = false;
    c.owner_fd = -1;
    c.queued.clear();
    c.pool_running = false;
    c.owner_write_wait = false;
    if (c.wake_fd < 0) c.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    c.held_request.reset();
    c.deferred.reset();
    c.deferred_connid = -1;
  }
}

int connection_slot_choose() {
  bool ending = false;  // a closed slot whose owner has not ended yet
  for (int i = 0; i < CONNECTION_TABLE_SIZE; ++i) {
    Connection& c = connection_table[i];
    if (c.sb.socket != -1) continue;
    if (c.owned.load(std::memory_order_acquire)) {
      ending = true;
      continue;
    }
    return i;
  }
  return ending ? -2 : -1;
}

RunningLoad connection_load_locked(const Connection& c, int connid) {
  RunningLoad load;
  for (const Operation* op = c.ops; op != nullptr; op = op->next) {
    if (op->connid != connid) continue;
    ++load.count;
    if (op->request) load.request_bytes += op->request->data.size();
  }
  return load;
}

void connection_wake_owner(Connection* conn) {
  uint64_t one = 1;
  if (conn->wake_fd >= 0 && write(conn->wake_fd, &one, sizeof one) < 0 && errno != EAGAIN) {
    debug_log(LOG_ANY, "owner wake-up failed errno %d\n", errno);
  }
}

bool connection_close_locked(Connection* conn, int connid, int opid) {
  int err = errno;
  if (conn->sb.socket == -1 || conn->connid != connid) return false;
  debug_log(LOG_STATS, "conn=%d op=%d fd=%d closed errno=%d\n", connid, opid, conn->sb.socket, err);
  // The owner polls this socket: shutdown ends the connection at once and wakes that
  // poll; the owner closes the descriptor when it ends, so its number is not given to
  // another client while the owner may still look at it. socket_lock waits for a send
  // in progress on this socket to end.
  mutex_lock(conn->socket_lock);
  if (conn->transport) conn->transport->shutdown();
  shutdown(conn->sb.socket, SHUT_RDWR);
  if (!conn->owned.load(std::memory_order_acquire)) close(conn->sb.socket);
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
  connection_wake_owner(conn);
  // A writer that waits for this socket would otherwise wait for ever: the owner no
  // longer looks at a closed socket. It sets its flag while holding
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
