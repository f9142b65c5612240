// The connection table: slot choice, closing a connection, writing to a client (and
// waiting while it takes no more), the count of running request threads, the wake-up of
// the listener and the shutdown request.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "frontend/connection_limits.h"
#include "frontend/listener.h"
#include "frontend/operation.h"
#include "frontend/owner.h"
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
  connection_wake_owner(conn);  // it polls the socket for this writer now
  wake_listener();              // the output time limit is new
  // write_lock stays held: the client's other writers wait behind this one.
  conn->write_ready.wait();
  return true;
}

namespace {

// The owner's own wait while an operation it runs itself cannot write: a poll of the
// socket for what the transport waits for, and of the owner's wake-up (a close). False
// when the connection is gone. REQUIRES: the caller holds conn->write_lock.
bool owner_wait_writable(Connection* conn, int connid, int err, const char* failure_format) {
  int fd;
  short wanted;
  {
    MutexGuard guard(conn->socket_lock);
    if (conn->sb.socket == -1 || conn->connid != connid) return false;
    fd = conn->sb.socket;
    wanted = conn->sb.write_wants == IoKind::kWantRead ? POLLIN : POLLOUT;
  }
  debug_log(LOG_CONNECTIONS, failure_format, err);
  wake_listener();  // the output time limit is new
  // Flagged for cn=monitor's count of writers that wait, as a writer on the pool is.
  conn->owner_write_wait.store(true);
  // Only the owner closes the descriptor, and it is this thread: fd stays this
  // client's socket while it is polled. While it waits the client's requests are
  // still read (an abandon of this operation runs at once).
  bool input = wanted == POLLOUT && owner_input_wanted(conn, connid);
  pollfd fds[2] = {{fd, static_cast<short>(wanted | (input ? POLLIN : 0)), 0},
                   {conn->wake_fd, POLLIN, 0}};
  while (poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
  conn->owner_write_wait.store(false);
  if (input && (fds[0].revents & POLLIN) && !owner_look_at_input(conn, connid)) return false;
  if (fds[1].revents & POLLIN) {
    uint64_t count;
    if (read(conn->wake_fd, &count, sizeof count) < 0) {
      // Nothing to take: another look at the socket follows anyway.
    }
    // The owner's loop looks at what woke it again: a close shows in the slot, an
    // ended operation in the list.
    connection_wake_owner(conn);
  }
  return true;
}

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
    bool open = op->on_owner ? owner_wait_writable(conn, op->connid, err, failure_format)
                             : connection_wait_writable(conn, op->connid, err, failure_format);
    if (!open) return 0;
  }
}

// Appends the encoded message of more (not yet sent) to the one in into.
void append_message(BerBuffer* into, const BerBuffer& more) {
  if (into->data.size() < into->pos + more.pos) into->data.resize(into->pos + more.pos);
  std::memcpy(into->data.data() + into->pos, more.data.data(), more.pos);
  into->pos += more.pos;
}

}  // namespace

int connection_send(Connection* conn, Operation* op, std::unique_ptr<BerBuffer>* ber,
                    const char* failure_format, bool may_wait, bool defer) {
  if (may_wait) {
    mutex_lock(conn->write_lock);
  } else if (!conn->write_lock.try_lock()) {
    connection_close(conn, op->connid, op->opid);
    return -1;
  }
  defer = defer && op->may_defer && may_wait;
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
