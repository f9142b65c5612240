// The owner thread of a connection (see owner.h): its wait for the host lookup, its
// reading pass, its queue of requests waiting their turn, the wake-up of a writer of
// its client, and its end.
#include "frontend/owner.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>

#include "ber/ber.h"
#include "frontend/connection.h"
#include "frontend/connection_limits.h"
#include "frontend/listener.h"
#include "frontend/operation.h"
#include "frontend/operations.h"
#include "frontend/request.h"
#include "platform/clock.h"
#include "platform/debug_log.h"
#include "platform/process_locks.h"

namespace quarvel {

namespace {

std::atomic<int> owners{0};

struct OwnerArg {
  Connection* conn;
  int connid;
};

// True while the slot still holds the client connid, open.
bool still_open(Connection& c, int connid) {
  MutexGuard guard(c.socket_lock);
  return c.sb.socket != -1 && c.connid == connid;
}

void drain_wake(Connection& c) {
  uint64_t count;
  if (read(c.wake_fd, &count, sizeof count) < 0) {
    // EAGAIN: nothing was posted since the last look.
  }
}

// The poll time limit until deadline (monotonic_ms; -1: none).
int wait_until(int64_t deadline) {
  if (deadline < 0) return -1;
  int64_t wait = deadline - monotonic_ms();
  return wait < 0 ? 0 : wait > INT_MAX ? INT_MAX : static_cast<int>(wait);
}

// Waits for the owner's wake-up (or for fd's events when fd >= 0); -1: no time limit.
void wait_for_wake(Connection& c, int fd, short events, int timeout_ms, short* revents) {
  pollfd fds[2] = {{c.wake_fd, POLLIN, 0}, {fd, events, 0}};
  int n = fd >= 0 && events != 0 ? 2 : 1;
  while (poll(fds, static_cast<nfds_t>(n), timeout_ms) < 0 && errno == EINTR) {
  }
  if (fds[0].revents & POLLIN) drain_wake(c);
  if (revents != nullptr) *revents = n == 2 ? fds[1].revents : 0;
}

// True while the client may have another request recorded: fewer than
// MAX_CONNECTION_OPERATIONS of its operations are in the list (running or waiting
// their turn) and their requests hold less than CONNECTION_REQUEST_BYTES (one always
// may). Beyond that what it sends waits unread in the socket (one whole request is
// kept, and an abandon is still read and run).
bool has_room(Connection& c, int connid) {
  MutexGuard guard(c.ops_lock);
  RunningLoad load = connection_load_locked(c, connid);
  return load.count < MAX_CONNECTION_OPERATIONS &&
         (load.count == 0 || load.request_bytes < CONNECTION_REQUEST_BYTES);
}

// True when bytes of the client wait in memory, where they raise no event: in the
// read-ahead area, or held by its transport.
bool unread_in_memory(Connection& c) {
  if (c.sb.ra_pos < c.sb.ra_end) return true;
  MutexGuard guard(c.socket_lock);
  return c.transport && c.transport->pending() > 0;
}

bool transport_in_handshake(Connection& c) {
  MutexGuard guard(c.socket_lock);
  return c.transport && c.transport->in_handshake();
}

// True when the owner runs the operation itself: it waits for no other client and
// not for the update lock. A search that runs long or waits for its client to drain
// still lets the owner read: between entries and while it waits, an abandon is read
// and run (owner_look_at_input).
bool runs_on_owner(Operation& op) {
  switch (op.tag) {
    case LDAP_REQ_BIND:
    case LDAP_REQ_COMPARE:
    case LDAP_REQ_UNBIND:
    case LDAP_REQ_UNBIND_30:
    case LDAP_REQ_ABANDON:
    case LDAP_REQ_ABANDON_30:
      return true;
    case LDAP_REQ_SEARCH:
      return true;
    default:
      return false;
  }
}

// Runs the operation on the owner's thread (counted in active_threads by the caller).
void run_here(Connection& c, Operation* op) {
  op->on_owner = true;
  operation_run(&c, op);
}

// Records a whole request: an abandon runs at once (it stops a request running or
// waiting), the others wait their turn.
void take_request(Connection& c, ReadRequest* request) {
  bool abandon = request->tag == LDAP_REQ_ABANDON || request->tag == LDAP_REQ_ABANDON_30;
  Operation* op = operation_record(&c, request);
  if (!abandon) {
    c.queued.push_back(op);
    return;
  }
  if (!active_threads_enter_unless_shutdown()) {
    MutexGuard guard(c.ops_lock);
    op_delete(&c.ops, op);
    return;
  }
  run_here(c, op);
}

// Removes the requests that never started (the connection is closed).
void drop_queued(Connection& c) {
  MutexGuard guard(c.ops_lock);
  for (Operation* op : c.queued) op_delete(&c.ops, op);
  c.queued.clear();
}

// The owner's end: waits for the operation still on the pool, removes what never
// started, closes the descriptor and gives the slot back.
void owner_end(Connection& c) {
  while (c.pool_running.load(std::memory_order_acquire)) wait_for_wake(c, -1, 0, -1, nullptr);
  drop_queued(c);
  c.pending.reset();
  c.held_request.reset();
  int fd = c.owner_fd;
  c.owner_fd = -1;
  if (fd >= 0) close(fd);
  c.owned.store(false, std::memory_order_release);
  // An accept may wait for this slot.
  wake_listener();
}

void serve(Connection& c, int connid) {
  // Nothing of the client is read until its host lookup has ended (or its time limit
  // passed: the acceptor ends it then): the access rules may need the name.
  while (c.lookup_for.load() == connid && still_open(c, connid) && !shutdown_requested) {
    int64_t deadline = connection_next_deadline(&c);
    wait_for_wake(c, -1, 0, wait_until(deadline), nullptr);
    if (deadline >= 0 && monotonic_ms() >= deadline) connection_check_limits(&c, connid);
  }
  bool readable = true;  // a first look: a TLS client may have sent its hello already
  for (;;) {
    if (shutdown_requested || !still_open(c, connid)) return;
    if (readable && !owner_read_requests(&c, connid)) return;
    owner_run_queued(&c, connid);
    if (shutdown_requested || !still_open(c, connid)) return;
    bool paused = c.transport_changes.load() > 0;
    bool room = has_room(c, connid);
    bool reading = !paused && (room || !c.held_request);
    if (reading && room && (unread_in_memory(c) || (c.held_request && c.queued.empty()))) {
      readable = true;  // raises no event: go on at once
      continue;
    }
    // What the poll watches: the socket for reading (or what the transport needs to
    // read on), and for the writer of the client that waits for it.
    int waiter = c.write_waiter.load();
    short events = 0;
    if (reading) events |= c.sb.read_wants == IoKind::kWantWrite ? POLLOUT : POLLIN;
    if (waiter != 0) events |= waiter == 2 ? POLLIN : POLLOUT;
    int fd;
    {
      MutexGuard guard(c.socket_lock);
      fd = c.sb.socket;
    }
    if (fd < 0) return;
    // The client's time limits are this thread's: it waits until the next one.
    int64_t deadline = connection_next_deadline(&c);
    short revents = 0;
    wait_for_wake(c, fd, events, wait_until(deadline), &revents);
    if (deadline >= 0 && monotonic_ms() >= deadline) connection_check_limits(&c, connid);
    if (waiter != 0 && (revents & (POLLOUT | POLLIN | POLLHUP | POLLERR))) {
      debug_log(LOG_CONNECTIONS, "signaling write waiter on %d\n", fd);
      MutexGuard guard(active_threads_lock);
      connection_wake_writer_locked(&c);
    }
    // Another look at the client after any wake-up: the socket said so, or what held
    // reading back may have ended (an operation, a change of transport whose new
    // layer holds bytes received before it).
    readable = true;
    if (reading && (revents & (POLLIN | POLLOUT | POLLHUP | POLLERR)) != 0) {
      current_time_refresh();
      // Bytes alone are no activity for the slot rules: only a request's end is.
      debug_log(LOG_CONNECTIONS, "read activity on %d\n", connection_slot(&c));
    }
  }
}

void* owner_main(void* p) {
  OwnerArg arg = *static_cast<OwnerArg*>(p);
  delete static_cast<OwnerArg*>(p);
  Connection& c = *arg.conn;
  serve(c, arg.connid);
  // Closed already, or now: by a shutdown, or because the owner stopped serving.
  connection_close(&c, arg.connid, -1);
  owner_end(c);
  owners.fetch_sub(1);
  return nullptr;
}

}  // namespace

bool owner_start(Connection* conn, int connid) {
  owners.fetch_add(1);
  pthread_t id;
  auto* arg = new OwnerArg{conn, connid};
  if (pthread_create(&id, nullptr, owner_main, arg) != 0) {
    delete arg;
    owners.fetch_sub(1);
    return false;
  }
  pthread_detach(id);
  return true;
}

int owner_threads_running() { return owners.load(); }

bool owner_input_wanted(Connection* conn, int connid) {
  if (conn->transport_changes.load() > 0) return false;
  return !conn->held_request || has_room(*conn, connid);
}

bool owner_look_at_input(Connection* conn, int connid) {
  if (!owner_input_wanted(conn, connid)) return true;
  return owner_read_requests(conn, connid);
}

bool owner_read_requests(Connection* conn, int connid) {
  Connection& c = *conn;
  bool ended = false;  // a message ended here, so a part read now is a new one's
  for (;;) {
    // A request that may change the transport was read: the bytes behind it may be
    // the new transport's, read once it has ended.
    if (c.transport_changes.load() > 0) return true;
    bool room = has_room(c, connid);
    ReadRequest request;
    if (c.held_request) {
      if (!room) {
        // While the client is not read, a request of it that is half in cannot be
        // its fault: its time starts again when reading does.
        c.request_start_ms = -1;
        return true;
      }
      connection_take_held_request(&c, &request);
    } else {
      ReadOutcome got = connection_read_next(&c, room, &request);
      if (got == ReadOutcome::kDropped) {
        ended = true;
        continue;
      }
      if (got == ReadOutcome::kHeld) {
        c.request_start_ms = -1;
        return true;
      }
      if (got == ReadOutcome::kClosed) return false;
      if (got == ReadOutcome::kWouldBlock) {
        const BerBuffer* p = c.pending.get();
        // A transport's handshake counts as a request arriving.
        bool partial = p != nullptr && (p->header_count > 0 || p->transfer_pos.has_value());
        if (!partial) partial = transport_in_handshake(c);
        if (!partial) {
          c.request_start_ms = -1;
        } else if (c.request_start_ms < 0 || ended) {
          c.request_start_ms = monotonic_ms();
        }
        return true;
      }
    }
    ended = true;
    if (request.tag == LDAP_REQ_EXTENDED) c.transport_changes.fetch_add(1);
    take_request(c, &request);
  }
}

void owner_run_queued(Connection* conn, int connid) {
  Connection& c = *conn;
  while (!c.queued.empty() && !c.pool_running.load(std::memory_order_acquire)) {
    if (!still_open(c, connid)) return;
    Operation* op = c.queued.front();
    c.queued.pop_front();
    // Counted before it starts, so the count never dips below the truth; once a
    // shutdown has begun nothing new starts (the shutdown closes the client).
    if (!active_threads_enter_unless_shutdown()) {
      if (op->tag == LDAP_REQ_EXTENDED) c.transport_changes.fetch_sub(1);
      MutexGuard guard(c.ops_lock);
      op_delete(&c.ops, op);
      return;
    }
    if (runs_on_owner(*op)) {
      run_here(c, op);
    } else {
      operation_start_pooled(&c, op, true);
    }
  }
}

}  // namespace quarvel
