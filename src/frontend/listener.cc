// The listener thread: listening socket, wake-up channel, the wait on every client,
// accepting into the connection table, reading requests, waking write waiters, and
// the shutdown sequence.
#include "frontend/listener.h"

#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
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
#include <system_error>
#include <thread>
#include <vector>

#include "backend/backend.h"
#include "frontend/connection_limits.h"
#include "frontend/operation.h"
#include "frontend/request.h"
#include "frontend/tls_transport.h"
#include "model/settings.h"
#include "platform/clock.h"
#include "platform/debug_log.h"
#include "platform/log_escape.h"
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

// What the running operations of connid in c's list hold: how many there are and the
// bytes of their requests (an old client's that outlive it in the slot's list are not
// counted).
struct RunningLoad {
  int count = 0;
  size_t request_bytes = 0;
};
RunningLoad running_load_locked(const Connection& c, int connid) REQUIRES(c.ops_lock) {
  RunningLoad load;
  for (const Operation* op = c.ops; op != nullptr; op = op->next) {
    if (op->connid != connid) continue;
    ++load.count;
    if (op->request) load.request_bytes += op->request->data.size();
  }
  return load;
}

// Operations of the connection in c that are still running. REQUIRES: connections_lock
// held (the slot's connection id does not change meanwhile).
int running_operations(Connection& c) REQUIRES(connections_lock) {
  MutexGuard guard(c.ops_lock);
  return running_load_locked(c, c.connid).count;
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
    a.served = c.served.load();
    a.lookup_start_ms = c.lookup_for.load() >= 0 ? c.lookup_start_ms.load() : -1;
    a.output_stalled_ms = c.output_stalled_ms.load();
    MutexGuard dn(c.dn_lock);
    a.bound = c.bound_dn.has_value() && !c.bound_dn->empty();
  }
}

// The text naming a client in the log.
const char* client_name(const Connection& c) {
  return c.client_addr.empty() ? "unknown" : c.client_addr.c_str();
}

// How often the reclaim yields while a reading thread is at the chosen slot.
constexpr int kReaderWaitSpins = 1000;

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
  // A reading thread at it: most often one that found the slot's earlier client closed
  // and leaves at once. Waited for a moment; one still at it is reading, so the slot
  // is not idle and its state is in use.
  for (int i = 0; i < kReaderWaitSpins && c.readers.load() > 0; ++i) sched_yield();
  if (c.readers.load() > 0) return -1;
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

// Accepts one client into a free slot, or into the slot of a connection idle long
// enough when none is free. REQUIRES: connections_lock held. Returns the slot, -1 when
// nothing was accepted (a refused 19th client included), or -2 when nothing was
// accepted because the free slots are still in a reading thread's hands (a moment).
int accept_client(const ListeningSocket& listener) REQUIRES(connections_lock) {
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
  c.held_for = -1;
  c.held_request.reset();
  mutex_lock(c.ops_lock);
  c.ops_initiated = 0;
  c.ops_completed = 0;
  mutex_unlock(c.ops_lock);
  return slot;
}

constexpr int64_t kMemoryReturnInterval = 1000;

// The host lookup of a new client (see begin_lookup, at the end of this file).
void begin_lookup(int slot);
bool finish_lookup_locked(Connection& c, int connid, const std::string& host)
    REQUIRES(connections_lock);
void epoll_arm(Connection* conn, int connid, bool add);
void wait_for_lookups();

