// The acceptor (the listener thread): the listening sockets, the wake-up channel,
// accepting into the connection table (the slot choice, the reclaim rule, the bound per
// address), starting each client's host lookup and owner, the time limits of the
// slots, giving freed memory back, and the shutdown sequence.
#include "frontend/listener.h"

#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "backend/backend.h"
#include "frontend/connection_limits.h"
#include "frontend/host_lookup.h"
#include "frontend/operation.h"
#include "frontend/owner.h"
#include "frontend/request.h"
#include "frontend/tls_transport.h"
#include "model/settings.h"
#include "platform/clock.h"
#include "platform/debug_log.h"
#include "platform/process_locks.h"
#include "platform/sockets.h"
#include "platform/tls.h"

namespace quarvel {

extern std::atomic<int> wake_fd;

void (*listener_setup_hook)(int error) = nullptr;

namespace {

// Ends the process from the listener thread at a set-up failure: the log is flushed,
// and static destructors must not run under the other threads.
[[noreturn]] void listener_fail() {
  if (listener_setup_hook != nullptr) listener_setup_hook(errno);
  debug_log_flush();
  fflush(nullptr);
  _exit(1);
}

// The most listening sockets: each listen address (or every address) on the LDAP
// port and, with ldapsport, on the LDAPS port.
constexpr int MAX_LISTENERS = 16;

// One listening socket; tls when its clients start with a TLS handshake (LDAPS).
struct ListeningSocket {
  int fd = -1;
  int port = 0;
  bool tls = false;
};

// Makes the listening socket on address ("" for every address) and port. Ends the
// process on failure.
int listening_socket(const std::string& address, int port) {
  int fd = -1;
  int step = 0;
  if (socket_listen_address(address, port, &fd, &step) == 0) return fd;
  int err = errno;
  static const char* const kCalls[] = {"socket", "bind", "listen"};
  if (address.empty()) {
    debug_log(LOG_ANY, "%s() failed errno %d on port %d: %s\n", kCalls[step], err, port,
              strerror(err));
  } else {
    debug_log(LOG_ANY, "%s() failed errno %d on port %d of %s: %s\n", kCalls[step], err, port,
              address.c_str(), strerror(err));
  }
  errno = err;
  listener_fail();
}

// The listening sockets of the configuration: every listen address (every address
// when none is given) on port and, when set, on the LDAPS port. Returns their count.
int listening_sockets(int port, ListeningSocket* out) {
  std::vector<std::string> addresses = listen_addresses;
  if (addresses.empty()) addresses.emplace_back();
  int n = 0;
  for (int tls = 0; tls <= 1; ++tls) {
    const int p = tls ? tls_settings.ldaps_port : port;
    if (p == 0) continue;
    for (const std::string& a : addresses) {
      if (n == MAX_LISTENERS) break;
      out[n].fd = listening_socket(a == "*" ? std::string() : a, p);
      out[n].port = p;
      out[n].tls = tls != 0;
      ++n;
    }
  }
  return n;
}

// The open/busy/idle picture of every slot. REQUIRES: connections_lock held.
void slot_activity_get(SlotActivity* activity) REQUIRES(connections_lock) {
  for (int i = 0; i < CONNECTION_TABLE_SIZE; ++i) {
    connection_activity(connection_table[i], &activity[i]);
  }
}

// The text naming a client in the log.
const char* client_name(const Connection& c) {
  return c.client_addr.empty() ? "unknown" : c.client_addr.c_str();
}

// How long the acceptor waits for the owner of a slot it reclaimed to end (it has no
// operation running: the reclaim never takes such a slot, so it ends at once).
constexpr int64_t kOwnerEndWaitMs = 1000;

// Frees the slot the reclaim rule (slot_to_reclaim) gives a new client, among the
// slots of clients from address when it is not null, else among all; -1 when none
// may be taken. REQUIRES: connections_lock held.
int reclaim_idle_slot(const std::string* address) REQUIRES(connections_lock) {
  SlotActivity activity[CONNECTION_TABLE_SIZE];
  slot_activity_get(activity);
  if (address != nullptr) {
    for (int i = 0; i < CONNECTION_TABLE_SIZE; ++i) {
      if (connection_table[i].client_addr != *address) activity[i].open = false;
    }
  }
  int64_t now = monotonic_ms();
  int slot = slot_to_reclaim(activity, CONNECTION_TABLE_SIZE, now, connection_limits());
  if (slot < 0) return -1;
  Connection& c = connection_table[slot];
  debug_log(LOG_ANY, "conn=%d fd=%d closed: idle for %lld ms, slot given to a new client (%s)\n",
            c.connid, c.sb.socket, static_cast<long long>(now - activity[slot].last_activity_ms),
            client_name(c));
  int connid = c.connid;
  connection_close_locked(&c, connid, -1);
  connection_abandon_operations_locked(&c, connid);
  return slot;
}

// The open slots whose client came from address. REQUIRES: connections_lock held.
int slots_of_address(const std::string& address) REQUIRES(connections_lock) {
  int n = 0;
  for (const Connection& c : connection_table) {
    if (c.sb.socket != -1 && c.client_addr == address) ++n;
  }
  return n;
}

// Accepts one client (*fd) for a free slot, or for the slot of a connection the
// reclaim rule takes when none is free (its owner may still be ending: see
// install_client). REQUIRES: connections_lock held. Returns the slot, -1 when nothing
// was accepted (a refused 19th client included), or -2 when nothing was accepted
// because the free slots' owners are still ending (a moment).
int accept_client(const ListeningSocket& listener, int* fd_out) REQUIRES(connections_lock) {
  const int listen_fd = listener.fd;
  int slot = connection_slot_choose();
  if (slot == -2) return -2;
  int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      debug_log(LOG_ANY, "accept() failed errno %d", errno);
    }
    return -1;
  }
  socket_set_nodelay(fd);
  // An address that holds its share of the slots gets one of its own, or none.
  PeerAddress peer;
  if (socket_peer_address(fd, &peer) == 0 &&
      slots_of_address(peer.dotted) >= MAX_SLOTS_PER_ADDRESS) {
    slot = reclaim_idle_slot(&peer.dotted);
    if (slot < 0) {
      debug_log(LOG_ANY, "exceeded max number of sockets allowed for %s\n", peer.dotted.c_str());
      close(fd);
      return -1;
    }
  }
  if (slot < 0) slot = reclaim_idle_slot(nullptr);
  if (slot < 0) {
    // The table is full: this client is not served, the others go on.
    debug_log(LOG_ANY, "exceeded max number of sockets allowed\n");
    close(fd);
    return -1;
  }
  *fd_out = fd;
  return slot;
}

