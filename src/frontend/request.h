// Reading requests and running them: one whole LDAP message is collected from a client
// socket (possibly over several calls), its envelope decoded, an Operation recorded,
// and its handler run, by the connection's owner or on the worker pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "ber/ber.h"

namespace quarvel {

struct Connection;
struct Operation;

// LDAP request tags (and the constructed forms of version-3.0 clients).
inline constexpr uint32_t LDAP_REQ_BIND = 0x60;
inline constexpr uint32_t LDAP_REQ_UNBIND = 0x42;
inline constexpr uint32_t LDAP_REQ_UNBIND_30 = 0x62;
inline constexpr uint32_t LDAP_REQ_SEARCH = 0x63;
inline constexpr uint32_t LDAP_REQ_MODIFY = 0x66;
inline constexpr uint32_t LDAP_REQ_ADD = 0x68;
inline constexpr uint32_t LDAP_REQ_DELETE = 0x4a;
inline constexpr uint32_t LDAP_REQ_DELETE_30 = 0x6a;
inline constexpr uint32_t LDAP_REQ_MODRDN = 0x6c;
inline constexpr uint32_t LDAP_REQ_COMPARE = 0x6e;
inline constexpr uint32_t LDAP_REQ_ABANDON = 0x50;
inline constexpr uint32_t LDAP_REQ_ABANDON_30 = 0x70;
inline constexpr uint32_t LDAP_REQ_EXTENDED = 0x77;  // served with "ldapv3 on" only

// What one step of reading a client gave.
enum class ReadOutcome {
  kWouldBlock,  // no whole message yet: the rest (if any) comes later
  kDropped,     // a whole element that is not a message was dropped; read on
  kClosed,      // the connection is closed (now, or it was before)
  kHeld,        // a whole request was kept as the connection's held request
  kRequest,     // a whole request to run
};

// A whole request read from a client: the message, its id, the request tag and where
// the request element ends (controls follow).
struct ReadRequest {
  std::unique_ptr<BerBuffer> message;
  int32_t msgid = 0;
  uint32_t tag = 0;
  size_t end = 0;
};

// One step of reading a client, as its owner takes it (frontend/owner.cc): continues
// the pending message (the receive under the connection's socket_lock); a whole
// request goes to *out, or with may_start false (and not an abandon) into the held
// request. A read error, a closed peer, a malformed element or an envelope that cannot
// be decoded closes the connection. REQUIRES: the caller is the only reader of conn.
ReadOutcome connection_read_next(Connection* conn, bool may_start, ReadRequest* out);

// Moves the connection's held request to *out; false when it has none.
bool connection_take_held_request(Connection* conn, ReadRequest* out);

// Records the request as the connection's next operation (its id from the count of
// operations read, its copies of the bound DN, address and host name made now).
Operation* operation_record(Connection* conn, ReadRequest* request);

// Runs the recorded operation on a thread of the worker pool; with owned, the
// connection's owner started it and waits for it (Connection::pool_running, cleared
// and the owner woken when it ends). The caller has counted it in active_threads.
// When no thread can take it, it is answered busy (51) and removed.
void operation_start_pooled(Connection* conn, Operation* op, bool owned);

// Runs the operation to its end on the calling thread: the handler, what it kept back
// (connection_send_deferred), the removal from the list, the slot's activity, and the
// count in active_threads (taken by whoever started it).
void operation_run(Connection* conn, Operation* op);

// Ends the pause a request that may change the connection's transport (an extended
// request) put on reading the client: the owner reads on through the transport now
// in place.
void operation_transport_change_ended(Connection* conn);

// Runs the handler for the operation's request tag. An unknown tag is logged and
// gets no answer. With "ldapv3 on" the request's controls are checked first and an
// extended request is answered.
void operation_dispatch(Connection* conn, Operation* op);

}  // namespace quarvel
