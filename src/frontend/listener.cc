// The listener thread: listening socket, wake-up channel, the wait on every client,
// accepting into the connection table, reading requests, waking write waiters, and
// the shutdown sequence.
#include "frontend/listener.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>

#include "backend/backend.h"
#include "model/settings.h"
#include "frontend/connection_limits.h"
#include "frontend/operation.h"
#include "frontend/request.h"
#include "platform/sockets.h"
#include "platform/debug_log.h"
#include "platform/startup_state.h"

namespace quarvel {

extern std::atomic<int> wake_fd;

void (*listener_setup_hook)(int error) = nullptr;

namespace {

// Ends the process from the listener thread at a set-up failure: the log is flushed,
// and static destructors must not run under the other threads.
[[noreturn]] void listener_fail() {
  if (listener_setup_hook != nullptr) listener_setup_hook(errno);
  fflush(nullptr);
  _exit(1);
}

// Makes the listening socket on all local addresses. Ends the process on failure.
int listening_socket(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    debug_log(LOG_ANY, "socket() failed errno %d", errno);
    listener_fail();
  }
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    debug_log(LOG_ANY, "setsockopt() failed errno %d", errno);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    debug_log(LOG_ANY, "bind() failed errno %d\n", errno);
    listener_fail();
  }
  if (listen(fd, 5) != 0) {
    debug_log(LOG_ANY, "listen() failed errno %d", errno);
    listener_fail();
  }
  // A client that goes away between the wake-up and the accept must not block the
  // listener in accept.
  socket_set_nonblocking(fd);
  return fd;
}

// Operations of the connection in c that are still running (an old client's that
// outlive it in the slot's list are not counted). REQUIRES: connections_lock held.
int running_operations(Connection& c) REQUIRES(connections_lock) {
  int n = 0;
  MutexGuard guard(c.ops_lock);
  for (const Operation* op = c.ops; op != nullptr; op = op->next) {
    if (op->connid == c.connid) ++n;
  }
  return n;
}

// The open/busy/idle picture of every slot. REQUIRES: connections_lock held.
void slot_activity_get(SlotActivity* activity) REQUIRES(connections_lock) {
  for (int i = 0; i < CONNECTION_TABLE_SIZE; ++i) {
    Connection& c = connection_table[i];
    SlotActivity& a = activity[i];
    a = SlotActivity{};
    if (c.sb.socket == -1) continue;
    a.open = true;
    a.busy = running_operations(c) > 0;
    a.last_activity_ms = c.last_activity_ms.load();
    a.request_start_ms = c.request_start_ms;
  }
}

// The text naming a client in the log.
const char* client_name(const Connection& c) {
  return c.client_addr.empty() ? "unknown" : c.client_addr.c_str();
}

// With every slot taken, frees the slot of the connection idle longest, when it has
// been idle long enough; -1 when none has. REQUIRES: connections_lock held.
int reclaim_idle_slot() REQUIRES(connections_lock) {
  SlotActivity activity[CONNECTION_TABLE_SIZE];
  slot_activity_get(activity);
  int64_t now = monotonic_ms();
  int slot = slot_to_reclaim(activity, CONNECTION_TABLE_SIZE, now, connection_limits());
  if (slot < 0) return -1;
  Connection& c = connection_table[slot];
  debug_log(LOG_ANY, "conn=%d fd=%d closed: idle for %lld ms, slot given to a new client (%s)\n",
            c.connid, slot, static_cast<long long>(now - activity[slot].last_activity_ms),
            client_name(c));
  connection_close_locked(&c, c.connid, -1);
  return slot;
}

// Accepts one client into a free slot, or into the slot of a connection idle long
// enough when none is free. REQUIRES: connections_lock held. Returns the slot, or -1
// when nothing was accepted (a refused 19th client included).
int accept_client(int listen_fd) REQUIRES(connections_lock) {
  int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      debug_log(LOG_ANY, "accept() failed errno %d", errno);
    }
    return -1;
  }
  socket_set_nodelay(fd);
  int slot = connection_slot_choose();
  if (slot < 0) slot = reclaim_idle_slot();
  if (slot < 0) {
    // The table is full: this client is not served, the others go on.
    debug_log(LOG_ANY, "exceeded max number of sockets allowed\n");
    close(fd);
    return -1;
  }
  Connection& c = connection_table[slot];
  mutex_lock(c.socket_lock);
  c.sb.socket = fd;
  c.sb.ra_pos = c.sb.ra_end = 0;
  c.protocol = 0;
  c.ldap_version = 2;
  c.write_waiter = 0;
  mutex_lock(op_counters_lock);
  c.connid = total_connections++;
  mutex_unlock(op_counters_lock);
  mutex_unlock(c.socket_lock);
  debug_log(LOG_CONNECTIONS, "new connection on %d\n", fd);
  mutex_lock(c.dn_lock);
  c.bound_dn.reset();
  mutex_unlock(c.dn_lock);
  c.pending.reset();
  c.start_time = current_time_get();
  c.last_activity_ms = monotonic_ms();
  c.request_start_ms = -1;
  c.held_request.reset();
  mutex_lock(c.ops_lock);
  c.ops_initiated = 0;
  c.ops_completed = 0;
  mutex_unlock(c.ops_lock);
  return slot;
}

