// The StartTLS extended operation: the answer goes out in clear, then the connection's
// transport becomes TLS and the client's handshake is read through it.
#pragma once

namespace quarvel {

struct Connection;
struct Operation;

// Answers a StartTLS request (the name already decoded; has_value when a request
// value followed it, which StartTLS does not take). Refused with protocolError when
// TLS is not configured or a value was sent, with operationsError when TLS is already
// on or other operations of the connection are outstanding. On success the
// ExtendedResponse (success, the name) is written and the transport replaced; the
// handshake that follows must end within the request time limit.
void do_starttls(Connection* conn, Operation* op, bool has_value);

}  // namespace quarvel