// The reading threads. About as many threads as cores take turns waiting in epoll sets
// on the client sockets, armed one-shot: the thread that gets a socket's event
// has the client to itself. It reads until it has a whole request (requests that came
// with it, whole in the read-ahead area, which raises no event, start on threads of the
// worker pool as they are read), re-arms the socket, and then runs the request and
// writes its answer itself. So an abandon or the next pipelined request is read at once
// by another thread while it runs. A client that may not start a request (a writer of
// it waits, or it has the most operations running it may have) is left disarmed with
// that request held, until whoever ends the state hands it back through the set's ready
// list (connection_resume_held). When no thread is
// left waiting for events, because all run requests that block, one more is started.
// The clients are spread over a few epoll sets (slot modulo their number), each with
// threads of its own: the kernel serialises the event delivery and the re-arming of one
// set under one lock, which one set for every thread and client made the bound.
namespace readers {

constexpr uint64_t kReadyKey = ~0ull;     // the ready list's eventfd
constexpr uint64_t kStopKey = ~0ull - 1;  // set once at shutdown: every thread ends
constexpr int kMaxThreads = 512;
constexpr int kSurplusLingerMs = 2000;

// One epoll set, the clients of some slots, and the threads that wait in it.
struct Set {
  int base = 0;               // threads it starts with and keeps
  std::atomic<int> count{0};  // threads it has
  int epoll_fd = -1;
  int ready_fd = -1;  // eventfd (semaphore): one count per entry of the ready list
  Mutex ready_lock;
  std::deque<uint64_t> ready;   // slot and connection id of held clients handed back
  std::atomic<int> waiting{0};  // threads in (or entering) epoll_wait on this set
};

Set sets[CONNECTION_TABLE_SIZE];
int set_count = 0;  // 0 until the threads are started
int stop_fd = -1;
std::atomic<int> threads{0};  // threads started, over all sets

Set& set_of(int slot) { return sets[slot % set_count]; }

uint64_t key(int slot, int connid) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(connid)) << 32) | static_cast<uint32_t>(slot);
}

void* reader_main(void*);

// Starts one more reading thread on the set, up to kMaxThreads in all; false when none
// was started.
bool start_thread(Set& set) {
  if (threads.fetch_add(1) >= kMaxThreads) {
    threads.fetch_sub(1);
    return false;
  }
  set.count.fetch_add(1);
  pthread_t id;
  if (pthread_create(&id, nullptr, reader_main, &set) != 0) {
    set.count.fetch_sub(1);
    threads.fetch_sub(1);
    return false;
  }
  pthread_detach(id);
  return true;
}

// True while new operations of the client connid (in hand: its reader) may start: no
// writer of it waits for the socket, fewer than MAX_CONNECTION_OPERATIONS of its
// operations run, and their requests hold less than CONNECTION_REQUEST_BYTES (one
// always may run). What it sends meanwhile waits unread in the socket.
bool may_start(Connection& c, int connid) {
  if (std::atomic_ref<int>(c.write_waiter).load() != 0) return false;
  MutexGuard guard(c.ops_lock);
  RunningLoad load = running_load_locked(c, connid);
  return load.count < MAX_CONNECTION_OPERATIONS &&
         (load.count == 0 || load.request_bytes < CONNECTION_REQUEST_BYTES);
}

// Leaves the client (in hand, with a held request) unread until what holds it ends.
// The mark is set before the second look, and whoever ends the state clears what holds
// it before it looks at the mark, so one of the two sees the other and hands the
// client back; the exchange makes sure only one does.
void hold(Connection& c, int connid) {
  // While the client is not read, a request of it that is half in cannot be its
  // fault: its time starts again when reading does.
  c.request_start_ms = -1;
  c.held_for.store(connid);
  if (may_start(c, connid) && c.held_for.exchange(-1) >= 0) connection_make_ready(&c, connid);
}

// True when bytes of the client wait in memory, where they raise no event: in the
// read-ahead area, or held by its transport. The caller is the client's reader.
bool unread_in_memory(Connection& c) {
  if (c.sb.ra_pos < c.sb.ra_end) return true;
  MutexGuard guard(c.socket_lock);
  return c.transport && c.transport->pending() > 0;
}

// True while the client's transport has not finished its handshake. The caller is the
// client's reader.
bool transport_in_handshake(Connection& c) {
  MutexGuard guard(c.socket_lock);
  return c.transport && c.transport->in_handshake();
}

