// The operations of the "ldbm" database type, as installed in a Backend's slots.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ber/octet_string.h"
#include "backend/backend.h"

namespace quarvel {

// These functions share the LdbmPrivate record that ldbm_init hangs on the Backend, so init has to
// run before config or any operation. ldbm_register_type puts them into the slots through its fill
// callback.
int ldbm_init(Backend* be);
int ldbm_config(Backend* be, const char* fname, int lineno, int argc, char** argv);
int ldbm_close(Backend* be);

int ldbm_bind(Backend* be, Responder& reply, const std::string& dn, int method,
              const OctetString& credentials);
int ldbm_unbind(Backend* be, const Requester& who);
int ldbm_search(Backend* be, Responder& reply, const SearchRequest& request);
int ldbm_compare(Backend* be, Responder& reply, const std::string& dn,
                 AttributeAssertion* assertion);
int ldbm_modify(Backend* be, Responder& reply, const std::string& dn,
                std::vector<Modification>& mods);
// new_superior (normalised; null to stay below the current parent) moves the leaf
// entry below that entry of the same database.
int ldbm_modrdn(Backend* be, Responder& reply, const std::string& dn, const std::string& new_rdn,
                int delete_old_rdn, const std::string* new_superior = nullptr);
int ldbm_add(Backend* be, Responder& reply, std::unique_ptr<Entry> entry);
int ldbm_delete(Backend* be, Responder& reply, const std::string& dn);
int ldbm_abandon(Backend* be, const Requester& who, int msgid);

// Makes the "ldbm" type known to backend_new (backend_register_type).
void ldbm_register_type();

}  // namespace quarvel
