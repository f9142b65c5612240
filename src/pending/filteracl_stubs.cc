// Temporary definitions of pieces that other branches provide, so that this branch
// links on its own. Each goes when the real one lands.
#include <string>

#include "config/backend.h"
#include "config/config.h"
#include "model/text_case.h"

namespace quarvel {

// pending: backend table (backend helper)
int backend_is_root_dn(const Backend* be, const std::string* dn) {
  return be != nullptr && dn != nullptr && be->root_dn && ascii_caseeq(*be->root_dn, *dn) ? 1 : 0;
}

// pending: configuration reader (config helper)
int global_default_access = 8;

}  // namespace quarvel
