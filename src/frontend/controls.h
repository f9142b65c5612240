// LDAP version 3 additions to the request path, served with "ldapv3 on": the controls
// that may follow a request, and extended requests.
#pragma once

#include <cstddef>
#include <string>

namespace quarvel {

struct BerBuffer;
struct Connection;
struct Operation;

// What the controls of one message ask for.
enum class ControlsCheck {
  kNone,                 // no controls, or only non-critical ones: go ahead
  kMalformed,            // the controls element cannot be decoded
  kCriticalUnsupported,  // a control marked critical that this server does not know
};

// Decodes the controls element between `from` and the end of the message held in
// ber: Controls ::= [0] SEQUENCE OF SEQUENCE { OCTET STRING type, BOOLEAN critical
// DEFAULT FALSE, OCTET STRING value OPTIONAL }. No control is supported, so any
// critical one is reported (its type through *control_type). The read position of
// ber is left as it was.
ControlsCheck controls_check(BerBuffer* ber, size_t from, std::string* control_type);

// Checks the controls of the operation's request before its handler runs. Returns
// true when the handler should run. Otherwise the request has been answered:
// protocolError (2) for malformed controls, unavailableCriticalExtension (12) for a
// critical unsupported control; an abandon gets no answer and is not carried out. An
// unbind always runs, and a request tag without a handler is left to the dispatcher.
bool request_controls_admit(Connection* conn, Operation* op);

// Extended request: [APPLICATION 23] { [0] requestName, [1] requestValue OPTIONAL }.
// StartTLS is answered by do_starttls and the operations of extended_ops.h are carried
// out; any other name gets an ExtendedResponse with protocolError and the requested
// name echoed (no name when the request cannot be decoded).
void do_extended(Connection* conn, Operation* op);

}  // namespace quarvel
