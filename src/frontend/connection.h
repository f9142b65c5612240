// The client connection table: one Connection per slot, 18 slots, made once when the
// listener starts and reused for later clients.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ber/ber.h"
#include "frontend/paged.h"
#include "frontend/transport.h"
#include "platform/process_locks.h"
#include "platform/thread.h"

namespace quarvel {

struct Operation;

inline constexpr int CONNECTION_TABLE_SIZE = 18;

// One slot of the connection table. The socket and connection id change only under
// connections_lock and socket_lock together, so either one suffices to read them; the
// bound DN under dn_lock; the operations list and the two operation counters under
// ops_lock. A writer holds write_lock for one whole message and socket_lock (not the
// table-wide connections_lock) while it sends, so writers to different clients never
// wait for each other and the socket cannot be closed, nor its number reused, under
// a send.
struct Connection {
  SocketBuffer sb;  // socket -1 when the slot is free
  // What sb reads and writes through (sb.io points at it); null while the slot is
  // free. Changed only under socket_lock (see frontend/transport.h).
  std::unique_ptr<Transport> transport;
  // The DN the client is bound as; none when anonymous.
  std::optional<std::string> bound_dn GUARDED_BY(dn_lock);
  Mutex dn_lock;
  // Read by the connection's request threads while a close resets them: atomic.
  std::atomic<int> protocol{0};      // 30 for version-3.0 clients, else 0
  std::atomic<int> ldap_version{2};  // the bind's version; 3 before a bind with "ldapv3 on"
  // True once the connection's TLS handshake is complete (StartTLS or LDAPS); set by
  // its reader, reset when the slot takes a new client.
  std::atomic<bool> tls_active{false};
  // The subject DN (normalised) of the client's verified certificate; "" when none.
  std::string tls_peer_dn GUARDED_BY(dn_lock);
  // The client's address and host name. Written by the listener at the accept (the
  // address) and by whoever ends the host lookup (the host name), under
  // connections_lock, before the client is read; operations take copies. The address
  // is in its usual text form (dotted IPv4, IPv6, an IPv4-mapped address as plain
  // IPv4); "" when unknown.
  std::string client_addr;
  std::string client_host;  // lower-case host name; "" when unknown
  // The connection id while its host name is being looked up (nothing of the client
  // is read meanwhile), else -1; and since when. See the listener.
  std::atomic<int> lookup_for{-1};
  std::atomic<int64_t> lookup_start_ms{0};
  Operation* ops GUARDED_BY(ops_lock) = nullptr;  // outstanding requests, in the order read
  Mutex ops_lock;
  Mutex write_lock;
  Mutex socket_lock;                   // taken after connections_lock, never before it
  AutoResetEvent write_ready;          // set by the owner when a waiter may write
  std::unique_ptr<BerBuffer> pending;  // message being read; the client's reader only
  // While a writer waits for the socket: 1 when it waits for it to be writable, 2
  // when its transport needs it readable first (a handshake); else 0. Changed under
  // active_threads_lock (with the count of running threads), read without it by the
  // client's owner.
  std::atomic<int> write_waiter{0};
  // True while an operation the owner runs itself waits for the client to drain (the
  // owner's own poll; for cn=monitor's count of writers that wait).
  std::atomic<bool> owner_write_wait{false};
  // Requests of the client running that may change its transport (see frontend/owner.h):
  // while one runs, nothing more of the client is read.
  std::atomic<int> transport_changes{0};
  std::atomic<time_t> start_time{0};  // read by the monitor without the table lock
  int connid = 0;                              // unique for the process's life
  int ops_initiated GUARDED_BY(ops_lock) = 0;  // also the id of the next operation
  int ops_completed GUARDED_BY(ops_lock) = 0;
  // Monotonic milliseconds of the last sign of life: the accept, or the end of one of
  // its operations that renews the slot (Operation::renews_slot); bytes alone do not
  // count. Written by the listener and request threads.
  std::atomic<int64_t> last_activity_ms{0};
  // True once an operation that renews the slot has ended.
  std::atomic<bool> served{false};
  // Since when (monotonic milliseconds) an answer has waited for the client to take
  // more output, without a message fully sent since; -1 when none waits. Changed under
  // socket_lock by the writers; the listener closes the connection at the output
  // time limit.
  std::atomic<int64_t> output_stalled_ms{-1};
  // When the first bytes of the request still arriving came; -1 when none is
  // arriving (or the client is not read). Written by its owner, read by the listener.
  std::atomic<int64_t> request_start_ms{-1};
  // The connection's owner: the one thread that serves the client from its accept to
  // its close (frontend/owner.h). True from the accept until that thread has ended,
  // after the client's last operation: till then the slot is not given to a new
  // client, so nothing of an earlier client ever runs in a reused slot.
  std::atomic<bool> owned{false};
  // The descriptor the owner closes when it ends: a close by another thread only
  // shuts the socket down (so the owner's poll sees it), and the number cannot be
  // given to a new client while the owner may still poll it.
  int owner_fd = -1;
  // Wakes the owner (an eventfd made once per slot): an operation ended on the pool,
  // the host lookup ended, the connection was closed, a shutdown.
  int wake_fd = -1;
  // Recorded operations (in the operations list) waiting for their turn: the client's
  // requests run one at a time, in the order read. The owner only.
  std::deque<Operation*> queued;
  // True while an operation of the client runs on the worker pool; cleared by it when
  // it has done with the connection.
  std::atomic<bool> pool_running{false};
  // A whole request read while no new operation of the client could start (see the
  // owner), kept until one can: the message, its id and request tag. The owner only.
  std::unique_ptr<BerBuffer> held_request;
  int32_t held_msgid = 0;
  uint32_t held_tag = 0;
  size_t held_request_end = 0;  // where its request element ends (controls follow)
  // A search entry written but not yet sent, kept to go out in one send with the
  // next message (see connection_send), and the connection it is for. Under write_lock.
  std::unique_ptr<BerBuffer> deferred;
  int deferred_connid = -1;
  // The paged searches the client holds open between pages (freed at the close).
  PagedSearches paged;
};

// Writes one encoded message for op on conn under the connection's write lock and
// frees it once it is fully written. Returns 0 when it counts as written (also when the
// connection was closed or its slot reused before: then nothing is written), -1 after a
// hard failure, which closed the connection (failure_format, with the error code, is
// logged). While the client takes no more output the writer waits: an operation on
// the worker pool until the connection's owner sees the socket drain
// (connection_wait_writable), an operation the owner runs itself in a poll of its own
// socket. With may_wait false (a caller that must not block), neither the write lock
// nor a full socket is waited for: the connection is closed instead.
//
// With defer true (a search entry of an operation whose context allows it:
// Operation::may_defer, set while operation_run runs it) the message may instead be
// kept and go out in one send with the next message written to the connection, or at
// the latest when the operation ends (connection_send_deferred): a search's last entry
// and its result then take one send and one wake-up of the client instead of two. It
// counts as written.
int connection_send(Connection* conn, Operation* op, std::unique_ptr<BerBuffer>* ber,
                    const char* failure_format, bool may_wait, bool defer = false);

// Sends the message connection_send kept back, if there is one (at the end of every
// operation run by operation_run).
void connection_send_deferred(Connection* conn, Operation* op);

// Waits until the client of connid on conn can take more output, or its connection is
// closed: the writer (on the worker pool) is counted as not running and flagged as a
// write waiter; the connection's owner watches the socket and wakes it. err is the
// error of the send that could not go on, logged with failure_format. Returns false at
// once (without waiting) when the connection is already gone. REQUIRES: the caller
// holds conn->write_lock.
bool connection_wait_writable(Connection* conn, int connid, int err, const char* failure_format);

// Makes a new transport from the socket and the bytes the old one received that were
// not read yet (they are the new layer's: a client's handshake may follow its request
// in one packet); null when it cannot.
using TransportMaker = std::function<std::unique_ptr<Transport>(int fd, std::string unread)>;

// Replaces the transport of the connection connid in conn's slot with make's, under
// socket_lock (no receive or send is in progress meanwhile). For a request that
// changes the transport: its answer written first, then the swap; the client's next
// bytes are read through the new one. False when the connection is gone or make gave
// null (the old transport stays).
bool connection_replace_transport(Connection* conn, int connid, const TransportMaker& make);

// ---- The connection table ----

// The table of client connections. A slot is free when its socket is -1.
extern Connection connection_table[CONNECTION_TABLE_SIZE];

// The slot index of a connection of the table.
inline int connection_slot(const Connection* conn) {
  return static_cast<int>(conn - connection_table);
}

// Puts every slot into its free state (socket -1, no bound DN, counters 0, ...).
// Called once by the listener before it accepts anything.
void connection_table_init();

// The slot a new client goes into, or -1 when all are in use. A closed slot whose
// owner has not ended yet (it waits for an operation of the old client, or is about
// to end) is never chosen: -2 when only such slots are free. REQUIRES:
// connections_lock held.
int connection_slot_choose() REQUIRES(connections_lock);

// Closes the connection, but only while the slot still holds connid (a later client
// in the same slot is left alone); logs "conn=%d op=%d fd=%d closed errno=%d\n". The
// socket is shut down and the slot marked closed; its owner wakes, waits for the
// client's operation still running and closes the descriptor. A writer of that
// connection waiting for its socket to drain is woken, so that it finds the connection
// gone and ends. The operations list, bound DN and texts stay.
void connection_close(Connection* conn, int connid, int opid);
// The same with connections_lock already held; true when it closed the socket. The
// caller wakes the listener afterwards when it is not the listener itself.
bool connection_close_locked(Connection* conn, int connid, int opid) REQUIRES(connections_lock);

// Marks every operation of connid still in conn's list abandoned (for a connection
// closed because it gave the others nothing: its work stops at the next look).
void connection_abandon_operations_locked(Connection* conn, int connid) REQUIRES(connections_lock);

// Wakes the writer of conn that waits for its socket to drain, if one does: clears
// the write-waiter flag, counts the writer as running again and sets its signal.
// REQUIRES: active_threads_lock held.
void connection_wake_writer_locked(Connection* conn) REQUIRES(active_threads_lock);

// Wakes the connection's owner (its wake_fd), wherever it waits.
void connection_wake_owner(Connection* conn);

// What the operations of connid in conn's list hold: how many there are (running and
// waiting their turn) and the bytes of their requests.
struct RunningLoad {
  int count = 0;
  size_t request_bytes = 0;
};
RunningLoad connection_load_locked(const Connection& c, int connid) REQUIRES(c.ops_lock);

}  // namespace quarvel
