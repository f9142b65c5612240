// The listener thread: listening socket, wake-up channel, the wait on every client,
// accepting into the connection table, reading requests, waking write waiters, and
// the shutdown sequence.
#include "frontend/listener.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "config/backend.h"
#include "frontend/request.h"
#include "platform/sockets.h"
#include "service/debug_log.h"
#include "service/startup_state.h"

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

// Accepts one client into a free slot. REQUIRES: connections_lock held. Returns the
// slot, or -1 when nothing was accepted (a refused 19th client included).
int accept_client(int listen_fd) {
  int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      debug_log(LOG_ANY, "accept() failed errno %d", errno);
    }
    return -1;
  }
  socket_set_nodelay(fd);
  int slot = connection_slot_choose();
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

// Slot index for each polled descriptor from index 2 on.
struct PollSet {
  pollfd fds[2 + CONNECTION_TABLE_SIZE];
  int slot[2 + CONNECTION_TABLE_SIZE];
  int count = 0;
};

// Builds the poll set: listening socket, wake-up channel, every client socket (for
// writing too when a writer waits on it). The write-waiter flags are read under
// active_threads_lock, which writers hold when they set theirs.
void build_poll_set(int listen_fd, PollSet* set) {
  set->fds[0] = {listen_fd, POLLIN, 0};
  set->fds[1] = {wake_fd.load(), POLLIN, 0};
  set->count = 2;
  bool logging = debug_log_enabled(LOG_CONNECTIONS);
  mutex_lock(connections_lock);
  mutex_lock(active_threads_lock);
  if (logging)
    debug_log(LOG_CONNECTIONS, "listening for connections on %d, activity on:", listen_fd);
  for (int i = 0; i < CONNECTION_TABLE_SIZE; ++i) {
    const Connection& c = connection_table[i];
    if (c.sb.socket == -1) continue;
    short events = POLLIN;
    if (c.write_waiter) events |= POLLOUT;
    set->fds[set->count] = {c.sb.socket, events, 0};
    set->slot[set->count] = i;
    ++set->count;
    if (logging) debug_log(LOG_CONNECTIONS, " %dr%s", i, c.write_waiter ? "w" : "");
  }
  if (logging) {
    debug_log(LOG_CONNECTIONS, "\n");
    debug_log(LOG_CONNECTIONS, "before select active_threads %d\n", active_threads);
  }
  mutex_unlock(active_threads_lock);
  mutex_unlock(connections_lock);
}

// Serves the clients that poll reported.
// True when the slot still holds the client socket fd (it is not closed or reused).
bool connection_still_open(Connection& c, int fd) {
  mutex_lock(connections_lock);
  bool same = c.sb.socket == fd;
  mutex_unlock(connections_lock);
  return same;
}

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
    if (ev == 0 || (ev & POLLNVAL)) continue;
    Connection& c = connection_table[set.slot[k]];
    // The slot may have been closed (and even given to a new client) since the poll.
    if (!connection_still_open(c, set.fds[k].fd)) continue;
    if ((set.fds[k].events & POLLOUT) && (ev & (POLLOUT | POLLHUP | POLLERR))) {
      debug_log(LOG_CONNECTIONS, "signaling write waiter on %d\n", set.fds[k].fd);
      mutex_lock(active_threads_lock);
      connection_wake_writer_locked(&c);
      mutex_unlock(active_threads_lock);
    }
    if (ev & (POLLIN | POLLHUP | POLLERR)) {
      debug_log(LOG_CONNECTIONS, "read activity on %d\n", set.slot[k]);
      connection_read_request(&c);
      // Requests already received into the read-ahead area raise no poll event: take
      // them now, for as long as the connection stays open.
      while (!shutdown_requested && c.sb.ra_pos < c.sb.ra_end &&
             connection_still_open(c, set.fds[k].fd)) {
        connection_read_request(&c);
      }
    }
  }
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
    int n = poll(set.fds, static_cast<nfds_t>(set.count), -1);
    if (n < 0) {
      if (errno != EINTR) debug_log(LOG_CONNECTIONS, "select failed errno %d\n", errno);
      continue;
    }
    debug_log(LOG_CONNECTIONS, "select activity\n");
    current_time_refresh();
    if (set.fds[0].revents & POLLIN) {
      mutex_lock(connections_lock);
      int slot = accept_client(listen_fd);
      mutex_unlock(connections_lock);
      if (slot >= 0) describe_client(slot);
    }
    if (set.fds[1].revents & POLLIN) wake_channel_drain(wfd);
    handle_client_activity(set);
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
