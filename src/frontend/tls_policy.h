// What encryption changes for a request: with "requiretls on" a simple bind with a
// password and every update need a connection with TLS; a SASL EXTERNAL bind takes
// the identity of the client's verified certificate.
#pragma once

#include <string>

namespace quarvel {

struct Connection;
struct Operation;

// With requiretls on and no TLS on conn, answers op with confidentialityRequired (13)
// when version is 3, or unwillingToPerform (53) for version 2, with a text saying that
// `what` needs an encrypted connection, and returns true. Returns false (nothing sent)
// when the request may go on.
bool refuse_without_tls(Connection* conn, Operation* op, int version, const char* what);

// The version an update is answered for: 3 once the client bound with version 3.
int connection_answer_version(const Connection* conn);

// The mechanism and the optional authorization identity of a SASL bind's credentials
// (the contents of [3] { mechanism OCTET STRING, credentials OCTET STRING OPTIONAL }).
// False when they are malformed.
bool sasl_credentials_decode(const std::string& contents, std::string* mechanism,
                             std::string* credentials, bool* has_credentials);

}  // namespace quarvel
