// Temporary stand-ins for functions that other pieces of the server provide, so that
// the entry store, the search and the bind link before those pieces are merged. Each
// is deleted as soon as its real definition is in the tree.
#include <string>
#include <string_view>
#include <vector>

#include "backend/ldbm/idlist.h"
#include "backend/ldbm/ldbm_private.h"
#include "config/backend.h"
#include "filter/filter.h"
#include "frontend/result.h"
#include "model/text_case.h"
#include "model/value.h"

namespace quarvel {

// pending: config (backend table)
int backend_has_suffix(const Backend* be, const std::string& dn) {
  for (const std::string& s : be->suffixes) {
    if (ascii_caseeq(s, dn)) return 1;
  }
  return 0;
}

// pending: config (backend table)
int backend_is_root_dn(const Backend* be, const std::string* dn) {
  return dn != nullptr && be->root_dn && ascii_caseeq(*be->root_dn, *dn) ? 1 : 0;
}

// pending: config (backend table)
int backend_check_root_password(const Backend* be, const std::string* dn,
                                const OctetString& credentials) {
  return backend_is_root_dn(be, dn) && be->root_password && *be->root_password == credentials ? 1
                                                                                              : 0;
}

// pending: filteracl (filter evaluation)
int test_filter(Backend*, Connection*, Operation*, Entry*, const Filter*) { return -1; }

// pending: frontend (result sending)
void send_ldap_result(Connection*, Operation*, int, const char*, const char*) {}

// pending: frontend (result sending)
void send_search_result(Connection*, Operation*, int, const char*, const char*, int) {}

// pending: frontend (result sending)
int send_search_entry(Backend*, Connection*, Operation*, Entry*, const std::vector<std::string>*,
                      int) {
  return 0;
}

// pending: ldbmindex (search candidates); every entry is a candidate.
IdListPtr candidates_for_filter(Backend* be, const Filter*) { return idlist_all(be); }

// pending: ldbmindex (attribute indexes); nothing is indexed.
void index_masks_for(LdbmPrivate*, std::string_view, int* mask, int* syntax) {
  *mask = 0;
  *syntax = ValueSyntax::CaseIgnore;
}

}  // namespace quarvel
