// The update and compare request handlers (do_add, do_delete, do_modify, do_modrdn,
// do_compare, declared with the other request handlers in frontend/update_handlers.h)
// and the last-modification attributes they add.
//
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

#include <string>
#include <vector>

#include "frontend/update_handlers.h"

namespace quarvel {

struct Entry;
struct Modification;
struct Operation;

// Replaces the entry's creatorsname and createtimestamp attributes: creatorsname is
// the operation's bound DN ("NULLDN" when anonymous), createtimestamp the cached clock
// in local time, "%y%m%d%H%M%SZ".
void add_created_attrs(Operation* op, Entry* entry);

// Drops every modifytimestamp and modifiersname item of the list, wherever it stands,
// and puts in front replacements of both: the list then starts with modifytimestamp,
// then modifiersname (values as in add_created_attrs). The two new items are marked
// server_added.
void add_lastmods(Operation* op, std::vector<Modification>* mods);

// Frees every item of the list.
void free_modifications(std::vector<Modification>* mods);

// The local-time stamp of the cached clock, "%y%m%d%H%M%SZ".
std::string lastmod_timestamp();

}  // namespace quarvel
