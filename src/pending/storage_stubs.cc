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

// pending: frontend (result sending)
void send_ldap_result(Connection*, Operation*, int, const char*, const char*) {}

// pending: frontend (result sending)
void send_search_result(Connection*, Operation*, int, const char*, const char*, int) {}

// pending: frontend (result sending)
int send_search_entry(Backend*, Connection*, Operation*, Entry*, const std::vector<std::string>*,
                      int) {
  return 0;
}

}  // namespace quarvel
