// The host lookups of new clients: each reverse lookup on a thread of its own.
#include "frontend/host_lookup.h"

#include <atomic>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "frontend/connection.h"
#include "frontend/connection_limits.h"
#include "frontend/listener.h"
#include "platform/clock.h"
#include "platform/debug_log.h"
#include "platform/log_escape.h"
#include "platform/process_locks.h"
#include "platform/sockets.h"

namespace quarvel {

namespace {

// The host lookups. Each new client's reverse lookup runs on a thread of its own
// (at most kMaxLookups at once; beyond that the host name is unknown), so a slow
// resolver holds up only that client: nothing of it is read until its lookup ends
// or HOST_LOOKUP_TIME_LIMIT passes (its owner's time limit), whichever is first.
// The first of the two records the host name, logs the connection line and lets the
// client's owner read (lookup_for back to -1, and a wake-up); a lookup that ends
// later, or finds the client gone, changes nothing.
constexpr int kMaxLookups = 2 * CONNECTION_TABLE_SIZE;
std::atomic<int> lookups_in_flight{0};

}  // namespace

bool host_lookup_finish_locked(Connection& c, int connid, const std::string& host) {
  // Both ends of a lookup (its thread, the acceptor's time limit) hold connections_lock:
  // the first one here wins. The owner reads the host name once lookup_for is -1, so
  // it is written (and the connection line logged) before that.
  if (c.sb.socket == -1 || c.connid != connid || c.lookup_for.load() != connid) return false;
  c.client_host = host;
  debug_log(LOG_STATS, "conn=%d fd=%d connection from %s (%s)\n", connid, c.sb.socket,
            host.empty() ? "unknown" : log_escape(host).c_str(), c.client_addr.c_str());
  c.lookup_for.store(-1, std::memory_order_release);
  return true;
}

namespace {

void end_lookup(int slot, int connid, const std::string& host) {
  Connection& c = connection_table[slot];
  MutexGuard guard(connections_lock);
  if (host_lookup_finish_locked(c, connid, host)) connection_wake_owner(&c);
}

void lookup_main(int slot, int connid, PeerAddress peer) {
  std::string host = peer_host_name(peer);
  // During the shutdown every client is closed anyway, and the table is left alone.
  if (!shutdown_requested) end_lookup(slot, connid, host);
  lookups_in_flight.fetch_sub(1);
}

}  // namespace

// Starts the host lookup of the client just accepted into slot (by the listener).
void host_lookup_begin(int slot) {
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
void host_lookup_wait_all() {
  int64_t give_up = monotonic_ms() + HOST_LOOKUP_TIME_LIMIT * 1000LL;
  while (lookups_in_flight.load() > 0 && monotonic_ms() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace quarvel
