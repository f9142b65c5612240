// The request handlers, one per request type. Each decodes its request from the
// operation's message, answers through the result functions or the database that
// serves the DN, and returns nothing. bind and search are in bind_search.cc, the
// updates and compare in update_handlers.cc, abandon and unbind in operations.cc.
//
// Update and compare handlers:
// A handler decodes its request, normalises the target DN, logs, chooses the database
// by DN suffix and hands the request to it; the database sends the result. The
// handler answers itself only when it refuses the request first: protocolError (2)
// for a request it cannot decode, partialResults (9) with the configured referral
// when no database holds the DN or the database is a replica and the requester is not
// its update DN, unwillingToPerform (53) when the database lacks the operation or is
// read-only ("readonly on"). After a successful update the change is appended to the
// replication log.
//
// Before any database is asked, requests that would store what the entry text cannot
// hold, or what only the server may write, are refused: an attribute type that is
// not a storable attribute description (attr_type_storable) in an add or modify item,
// in the new RDN of a rename or (attr_desc_valid) in a compare gets
// undefinedAttributeType (17); an add whose DN holds a NUL byte, or a rename whose
// new RDN holds more than one RDN, gets invalidDNSyntax (34); an attribute or modify list that runs
// past its end is a decoding error (2); an add or modify naming creatorsname, createtimestamp,
// modifiersname or modifytimestamp from anyone but the database's root DN or its update DN gets
// constraintViolation (19).
//
// Clear-text userpassword values given on add, or in add and replace items of a
// modify, are replaced by their hashed storage form before the database sees them.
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

void do_add(Connection* conn, Operation* op);
void do_delete(Connection* conn, Operation* op);
void do_modify(Connection* conn, Operation* op);
void do_modrdn(Connection* conn, Operation* op);
void do_compare(Connection* conn, Operation* op);

// Marks the first outstanding operation of the connection whose message id the
// request names as abandoned; sends nothing.
void do_abandon(Connection* conn, Operation* op);
// Tells every database and closes the connection; sends nothing.
void do_unbind(Connection* conn, Operation* op);

}  // namespace quarvel