// Fills in the new client's address and host name and logs the connection. Runs
// after connections_lock is released, so a slow reverse lookup holds up no writer.
void describe_client(int slot) {
  Connection& c = connection_table[slot];
  std::string dotted, host;
  if (socket_peer_name(c.sb.socket, &dotted, &host) != 0) {
    debug_log(LOG_STATS, "conn=%d fd=%d connection from unknown\n", c.connid, slot);
    c.client_addr.clear();
    c.client_host.clear();
    return;
  }
  debug_log(LOG_STATS, "conn=%d fd=%d connection from %s (%s)\n", c.connid, slot,
            host.empty() ? "unknown" : host.c_str(), dotted.c_str());
  c.client_addr = std::move(dotted);
  c.client_host = std::move(host);
}

// What one pass of the listener polls, and what it decided for each slot.
struct PollSet {
  pollfd fds[2 + CONNECTION_TABLE_SIZE];  // listening socket, wake-up channel, clients
  int slot[2 + CONNECTION_TABLE_SIZE];    // the slot of each client descriptor (index 2 on)
  int count = 0;
  // Per slot: whether new operations of the client may start, and whether its socket
  // is read in this pass. A client whose answers wait for it to read, or that has the
  // most operations running it may have, starts none until that changes; it is still
  // read (so that an abandon reaches the operation it names) up to the first request
  // that is not an abandon, which is held until it can start.
  bool may_start[CONNECTION_TABLE_SIZE] = {};
  bool reading[CONNECTION_TABLE_SIZE] = {};
  SlotActivity activity[CONNECTION_TABLE_SIZE];
  int timeout_ms = -1;  // for poll: until the next time limit, 0 when work is waiting
};

// Builds the poll set: listening socket, wake-up channel, every client socket (for
// reading while its requests are read, for writing when a writer waits on it), and
// the poll time limit. The write-waiter flags are read under active_threads_lock,
// which writers hold when they set theirs.
void build_poll_set(int listen_fd, PollSet* set) {
  set->fds[0] = {listen_fd, POLLIN, 0};
  set->fds[1] = {wake_fd.load(), POLLIN, 0};
  set->count = 2;
  bool logging = debug_log_enabled(LOG_CONNECTIONS);
  bool buffered = false;  // a client being read has whole requests waiting in memory
  mutex_lock(connections_lock);
  slot_activity_get(set->activity);
  int running[CONNECTION_TABLE_SIZE] = {};
  for (int i = 0; i < CONNECTION_TABLE_SIZE; ++i) {
    if (set->activity[i].open) running[i] = running_operations(connection_table[i]);
  }
  mutex_lock(active_threads_lock);
  if (logging)
    debug_log(LOG_CONNECTIONS, "listening for connections on %d, activity on:", listen_fd);
  for (int i = 0; i < CONNECTION_TABLE_SIZE; ++i) {
    Connection& c = connection_table[i];
    set->reading[i] = set->may_start[i] = false;
    if (c.sb.socket == -1) continue;
    bool may_start = !c.write_waiter && running[i] < MAX_CONNECTION_OPERATIONS;
    bool reading = may_start || !c.held_request;
    set->may_start[i] = may_start;
    set->reading[i] = reading;
    // While the client is not read, a request of it that is half in cannot be its
    // fault: its time starts again when reading does.
    if (!reading) c.request_start_ms = -1;
    set->activity[i].request_start_ms = c.request_start_ms;
    if (reading && c.sb.ra_pos < c.sb.ra_end) buffered = true;
    if (may_start && c.held_request) buffered = true;
    short events = reading ? POLLIN : 0;
    if (c.write_waiter) events |= POLLOUT;
    set->fds[set->count] = {c.sb.socket, events, 0};
    set->slot[set->count] = i;
    ++set->count;
    if (logging) {
      debug_log(LOG_CONNECTIONS, " %d%s%s", i, reading ? "r" : "", c.write_waiter ? "w" : "");
    }
  }
  if (logging) {
    debug_log(LOG_CONNECTIONS, "\n");
    debug_log(LOG_CONNECTIONS, "before select active_threads %d\n", active_threads);
  }
  mutex_unlock(active_threads_lock);
  mutex_unlock(connections_lock);

  int64_t deadline = slot_next_deadline(set->activity, CONNECTION_TABLE_SIZE, connection_limits(),
                                        global_idle_timeout * 1000LL);
  if (buffered) {
    set->timeout_ms = 0;
  } else if (deadline < 0) {
    set->timeout_ms = -1;
  } else {
    int64_t wait = deadline - monotonic_ms();
    set->timeout_ms = wait < 0 ? 0 : wait > INT_MAX ? INT_MAX : static_cast<int>(wait);
  }
}