// Leaves the client (in hand) unread while a request of it that may change its
// transport runs: the bytes behind it may be the new transport's. The operation's end
// hands it back (connection_resume_held), with the same two-sided look as hold.
void pause_for_transport(Connection& c, int connid) {
  c.request_start_ms = -1;
  c.held_for.store(connid);
  if (c.transport_changes.load() == 0 && c.held_for.exchange(-1) >= 0) {
    connection_make_ready(&c, connid);
  }
}

// Serves the client of the event: reads it until there is a whole request and nothing
// more in memory (the requests that came with it start on threads of their own), hands
// it back (re-arms it) and runs the first request; or leaves it held, or finds it
// closed.
void serve(uint64_t k, bool readable) {
  int slot = static_cast<int>(k & 0xffffffffu);
  int connid = static_cast<int>(k >> 32);
  if (slot < 0 || slot >= CONNECTION_TABLE_SIZE) return;
  Connection& c = connection_table[slot];
  c.readers.fetch_add(1);
  bool open;
  {
    MutexGuard guard(c.socket_lock);
    open = c.sb.socket != -1 && c.connid == connid;
  }
  // Closed (even given to a new client) since the event: nothing to do; a close
  // during the shutdown needs no re-arming either.
  if (!open || shutdown_requested) {
    c.readers.fetch_sub(1);
    return;
  }
  // Handed back by the end of another operation while one that may change the
  // transport still runs: left as it is.
  if (c.transport_changes.load() > 0) {
    c.readers.fetch_sub(1);
    pause_for_transport(c, connid);
    return;
  }
  current_time_refresh();
  // Bytes alone are no activity for the slot rules: only a request's end is.
  if (readable) debug_log(LOG_CONNECTIONS, "read activity on %d\n", slot);
  // A message ended here, so a part read now is a new one's.
  bool ended = false;
  OperationThreadArg* first = nullptr;  // the request this thread runs
  bool held = false;
  bool paused = false;  // a request that may change the transport was read
  for (;;) {
    bool start = may_start(c, connid);
    ReadRequest request;
    if (c.held_request) {
      if (!start) {
        hold(c, connid);
        held = true;
        break;
      }
      connection_take_held_request(&c, &request);
    } else {
      ReadOutcome got = connection_read_next(&c, start, &request);
      if (got == ReadOutcome::kDropped) ended = true;
      if (got == ReadOutcome::kDropped || got == ReadOutcome::kHeld) continue;
      if (got == ReadOutcome::kClosed) {
        c.readers.fetch_sub(1);
        if (first != nullptr) operation_thread(first);  // its answer goes nowhere
        return;
      }
      if (got == ReadOutcome::kWouldBlock) {
        const BerBuffer* p = c.pending.get();
        // A transport's handshake counts as a request arriving.
        bool partial = p != nullptr && (p->header_count > 0 || p->transfer_pos.has_value());
        if (!partial) partial = transport_in_handshake(c);
        if (!partial) {
          c.request_start_ms = -1;
        } else if (c.request_start_ms < 0 || ended) {
          bool new_limit = c.request_start_ms < 0;
          c.request_start_ms = monotonic_ms();
          // The listener waits until the next time limit it knows of: this one is new.
          if (new_limit) wake_listener();
        }
        break;
      }
    }
    // A whole request. The first is run here; more that had already arrived with it
    // (pipelined) go to threads of their own, as they are read.
    ended = true;
    // An extended request (StartTLS) may change the transport once answered: it is
    // the last request read until it ends.
    paused = request.tag == LDAP_REQ_EXTENDED;
    if (paused) c.transport_changes.fetch_add(1);
    if (first == nullptr) {
      if (!active_threads_enter_unless_shutdown()) {
        c.readers.fetch_sub(1);  // the shutdown closes the client
        if (paused) c.transport_changes.fetch_sub(1);
        return;
      }
      first = operation_record(&c, &request);
    } else {
      connection_start_request(&c, &request);
    }
    if (paused) break;
    if (!unread_in_memory(c)) {
      // Nothing more in memory: the next bytes raise an event.
      c.request_start_ms = -1;
      break;
    }
  }
  c.readers.fetch_sub(1);
  if (paused) {
    pause_for_transport(c, connid);
  } else if (!held) {
    connection_arm(&c, connid);
  }
  if (first == nullptr) return;
  // Someone has to wait for the next event while this request runs.
  Set& set = set_of(slot);
  if (set.waiting.load() == 0) start_thread(set);
  operation_thread(first);
}

