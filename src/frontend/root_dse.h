// The root entry of an LDAP version 3 server (the entry with the empty DN): what a
// client reads first to learn the naming contexts, protocol versions and extensions.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace quarvel {

struct Connection;
struct Operation;
struct Entry;
struct Filter;

// Builds the root entry: objectclass top, one namingcontexts value per suffix of
// every database (in table order), supportedldapversion 2 and 3, supportedextension
// (with TLS configured StartTLS, then the operations of extended_ops.h),
// supportedfeatures ("+" for all operational attributes), subschemasubentry, vendorname
// and vendorversion; when client certificates are asked for, supportedsaslmechanisms
// lists EXTERNAL.
std::unique_ptr<Entry> root_dse_build();

// Answers a base search of the empty DN: the root entry, selected by attrs (null:
// every attribute) and attrs_only, through the access rules of the first database,
// then success.
void send_root_dse(Connection* conn, Operation* op, const std::vector<std::string>* attrs,
                   int attrs_only);

// Answers a search of the schema entry (cn=subschema): the entry when the scope is
// base and it matches the filter, selected by attrs and attrs_only, through the
// access rules of the first database; then success. The entry has no children, and a
// one-level or subtree search of it finds nothing.
void send_subschema_entry(Connection* conn, Operation* op, int scope, const Filter* filter,
                          const std::vector<std::string>* attrs, int attrs_only);

}  // namespace quarvel
