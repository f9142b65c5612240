// Temporary stand-ins for functions that are not built yet, so that the configuration
// reader and the backend table link. Each goes away when the real one lands.
#include <strings.h>

#include <cstring>

#include "backend/ldbm/ldbm.h"
#include "model/acl.h"
#include "model/entry.h"

namespace quarvel {

// pending: backend updates helper
int ldbm_compare(Backend*, Connection*, Operation*, const std::string&, AttributeAssertion*) {
  return -1;
}

// pending: backend updates helper
int ldbm_modify(Backend*, Connection*, Operation*, const std::string&, std::vector<Modification>&) {
  return -1;
}

// pending: backend updates helper
int ldbm_modrdn(Backend*, Connection*, Operation*, const std::string&, const std::string&, int) {
  return -1;
}

// pending: backend updates helper
int ldbm_add(Backend*, Connection*, Operation*, Entry* e) {
  entry_destroy(e);
  return -1;
}

// pending: backend updates helper
int ldbm_delete(Backend*, Connection*, Operation*, const std::string&) { return -1; }

}  // namespace quarvel