// True when the slot still holds the client socket fd (it is not closed or reused).
bool connection_still_open(Connection& c, int fd) {
  mutex_lock(connections_lock);
  bool same = c.sb.socket == fd;
  mutex_unlock(connections_lock);
  return same;
}

// True while the client on fd is open and new operations of it may start: no writer
// of it waits for the socket and fewer than MAX_CONNECTION_OPERATIONS of its
// operations run.
bool connection_may_start(Connection& c, int fd) {
  MutexGuard guard(connections_lock);
  if (c.sb.socket != fd) return false;
  if (running_operations(c) >= MAX_CONNECTION_OPERATIONS) return false;
  MutexGuard threads(active_threads_lock);
  return !c.write_waiter;
}

// Serves one client: starts its held request once it may, then reads requests, from
// the socket when it is readable and from what stayed in the read-ahead area (which
// raises no poll event), until a request has to be held. Notes when a request is left
// half arrived.
void serve_client(Connection& c, int fd, bool readable) {
  bool ended = false;  // a message ended here, so a part read now is a new one's
  for (;;) {
    if (shutdown_requested || !connection_still_open(c, fd)) return;
    bool may_start = connection_may_start(c, fd);
    if (c.held_request) {
      if (!may_start) break;
      connection_start_held_request(&c);
      continue;
    }
    if (!readable && c.sb.ra_pos >= c.sb.ra_end) break;
    readable = false;
    connection_read_request(&c, may_start);
    if (!c.pending) ended = true;
  }
  const BerBuffer* p = c.pending.get();
  bool partial = p != nullptr && (p->header_count > 0 || p->transfer_pos.has_value());
  if (!partial) {
    c.request_start_ms = -1;
  } else if (c.request_start_ms < 0 || ended) {
    c.request_start_ms = monotonic_ms();
  }
}

// Serves the clients that poll reported, and those with requests waiting in memory.
void handle_client_activity(const PollSet& set) {
  if (debug_log_enabled(LOG_CONNECTIONS)) {
    debug_log(LOG_CONNECTIONS, "activity on:");
    for (int k = 2; k < set.count; ++k) {
      short ev = set.fds[k].revents;
      bool r = ev & (POLLIN | POLLHUP | POLLERR);
      bool w = ev & POLLOUT;
      if (r || w) debug_log(LOG_CONNECTIONS, " %d%s%s", set.fds[k].fd, r ? "r" : "", w ? "w" : "");
    }
    debug_log(LOG_CONNECTIONS, "\n");
  }
  for (int k = 2; k < set.count; ++k) {
    short ev = set.fds[k].revents;
    int i = set.slot[k];
    Connection& c = connection_table[i];
    bool waiting = (set.reading[i] && c.sb.ra_pos < c.sb.ra_end) ||
                   (set.may_start[i] && c.held_request != nullptr);
    if ((ev == 0 && !waiting) || (ev & POLLNVAL)) continue;
    // The slot may have been closed (and even given to a new client) since the poll.
    if (!connection_still_open(c, set.fds[k].fd)) continue;
    if ((set.fds[k].events & POLLOUT) && (ev & (POLLOUT | POLLHUP | POLLERR))) {
      debug_log(LOG_CONNECTIONS, "signaling write waiter on %d\n", set.fds[k].fd);
      mutex_lock(active_threads_lock);
      connection_wake_writer_locked(&c);
      mutex_unlock(active_threads_lock);
    }
    if (!set.reading[i]) {
      // Not read now; a socket that failed or was hung up would be reported again at
      // once by every poll, and nothing sent to it can arrive: close it.
      if (!(set.fds[k].events & POLLOUT) && (ev & (POLLHUP | POLLERR))) {
        connection_close(&c, c.connid, -1);
      }
      continue;
    }
    bool readable = (ev & (POLLIN | POLLHUP | POLLERR)) != 0;
    if (readable) {
      debug_log(LOG_CONNECTIONS, "read activity on %d\n", i);
      c.last_activity_ms = monotonic_ms();
    }
    serve_client(c, set.fds[k].fd, readable);
  }
}

