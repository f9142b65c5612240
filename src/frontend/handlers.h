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
// new RDN holds more than one RDN, gets invalidDNSyntax (34); a rename whose new RDN
// uses the type "dn" is undefinedAttributeType (17) like any type an entry cannot hold; an
// attribute or modify list that runs past its end is a decoding error (2); an add or modify naming
// creatorsname, createtimestamp, modifiersname or modifytimestamp from anyone but the database's
// root DN or its update DN gets constraintViolation (19).
//
// Clear-text userpassword values given on add, or in add and replace items of a
// modify, are replaced by their hashed storage form before the database sees them.
#pragma once

#include <string>
#include <vector>

#include "model/modification.h"

namespace quarvel {

struct Backend;
class Responder;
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

// The modify path, shared by the modify request and the password modify operation.
// choose_modify_backend gives the database for a modify of the normalised DN, or null
// after sending the refusal (referral, replica, read-only, no modify operation).
// modify_in_backend adds the last-modification attributes (modifiersname = modifier)
// where the database keeps them, hashes clear-text passwords, sets the replication
// record and hands the list to the database, which answers through reply in one
// transaction. Returns the database's result: 0 when modified.
Backend* choose_modify_backend(Connection* conn, Operation* op, const std::string& ndn);
int modify_in_backend(Backend* be, Connection* conn, Operation* op, const std::string& dn,
                      const std::string& ndn, std::vector<Modification> mods, Responder& reply,
                      const std::string& modifier);
void do_delete(Connection* conn, Operation* op);
void do_modify(Connection* conn, Operation* op);
void do_modrdn(Connection* conn, Operation* op);
// A rename with a new superior: from a version 2 client it is refused
// (unwillingToPerform, 53); from a version 3 client a new superior naming the current
// parent is a rename in place, any other moves the leaf entry below it (in the same
// database, else affectsMultipleDSAs, 71; an entry with children gets
// notAllowedOnNonLeaf, 66).
void do_compare(Connection* conn, Operation* op);

// Marks the first outstanding operation of the connection whose message id the
// request names as abandoned; sends nothing. The statistics log gets
// "conn=N op=N ABANDON msg=N".
void do_abandon(Connection* conn, Operation* op);
// Tells every database and closes the connection; sends nothing.
void do_unbind(Connection* conn, Operation* op);

}  // namespace quarvel