// True when a thread started for a burst (beyond the set's base) may end now: enough
// others wait for events. Counts it out of the set when so. Asked after each event
// served, and when such a thread has waited kSurplusLingerMs for none.
bool surplus(Set& set) {
  if (set.waiting.load() < set.base) return false;
  int n = set.count.load();
  while (n > set.base) {
    if (set.count.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

void* reader_main(void* arg) {
  Set& set = *static_cast<Set*>(arg);
  for (;;) {
    epoll_event ev{};
    set.waiting.fetch_add(1);
    // A thread beyond the set's base waits only so long for an event, then ends.
    int timeout = set.count.load() > set.base ? kSurplusLingerMs : -1;
    int n = epoll_wait(set.epoll_fd, &ev, 1, timeout);
    set.waiting.fetch_sub(1);
    if (n == 0 && surplus(set)) break;
    if (n <= 0) continue;
    if (ev.data.u64 == kStopKey) break;
    if (ev.data.u64 != kReadyKey) {
      serve(ev.data.u64, true);
      if (surplus(set)) break;
      continue;
    }
    uint64_t count = 0;
    if (read(set.ready_fd, &count, sizeof count) != sizeof count) continue;  // another took it
    uint64_t k;
    {
      MutexGuard guard(set.ready_lock);
      if (set.ready.empty()) continue;
      k = set.ready.front();
      set.ready.pop_front();
    }
    serve(k, false);
    if (surplus(set)) break;
  }
  threads.fetch_sub(1);
  return nullptr;
}

// Makes count epoll sets, each with its ready list's event and the stop event, and
// starts per_set threads on each. False (errno set) when a descriptor could not be made.
bool start(int count, int per_set) {
  stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd < 0) return false;
  for (int i = 0; i < count; ++i) {
    Set& set = sets[i];
    set.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    set.ready_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
    if (set.epoll_fd < 0 || set.ready_fd < 0) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kReadyKey;
    if (epoll_ctl(set.epoll_fd, EPOLL_CTL_ADD, set.ready_fd, &ev) != 0) return false;
    ev.data.u64 = kStopKey;
    if (epoll_ctl(set.epoll_fd, EPOLL_CTL_ADD, stop_fd, &ev) != 0) return false;
  }
  set_count = count;
  for (int i = 0; i < count; ++i) {
    sets[i].base = per_set;
    for (int t = 0; t < per_set; ++t) start_thread(sets[i]);
  }
  return true;
}

// Lets every reading thread end (they are idle once no request runs).
void stop() {
  uint64_t one = 1;
  if (stop_fd >= 0 && write(stop_fd, &one, sizeof one) < 0) {
    debug_log(LOG_ANY, "reader stop failed errno %d\n", errno);
  }
}

// The number of cores, or for tests the number in QUARVEL_TEST_READING_THREADS.
int core_count() {
  if (const char* v = getenv("QUARVEL_TEST_READING_THREADS"); v != nullptr && atoi(v) > 0) {
    return atoi(v);
  }
  return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 64u));
}

// The number of epoll sets: one for every two cores, at most one per slot; and the
// threads each starts with: at least two, about the number of cores over all.
int set_count_for(int cores) { return std::clamp(cores / 2, 1, CONNECTION_TABLE_SIZE); }
int threads_per_set(int cores, int count) { return std::max(2, (cores + count - 1) / count); }

}  // namespace readers