// Closes the connections that broke a time limit: a request arriving too slowly, or
// (with the idletimeout directive) idle too long.
void close_overdue_connections() {
  int64_t idle_ms = global_idle_timeout * 1000LL;
  const ConnectionLimits& limits = connection_limits();
  mutex_lock(connections_lock);
  SlotActivity activity[CONNECTION_TABLE_SIZE];
  slot_activity_get(activity);
  int64_t now = monotonic_ms();
  for (int i = 0; i < CONNECTION_TABLE_SIZE; ++i) {
    SlotVerdict verdict = slot_verdict(activity[i], now, limits, idle_ms);
    if (verdict == SlotVerdict::kKeep) continue;
    Connection& c = connection_table[i];
    if (verdict == SlotVerdict::kRequestTooSlow) {
      debug_log(LOG_ANY, "conn=%d fd=%d closed: request not complete within %lld ms (%s)\n",
                c.connid, i, static_cast<long long>(limits.request_ms), client_name(c));
    } else {
      debug_log(LOG_ANY, "conn=%d fd=%d closed: idle for more than %d seconds (%s)\n", c.connid, i,
                global_idle_timeout, client_name(c));
    }
    // The listener is the caller: its next pass sees the close, no wake-up needed.
    connection_close_locked(&c, c.connid, -1);
  }
  mutex_unlock(connections_lock);
}

// Closes every client, then waits (sleeping) until no request thread runs.
void wait_for_request_threads() {
  for (Connection& c : connection_table) {
    mutex_lock(connections_lock);
    int fd = c.sb.socket;
    int connid = c.connid;
    mutex_unlock(connections_lock);
    if (fd != -1) connection_close(&c, connid, -1);
  }
  mutex_lock(active_threads_lock);
  debug_log(LOG_ANY, "quarvel shutting down - waiting for %d threads to terminate\n",
            active_threads);
  while (active_threads > 0) {
    mutex_unlock(active_threads_lock);
    // The signal is remembered, so a drop to 0 between the unlock and the wait is
    // not lost; a stale one only costs another look.
    cond_wait(active_threads_idle, active_threads_lock);
    mutex_lock(active_threads_lock);
  }
  mutex_unlock(active_threads_lock);
}

}  // namespace

void listener_main(int port) {
  connection_table_init();
  int listen_fd = listening_socket(port);
  int wfd = wake_channel_open();
  if (wfd < 0) {
    debug_log(LOG_ANY, "socket() failed errno %d", errno);
    listener_fail();
  }
  wake_fd = wfd;
  debug_log(LOG_ANY, "quarvel starting\n");
  if (listener_setup_hook != nullptr) listener_setup_hook(0);

  PollSet set;
  while (!shutdown_requested) {
    build_poll_set(listen_fd, &set);
    int n = poll(set.fds, static_cast<nfds_t>(set.count), set.timeout_ms);
    if (n < 0) {
      if (errno != EINTR) debug_log(LOG_CONNECTIONS, "select failed errno %d\n", errno);
      continue;
    }
    if (n > 0) debug_log(LOG_CONNECTIONS, "select activity\n");
    current_time_refresh();
    if (set.fds[0].revents & POLLIN) {
      mutex_lock(connections_lock);
      int slot = accept_client(listen_fd);
      mutex_unlock(connections_lock);
      if (slot >= 0) describe_client(slot);
    }
    if (set.fds[1].revents & POLLIN) wake_channel_drain(wfd);
    handle_client_activity(set);
    close_overdue_connections();
  }

  close(listen_fd);
  wait_for_request_threads();
  debug_log(LOG_TRACE, "quarvel shutting down - waiting for backends to close down\n");
  backend_close_all();
  debug_log(LOG_ANY, "quarvel stopping\n");
}

void* listener_thread(void* arg) {
  listener_main(static_cast<int>(reinterpret_cast<intptr_t>(arg)));
  return nullptr;
}

}  // namespace quarvel