// Waits (a bounded time, without connections_lock) until the owner of the slot just
// reclaimed has ended; false when it has not.
bool wait_for_owner_end(Connection& c) {
  int64_t give_up = monotonic_ms() + kOwnerEndWaitMs;
  while (c.owned.load(std::memory_order_acquire)) {
    if (monotonic_ms() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

// Puts the client fd into the free slot (its owner ended). REQUIRES: connections_lock
// held. Returns the connection id, or -1 when the client could not be taken (closed).
int install_client(const ListeningSocket& listener, int slot, int fd) REQUIRES(connections_lock) {
  Connection& c = connection_table[slot];
  mutex_lock(c.socket_lock);
  c.sb.socket = fd;
  c.sb.ra_pos = c.sb.ra_end = 0;
  c.protocol = 0;
  // Until a bind says otherwise: a version 2 client always binds first, while a
  // version 3 client may send requests unbound.
  c.ldap_version = ldapv3_enabled ? 3 : 2;
  c.write_waiter = 0;
  c.tls_active = false;
  c.connid = total_connections.fetch_add(1, std::memory_order_relaxed);
  // An LDAPS client starts with its TLS handshake.
  c.transport = listener.tls ? tls_transport(*tls_server_context, &c, c.connid, fd, std::string())
                             : plain_transport(fd);
  c.sb.io = c.transport.get();
  c.sb.read_wants = IoKind::kWantRead;
  c.sb.write_wants = IoKind::kWantWrite;
  if (!c.transport) {
    debug_log(LOG_ANY, "conn=%d fd=%d closed: no TLS session could be made\n", c.connid, fd);
    close(fd);
    c.sb.socket = -1;
    mutex_unlock(c.socket_lock);
    return -1;
  }
  c.owner_fd = fd;
  c.owned.store(true, std::memory_order_relaxed);
  mutex_unlock(c.socket_lock);
  debug_log(LOG_CONNECTIONS, "new connection on %d\n", fd);
  mutex_lock(c.dn_lock);
  c.bound_dn.reset();
  c.tls_peer_dn.clear();
  mutex_unlock(c.dn_lock);
  c.pending.reset();
  c.start_time = current_time_get();
  c.last_activity_ms = monotonic_ms();
  c.served = false;
  c.output_stalled_ms = -1;
  // The handshake of an LDAPS client is held to the request time limit from the accept.
  c.request_start_ms = listener.tls ? c.last_activity_ms.load() : -1;
  c.held_request.reset();
  c.queued.clear();
  c.pool_running = false;
  c.transport_changes = 0;
  mutex_lock(c.ops_lock);
  c.ops_initiated = 0;
  c.ops_completed = 0;
  mutex_unlock(c.ops_lock);
  return c.connid;
}

// Accepts a client of the listening socket into the table and starts its host lookup
// and its owner. Returns -2 when the accept waits for a free slot's owner to end,
// else 0.
int accept_one(const ListeningSocket& listener) {
  int fd = -1;
  mutex_lock(connections_lock);
  int slot = accept_client(listener, &fd);
  if (slot < 0) {
    mutex_unlock(connections_lock);
    return slot;
  }
  Connection& c = connection_table[slot];
  if (c.owned.load(std::memory_order_acquire)) {
    // A reclaimed slot whose owner is still ending.
    mutex_unlock(connections_lock);
    bool ended = wait_for_owner_end(c);
    mutex_lock(connections_lock);
    if (!ended) {
      mutex_unlock(connections_lock);
      debug_log(LOG_ANY, "exceeded max number of sockets allowed\n");
      close(fd);
      return -1;
    }
  }
  int connid = install_client(listener, slot, fd);
  mutex_unlock(connections_lock);
  if (connid < 0) return -1;
  host_lookup_begin(slot);
  if (!owner_start(&c, connid)) {
    debug_log(LOG_ANY, "owner thread could not be started\n");
    {
      MutexGuard socket(c.socket_lock);
      c.owned.store(false, std::memory_order_relaxed);
      c.owner_fd = -1;
    }
    connection_close(&c, connid, -1);
  }
  return 0;
}

constexpr int64_t kMemoryReturnInterval = 1000;

// What one pass of the acceptor polls: the listening sockets (unless an accept waits
// for a slot's owner to end) and the wake-up channel.
struct PollSet {
  pollfd fds[MAX_LISTENERS + 1];
  int listeners = 0;  // fds[0, listeners) are the listening sockets; then the channel
  int count = 0;
  int timeout_ms = -1;  // for poll: until the next time limit
};

// Builds the poll set and the poll time limit (the time limits of the connections are
// their owners'; the acceptor waits only for a free slot's owner to end).
void build_poll_set(const ListeningSocket* listeners, int nlisteners, bool accept_waits,
                    PollSet* set) {
  for (int i = 0; i < nlisteners; ++i) {
    set->fds[i] = {accept_waits ? -1 : listeners[i].fd, POLLIN, 0};
  }
  set->listeners = nlisteners;
  set->fds[nlisteners] = {wake_fd.load(), POLLIN, 0};
  set->count = nlisteners + 1;
  const int listen_fd = listeners[0].fd;
  bool logging = debug_log_enabled(LOG_CONNECTIONS);
  mutex_lock(connections_lock);
  if (logging) {
    mutex_lock(active_threads_lock);
    debug_log(LOG_CONNECTIONS, "listening for connections on %d, activity on:", listen_fd);
    for (int i = 0; i < CONNECTION_TABLE_SIZE; ++i) {
      Connection& c = connection_table[i];
      if (c.sb.socket == -1) continue;
      debug_log(LOG_CONNECTIONS, " %d%s", i, c.write_waiter ? "w" : "");
    }
    debug_log(LOG_CONNECTIONS, "\n");
    debug_log(LOG_CONNECTIONS, "before select active_threads %d\n", active_threads);
    mutex_unlock(active_threads_lock);
  }
  mutex_unlock(connections_lock);
  set->timeout_ms = accept_waits ? 1 : -1;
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
    active_threads_idle.wait();
    mutex_lock(active_threads_lock);
  }
  mutex_unlock(active_threads_lock);
}

// At the shutdown, once every client is closed: waits (a bounded time) until every
// owner thread has ended.
void wait_for_owners() {
  int64_t give_up = monotonic_ms() + HOST_LOOKUP_TIME_LIMIT * 1000LL;
  while (owner_threads_running() > 0 && monotonic_ms() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

void listener_main(int port) {
  connection_table_init();
  ListeningSocket listeners[MAX_LISTENERS];
  const int nlisteners = listening_sockets(port, listeners);
  int wfd = wake_channel_open();
  if (wfd < 0) {
    debug_log(LOG_ANY, "socket() failed errno %d", errno);
    listener_fail();
  }
  wake_fd = wfd;
  debug_log(LOG_ANY, "quarvel starting\n");
  if (listener_setup_hook != nullptr) listener_setup_hook(0);

  PollSet set;
  // The listening socket whose client waits for a free slot's owner to end (tried
  // again in a moment, the others not polled meanwhile); -1 none.
  int accept_waits = -1;
  int64_t last_trim_ms = 0;
  while (!shutdown_requested) {
    build_poll_set(listeners, nlisteners, accept_waits >= 0, &set);
    // Memory a closed connection or a large request held goes back to the system, at
    // most once every kMemoryReturnInterval ms.
    bool trim = memory_return_wanted.load();
    if (trim) {
      int64_t wait = last_trim_ms + kMemoryReturnInterval - monotonic_ms();
      int limit = wait < 0 ? 0 : static_cast<int>(wait);
      if (set.timeout_ms < 0 || set.timeout_ms > limit) set.timeout_ms = limit;
    }
    int n = poll(set.fds, static_cast<nfds_t>(set.count), set.timeout_ms);
    if (trim && monotonic_ms() - last_trim_ms >= kMemoryReturnInterval &&
        memory_return_wanted.exchange(false)) {
      malloc_trim(0);
      last_trim_ms = monotonic_ms();
    }
    if (n < 0) {
      if (errno != EINTR) debug_log(LOG_CONNECTIONS, "select failed errno %d\n", errno);
      continue;
    }
    if (n > 0) debug_log(LOG_CONNECTIONS, "select activity\n");
    current_time_refresh();
    const int waiting = accept_waits;
    accept_waits = -1;
    for (int i = 0; i < nlisteners && accept_waits < 0; ++i) {
      if (i != waiting && !(waiting < 0 && (set.fds[i].revents & POLLIN))) continue;
      if (accept_one(listeners[i]) == -2) accept_waits = i;
    }
    if (set.fds[set.listeners].revents & POLLIN) wake_channel_drain(wfd);
  }

  for (int i = 0; i < nlisteners; ++i) close(listeners[i].fd);
  wait_for_request_threads();
  host_lookup_wait_all();
  wait_for_owners();
  debug_log(LOG_TRACE, "quarvel shutting down - waiting for backends to close down\n");
  backend_close_all();
  debug_log(LOG_ANY, "quarvel stopping\n");
}

void connection_activity(Connection& c, SlotActivity* a) {
  *a = SlotActivity{};
  int connid;
  {
    MutexGuard guard(c.socket_lock);
    if (c.sb.socket == -1) return;
    connid = c.connid;
  }
  a->open = true;
  {
    MutexGuard guard(c.ops_lock);
    a->busy = connection_load_locked(c, connid).count > 0;
  }
  a->last_activity_ms = c.last_activity_ms.load();
  a->request_start_ms = c.request_start_ms;
  a->served = c.served.load();
  a->lookup_start_ms = c.lookup_for.load() >= 0 ? c.lookup_start_ms.load() : -1;
  a->output_stalled_ms = c.output_stalled_ms.load();
  MutexGuard dn(c.dn_lock);
  a->bound = c.bound_dn.has_value() && !c.bound_dn->empty();
}

int64_t connection_next_deadline(Connection* conn) {
  SlotActivity a;
  connection_activity(*conn, &a);
  return slot_next_deadline(&a, 1, connection_limits(), global_idle_timeout * 1000LL);
}

void connection_check_limits(Connection* conn, int connid) {
  Connection& c = *conn;
  const int64_t idle_ms = global_idle_timeout * 1000LL;
  const ConnectionLimits& limits = connection_limits();
  MutexGuard guard(connections_lock);
  if (c.sb.socket == -1 || c.connid != connid) return;
  SlotActivity a;
  connection_activity(c, &a);
  const int64_t now = monotonic_ms();
  // A host lookup out of time: the client is served without its host name.
  if (slot_lookup_overdue(a, now, limits) && host_lookup_finish_locked(c, connid, "")) {
    connection_wake_owner(&c);
  }
  SlotVerdict verdict = slot_verdict(a, now, limits, idle_ms);
  if (verdict == SlotVerdict::kKeep) return;
  if (verdict == SlotVerdict::kRequestTooSlow) {
    debug_log(LOG_ANY, "conn=%d fd=%d closed: request not complete within %lld ms (%s)\n", connid,
              c.sb.socket, static_cast<long long>(limits.request_ms), client_name(c));
  } else if (verdict == SlotVerdict::kOutputTooSlow) {
    debug_log(LOG_ANY, "conn=%d fd=%d closed: output not taken within %lld ms (%s)\n", connid,
              c.sb.socket, static_cast<long long>(limits.output_ms), client_name(c));
    connection_abandon_operations_locked(&c, connid);
  } else {
    debug_log(LOG_ANY, "conn=%d fd=%d closed: idle for more than %d seconds (%s)\n", connid,
              c.sb.socket, global_idle_timeout, client_name(c));
  }
  connection_close_locked(&c, connid, -1);
}

void* listener_thread(void* arg) {
  listener_main(static_cast<int>(reinterpret_cast<intptr_t>(arg)));
  return nullptr;
}

}  // namespace quarvel
