// The front-end halves of bind and search: decoding, logging, the answers that need
// no database, and the hand-over to the database that serves the DN.
#pragma once

namespace quarvel {

struct Connection;
struct Operation;

// Binds the connection. A bind request with an extra SEQUENCE inside its application
// element marks the connection as a version-3.0 client. Every bind sets the
// connection's identity: the DN after a successful database bind, anonymous otherwise.
void do_bind(Connection* conn, Operation* op);

// Answers a search: cn=monitor and cn=config at base scope here, otherwise through the
// database serving the base, or partialResults with the referral when none does.
void do_search(Connection* conn, Operation* op);

}  // namespace quarvel
