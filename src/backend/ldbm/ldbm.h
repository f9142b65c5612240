// The operations of the "ldbm" database type, as installed in a Backend's slots.
#pragma once

#include <string>
#include <vector>

#include "ber/octet_string.h"
#include "backend/backend.h"

namespace quarvel {

int ldbm_init(Backend* be);
int ldbm_config(Backend* be, const char* fname, int lineno, int argc, char** argv);
int ldbm_close(Backend* be);

int ldbm_bind(Backend* be, Connection* conn, Operation* op, const std::string& dn, int method,
              const OctetString& credentials);
int ldbm_unbind(Backend* be, Connection* conn, Operation* op);
int ldbm_search(Backend* be, Connection* conn, Operation* op, const std::string& base, int scope,
                int deref, int size_limit, int time_limit, Filter* filter,
                const std::string& filter_text, const std::vector<std::string>* attrs,
                int attrs_only);
int ldbm_compare(Backend* be, Connection* conn, Operation* op, const std::string& dn,
                 AttributeAssertion* assertion);
int ldbm_modify(Backend* be, Connection* conn, Operation* op, const std::string& dn,
                std::vector<Modification>& mods);
int ldbm_modrdn(Backend* be, Connection* conn, Operation* op, const std::string& dn,
                const std::string& new_rdn, int delete_old_rdn);
int ldbm_add(Backend* be, Connection* conn, Operation* op, Entry* entry);
int ldbm_delete(Backend* be, Connection* conn, Operation* op, const std::string& dn);
int ldbm_abandon(Backend* be, Connection* conn, Operation* op, int msgid);

}  // namespace quarvel
