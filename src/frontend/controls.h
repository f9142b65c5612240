// LDAP version 3 additions to the request path, served with "ldapv3 on": the controls
// that may follow a request, and extended requests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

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

// One control of a request.
struct RequestControl {
  std::string type;
  bool critical = false;
  bool has_value = false;
  std::string value;
};

// Decodes the controls element between `from` and the end of the message held in
// ber: Controls ::= [0] SEQUENCE OF SEQUENCE { OCTET STRING type, BOOLEAN critical
// DEFAULT FALSE, OCTET STRING value OPTIONAL }, into *out (nothing when the message
// ends at `from`). False when it is malformed. The read position is left as it was.
bool controls_decode(BerBuffer* ber, size_t from, std::vector<RequestControl>* out);

// Decodes the controls element as controls_decode does and reports the first critical
// control that `supported` does not accept (its type through *control_type); null
// supported accepts none. The read position of ber is left as it was.
ControlsCheck controls_check(BerBuffer* ber, size_t from, std::string* control_type,
                             bool (*supported)(std::string_view type) = nullptr);

// The controls a search of a version 3 connection acts on: paged results and sort.
bool search_control_supported(std::string_view type);

// Checks the controls of the operation's request before its handler runs. Returns
// true when the handler should run. Otherwise the request has been answered:
// protocolError (2) for malformed controls, unavailableCriticalExtension (12) for a
// critical unsupported control (a search of a version 3 connection supports those of
// search_control_supported); an abandon gets no answer and is not carried out. An
// unbind always runs, and a request tag without a handler is left to the dispatcher.
bool request_controls_admit(Connection* conn, Operation* op);

// Extended request: [APPLICATION 23] { [0] requestName, [1] requestValue OPTIONAL }.
// StartTLS is answered by do_starttls and the operations of extended_ops.h are carried
// out; any other name gets an ExtendedResponse with protocolError and the requested
// name echoed (no name when the request cannot be decoded).
void do_extended(Connection* conn, Operation* op);

}  // namespace quarvel