// What one pass of the listener polls: the listening socket (unless an accept waits
// for a slot's reader), the wake-up channel, and the sockets of the clients whose
// writers wait for them to drain.
struct PollSet {
  pollfd fds[MAX_LISTENERS + 1 + CONNECTION_TABLE_SIZE];
  // The slot of each client descriptor (index first_client on).
  int slot[MAX_LISTENERS + 1 + CONNECTION_TABLE_SIZE];
  int listeners = 0;     // fds[0, listeners) are the listening sockets
  int first_client = 0;  // fds[listeners] is the wake-up channel
  int count = 0;
  int timeout_ms = -1;  // for poll: until the next time limit
};

// Builds the poll set and the poll time limit. The write-waiter flags are read under
// active_threads_lock, which writers hold when they set theirs.
void build_poll_set(const ListeningSocket* listeners, int nlisteners, bool accept_waits,
                    PollSet* set) {
  for (int i = 0; i < nlisteners; ++i) {
    set->fds[i] = {accept_waits ? -1 : listeners[i].fd, POLLIN, 0};
  }
  set->listeners = nlisteners;
  set->fds[nlisteners] = {wake_fd.load(), POLLIN, 0};
  set->first_client = nlisteners + 1;
  set->count = set->first_client;
  const int listen_fd = listeners[0].fd;
  bool logging = debug_log_enabled(LOG_CONNECTIONS);
  SlotActivity activity[CONNECTION_TABLE_SIZE];
  mutex_lock(connections_lock);
  slot_activity_get(activity);
  mutex_lock(active_threads_lock);
  if (logging)
    debug_log(LOG_CONNECTIONS, "listening for connections on %d, activity on:", listen_fd);
  for (int i = 0; i < CONNECTION_TABLE_SIZE; ++i) {
    Connection& c = connection_table[i];
    if (c.sb.socket == -1) continue;
    if (logging) debug_log(LOG_CONNECTIONS, " %d%s", i, c.write_waiter ? "w" : "");
    if (!c.write_waiter) continue;
    // 2: the transport needs the socket readable before it can write (a handshake).
    short wanted = c.write_waiter == 2 ? POLLIN : POLLOUT;
    set->fds[set->count] = {c.sb.socket, wanted, 0};
    set->slot[set->count] = i;
    ++set->count;
  }
  if (logging) {
    debug_log(LOG_CONNECTIONS, "\n");
    debug_log(LOG_CONNECTIONS, "before select active_threads %d\n", active_threads);
  }
  mutex_unlock(active_threads_lock);
  mutex_unlock(connections_lock);

  int64_t deadline = slot_next_deadline(activity, CONNECTION_TABLE_SIZE, connection_limits(),
                                        global_idle_timeout * 1000LL);
  if (accept_waits) {
    set->timeout_ms = 1;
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

// Wakes the writers whose client sockets poll found writable (or failed).
void handle_client_activity(const PollSet& set) {
  for (int k = set.first_client; k < set.count; ++k) {
    short ev = set.fds[k].revents;
    if (ev == 0 || (ev & POLLNVAL)) continue;
    Connection& c = connection_table[set.slot[k]];
    // The slot may have been closed (and even given to a new client) since the poll.
    if (!connection_still_open(c, set.fds[k].fd)) continue;
    if (ev & (POLLOUT | POLLIN | POLLHUP | POLLERR)) {
      debug_log(LOG_CONNECTIONS, "signaling write waiter on %d\n", set.fds[k].fd);
      mutex_lock(active_threads_lock);
      connection_wake_writer_locked(&c);
      mutex_unlock(active_threads_lock);
    }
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
    Connection& c = connection_table[i];
    // A host lookup out of time: the client is served without its host name.
    if (slot_lookup_overdue(activity[i], now, limits) && finish_lookup_locked(c, c.connid, "")) {
      epoll_arm(&c, c.connid, true);
    }
    SlotVerdict verdict = slot_verdict(activity[i], now, limits, idle_ms);
    if (verdict == SlotVerdict::kKeep) continue;
    int connid = c.connid;
    if (verdict == SlotVerdict::kRequestTooSlow) {
      debug_log(LOG_ANY, "conn=%d fd=%d closed: request not complete within %lld ms (%s)\n",
                c.connid, c.sb.socket, static_cast<long long>(limits.request_ms), client_name(c));
    } else if (verdict == SlotVerdict::kOutputTooSlow) {
      debug_log(LOG_ANY, "conn=%d fd=%d closed: output not taken within %lld ms (%s)\n", c.connid,
                c.sb.socket, static_cast<long long>(limits.output_ms), client_name(c));
      connection_abandon_operations_locked(&c, connid);
    } else {
      debug_log(LOG_ANY, "conn=%d fd=%d closed: idle for more than %d seconds (%s)\n", c.connid,
                c.sb.socket, global_idle_timeout, client_name(c));
    }
    // The listener is the caller: its next pass sees the close, no wake-up needed.
    connection_close_locked(&c, connid, -1);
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
    active_threads_idle.wait();
    mutex_lock(active_threads_lock);
  }
  mutex_unlock(active_threads_lock);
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
  int cores = readers::core_count();
  int sets = readers::set_count_for(cores);
  if (!readers::start(sets, readers::threads_per_set(cores, sets))) {
    debug_log(LOG_ANY, "epoll_create() failed errno %d", errno);
    listener_fail();
  }
  debug_log(LOG_ANY, "quarvel starting\n");
  if (listener_setup_hook != nullptr) listener_setup_hook(0);

  PollSet set;
  // The listening socket whose client waits for a slot a reading thread still holds
  // (tried again in a moment, the others not polled meanwhile); -1 none.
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
      mutex_lock(connections_lock);
      int slot = accept_client(listeners[i]);
      mutex_unlock(connections_lock);
      if (slot == -2) accept_waits = i;
      if (slot >= 0) begin_lookup(slot);
    }
    if (set.fds[set.listeners].revents & POLLIN) wake_channel_drain(wfd);
    handle_client_activity(set);
    close_overdue_connections();
  }

  for (int i = 0; i < nlisteners; ++i) close(listeners[i].fd);
  wait_for_request_threads();
  wait_for_lookups();
  readers::stop();
  debug_log(LOG_TRACE, "quarvel shutting down - waiting for backends to close down\n");
  backend_close_all();
  debug_log(LOG_ANY, "quarvel stopping\n");
}

