// Reading requests and dispatching them: one whole LDAP message is collected from a
// client socket (possibly over several calls), its envelope decoded, an Operation
// recorded, and one thread started that runs the handler for the request tag.
#pragma once

#include <cstdint>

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

// Called by the listener when the client socket is readable. Continues the pending
// message; once it is whole, records it as an Operation (its id taken from the
// connection's count of operations read) and starts a thread for it. A complete
// element that is not a SEQUENCE is dropped and the connection read on. A read error,
// a closed peer, a malformed element or an envelope that cannot be decoded closes the
// connection. A request whose thread cannot be started is answered with busy (51)
// and removed.
void connection_read_request(Connection* conn);

// Runs the handler for the operation's request tag. An unknown tag is logged and
// gets no answer.
void operation_dispatch(Connection* conn, Operation* op);

// Thread routine of one request; arg is an OperationThreadArg, freed here.
void* operation_thread(void* arg);

struct OperationThreadArg {
  Connection* conn;
  Operation* op;
};

}  // namespace quarvel
