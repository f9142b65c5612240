// The transport of a client connection: the one interface through which the connection
// code receives and sends a client's bytes. Plain sockets today (plain_transport); an
// encrypting layer (TLS) is another Transport under the same calls.
//
// The contract, for whoever writes a transport:
//  - read and write never block: the socket is non-blocking, and a call that cannot
//    move a byte says what it waits for. kWantRead and kWantWrite may come from either
//    call: a TLS layer in a handshake or a renegotiation may need the socket writable
//    to go on reading, or readable to go on writing. The connection code records the
//    direction (SocketBuffer::read_wants / write_wants) and waits for that readiness:
//    the reader arms the socket for it, a blocked writer polls for it.
//  - kClosed is the peer's orderly end (a TLS close_notify, or end of file), kError
//    any other failure with the system's error number and a text (the TLS library's
//    reason) for the log line that closes the connection.
//  - pending() is the count of bytes the transport has received and decoded but not
//    yet handed out: the socket raises no event for them, so after a read the reader
//    goes on reading while pending() is not 0.
//  - shutdown() ends the session in the transport's own terms (a TLS close_notify),
//    best effort and without blocking. It never closes the socket: the connection owns
//    the descriptor and closes it right after.
//  - fd() is the socket the transport works on.
//
// The connection holds its transport in Connection::transport (the SocketBuffer reads
// and writes through it) and changes it only under socket_lock, which every receive
// and send holds: connection_replace_transport swaps one in on a live connection, for
// instance once the answer to a StartTLS request has been written, and hands the new
// one the bytes already received but not yet read (the start of the client's
// handshake may have come in the same packet as the request before it). So that no
// handshake byte is taken for a request, nothing more of a client is read while an
// extended request of it runs (Connection::transport_changes): its handler writes the
// answer, swaps the transport, and returns; reading goes on through the new one.
#pragma once

#include <cstddef>
#include <memory>

#include "ber/ber_stream.h"

namespace quarvel {

class Transport : public ByteStream {
 public:
  // read and write are ByteStream's (see above).
  virtual int fd() const = 0;
  virtual size_t pending() const = 0;
  virtual void shutdown() = 0;
  // A short name for the log and cn=monitor: "plain", "tls".
  virtual const char* name() const = 0;
  // True while the transport's own opening exchange (a TLS handshake) is not done:
  // the client is then held to the time limit of a request arriving.
  virtual bool in_handshake() const { return false; }
};

// The transport of a plain TCP socket: recv and send, nothing buffered.
std::unique_ptr<Transport> plain_transport(int fd);

}  // namespace quarvel