void connection_make_ready(Connection* conn, int connid) {
  if (readers::set_count == 0) return;  // no reading threads (tests of the parts)
  readers::Set& set = readers::set_of(connection_slot(conn));
  {
    MutexGuard guard(set.ready_lock);
    set.ready.push_back(readers::key(connection_slot(conn), connid));
  }
  uint64_t one = 1;
  if (write(set.ready_fd, &one, sizeof one) < 0) {
    debug_log(LOG_ANY, "ready list wake-up failed errno %d\n", errno);
  }
}

namespace {

// Adds (add true) or re-arms the client's socket in the reading threads' epoll set,
// one-shot, while the slot still holds connid.
void epoll_arm(Connection* conn, int connid, bool add) {
  if (readers::set_count == 0) return;
  MutexGuard guard(conn->socket_lock);
  if (conn->sb.socket == -1 || conn->connid != connid) return;
  epoll_event ev{};
  // A transport in a handshake may need the socket writable before it can read on.
  bool wants_write = conn->sb.read_wants == IoKind::kWantWrite;
  ev.events = (wants_write ? EPOLLOUT : EPOLLIN) | EPOLLONESHOT;
  ev.data.u64 = readers::key(connection_slot(conn), connid);
  int epoll_fd = readers::set_of(connection_slot(conn)).epoll_fd;
  if (epoll_ctl(epoll_fd, add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, conn->sb.socket, &ev) != 0) {
    debug_log(LOG_ANY, "epoll_ctl() failed errno %d\n", errno);
  }
}

}  // namespace

