// The TLS transport of a client connection (StartTLS, LDAPS): OpenSSL's session
// (platform/tls.h) under the Transport calls. Its handshake runs inside the first
// reads, without blocking and on no thread of its own; until it is done the client is
// held to the request time limit (Transport::in_handshake).
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "frontend/transport.h"

namespace quarvel {

struct Connection;
class TlsContext;

// Handshakes completed and failed since the start, for cn=monitor.
extern std::atomic<long> tls_handshakes_completed;
extern std::atomic<long> tls_handshakes_failed;

// A TLS transport on fd for the client connid in conn's slot, under ctx. The bytes
// of `received` came before it (see connection_replace_transport). When the
// handshake completes it marks the connection as encrypted (tls_active, and the
// verified client certificate's subject as tls_peer_dn) and logs "conn=%d fd=%d TLS
// <protocol> <cipher>"; when it fails it logs the client's address and OpenSSL's
// reason, and the read reports an error, which closes the connection. Null when
// OpenSSL cannot make a session.
std::unique_ptr<Transport> tls_transport(const TlsContext& ctx, Connection* conn, int connid,
                                         int fd, std::string received);

}  // namespace quarvel
