// The output of a connection: writing one whole message without blocking, keeping a
// search entry back to go out with the next message, and the waits of a writer whose
// client takes no more (the owner's own poll, or a writer on the pool woken by the
// owner).
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "frontend/connection.h"
#include "frontend/listener.h"
#include "frontend/operation.h"
#include "frontend/owner.h"
#include "platform/debug_log.h"
#include "platform/process_locks.h"

namespace quarvel {

void connection_wake_writer_locked(Connection* conn) {
  if (!conn->write_waiter) return;
  conn->write_waiter.store(0);
  ++active_threads;
  conn->write_ready.set();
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
  conn->write_waiter.store(wants);
  mutex_unlock(active_threads_lock);
  mutex_unlock(connections_lock);
  debug_log(LOG_CONNECTIONS, failure_format, err);
  connection_wake_owner(conn);  // it polls the socket for this writer, and keeps its limit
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
  // Flagged for cn=monitor's count of writers that wait, as a writer on the pool is.
  conn->owner_write_wait.store(true);
  // Only the owner closes the descriptor, and it is this thread: fd stays this
  // client's socket while it is polled. While it waits the client's requests are
  // still read (an abandon of this operation runs at once).
  bool input = wanted == POLLOUT && owner_input_wanted(conn, connid);
  pollfd fds[2] = {{fd, static_cast<short>(wanted | (input ? POLLIN : 0)), 0},
                   {conn->wake_fd, POLLIN, 0}};
  // The output time limit is the owner's to keep, here too.
  int64_t deadline = connection_next_deadline(conn);
  int64_t wait = deadline < 0 ? -1 : std::max<int64_t>(0, deadline - monotonic_ms());
  while (poll(fds, 2, static_cast<int>(std::min<int64_t>(wait, INT_MAX))) < 0 && errno == EINTR) {
  }
  conn->owner_write_wait.store(false);
  if (deadline >= 0 && monotonic_ms() >= deadline) {
    connection_check_limits(conn, connid);
    MutexGuard guard(conn->socket_lock);
    if (conn->sb.socket == -1 || conn->connid != connid) return false;
  }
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

}  // namespace quarvel