void connection_arm(Connection* conn, int connid) { epoll_arm(conn, connid, false); }

void connection_watch(Connection* conn) {
  int connid;
  {
    MutexGuard guard(conn->socket_lock);
    connid = conn->connid;
  }
  epoll_arm(conn, connid, true);
}

namespace {

// The host lookups. Each new client's reverse lookup runs on a thread of its own
// (at most kMaxLookups at once; beyond that the host name is unknown), so a slow
// resolver holds up only that client: nothing of it is read until its lookup ends
// or HOST_LOOKUP_TIME_LIMIT passes (the listener's time limits), whichever is first.
// The first of the two records the host name, logs the connection line and hands
// the client to the reading threads (the lookup_for exchange); a lookup that ends
// later, or finds the client gone, changes nothing.
constexpr int kMaxLookups = 2 * CONNECTION_TABLE_SIZE;
std::atomic<int> lookups_in_flight{0};

// REQUIRES connections_lock.
bool finish_lookup_locked(Connection& c, int connid, const std::string& host) {
  int expected = connid;
  if (c.sb.socket == -1 || c.connid != connid ||
      !c.lookup_for.compare_exchange_strong(expected, -1)) {
    return false;
  }
  c.client_host = host;
  debug_log(LOG_STATS, "conn=%d fd=%d connection from %s (%s)\n", connid, c.sb.socket,
            host.empty() ? "unknown" : log_escape(host).c_str(), c.client_addr.c_str());
  return true;
}

void end_lookup(int slot, int connid, const std::string& host) {
  Connection& c = connection_table[slot];
  MutexGuard guard(connections_lock);
  if (finish_lookup_locked(c, connid, host)) epoll_arm(&c, connid, true);
}

void lookup_main(int slot, int connid, PeerAddress peer) {
  std::string host = peer_host_name(peer);
  // During the shutdown every client is closed anyway, and the table is left alone.
  if (!shutdown_requested) end_lookup(slot, connid, host);
  lookups_in_flight.fetch_sub(1);
}

// Starts the host lookup of the client just accepted into slot (by the listener).
void begin_lookup(int slot) {
  Connection& c = connection_table[slot];
  PeerAddress peer;
  int connid;
  {
    MutexGuard guard(connections_lock);
    connid = c.connid;
    c.client_host.clear();
    if (socket_peer_address(c.sb.socket, &peer) != 0) {
      debug_log(LOG_STATS, "conn=%d fd=%d connection from unknown\n", connid, c.sb.socket);
      c.client_addr.clear();
      epoll_arm(&c, connid, true);
      return;
    }
    c.client_addr = peer.dotted;
    c.lookup_start_ms = monotonic_ms();
    c.lookup_for = connid;
  }
  if (lookups_in_flight.fetch_add(1) < kMaxLookups) {
    try {
      std::thread(lookup_main, slot, connid, std::move(peer)).detach();
      return;
    } catch (const std::system_error&) {
      debug_log(LOG_ANY, "host lookup thread could not be started\n");
    }
  }
  lookups_in_flight.fetch_sub(1);
  end_lookup(slot, connid, "");
}

// At the shutdown: waits (a bounded time) until no lookup thread is left, so none
// outlives the process's tables.
void wait_for_lookups() {
  int64_t give_up = monotonic_ms() + HOST_LOOKUP_TIME_LIMIT * 1000LL;
  while (lookups_in_flight.load() > 0 && monotonic_ms() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

void* listener_thread(void* arg) {
  listener_main(static_cast<int>(reinterpret_cast<intptr_t>(arg)));
  return nullptr;
}

}  // namespace quarvel
