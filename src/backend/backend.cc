// The table of database definitions and the choice of a definition by DN suffix.
//
// The table is filled while the configuration is read and only read afterwards, by
// many request threads and without a lock.
#include "backend/backend.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>

#include "model/dn.h"
#include "model/password.h"
#include "model/settings.h"
#include "model/text_case.h"
#include "platform/fatal_exit.h"

namespace quarvel {

namespace {

// Made before the program's main, so that it outlives every exit handler that clears
// the table (those are registered later and run before it is destroyed).
std::vector<BackendType> registered_types_list;

std::vector<BackendType>& registered_types() { return registered_types_list; }

}  // namespace

std::deque<Backend> backend_table;

namespace {

const BackendType* find_type(const std::string& name) {
  for (const BackendType& t : registered_types()) {
    if (strcasecmp(t.name.c_str(), name.c_str()) == 0) return &t;
  }
  return nullptr;
}

}  // namespace

void backend_register_type(BackendType type) {
  for (BackendType& t : registered_types()) {
    if (strcasecmp(t.name.c_str(), type.name.c_str()) == 0) {
      t = std::move(type);
      return;
    }
  }
  registered_types().push_back(std::move(type));
}

bool backend_type_known(const std::string& type) { return find_type(type) != nullptr; }

Backend* backend_new(const std::string& type) {
  Backend& be = backend_table.emplace_back();
  be.size_limit = global_size_limit;
  be.time_limit = global_time_limit;
  const BackendType* t = find_type(type);
  if (t != nullptr) {
    t->fill(&be);
    be.type = t->name;
  }
  if (be.init != nullptr) be.init(&be);
  if (t == nullptr) {
    fprintf(stderr, "Unrecognized database type (%s)\n", type.c_str());
    fatal_exit(1);
  }
  return &be;
}

Backend* backend_select(const std::string& dn) {
  for (Backend& be : backend_table) {
    for (const std::string& suffix : be.suffixes) {
      if (dn_within(dn, suffix)) return &be;
    }
  }
  return nullptr;
}

int backend_has_suffix(const Backend* be, const std::string& dn) {
  for (const std::string& suffix : be->suffixes) {
    if (ascii_caseeq(suffix, dn)) return 1;
  }
  return 0;
}

int backend_is_root_dn(const Backend* be, const std::string* dn) {
  return dn != nullptr ? backend_is_root_dn(be, std::string_view(*dn)) : 0;
}

int backend_is_root_dn(const Backend* be, std::string_view dn) {
  return be->root_dn.has_value() && ascii_caseeq(*be->root_dn, dn) ? 1 : 0;
}

int backend_check_root_password(const Backend* be, const std::string* dn,
                                const OctetString& credentials) {
  // The root password may be stored hashed ({SSHA512} and the other schemes) or as
  // clear text, which must match exactly.
  return backend_is_root_dn(be, dn) && be->root_password.has_value() &&
                 password_verify(*be->root_password, credentials)
             ? 1
             : 0;
}

int backend_open_all(std::string* error) {
  for (Backend& be : backend_table) {
    const BackendType* t = find_type(be.type);
    if (t == nullptr || t->open == nullptr) continue;
    if (t->open(&be, error) != 0) return -1;
  }
  return 0;
}

void backend_close_all() {
  for (Backend& be : backend_table) {
    if (be.close != nullptr) be.close(&be);
  }
}

void backend_unbind_all(const Requester& who) {
  for (Backend& be : backend_table) {
    if (be.unbind != nullptr) be.unbind(&be, who);
  }
}

void backend_table_clear() {
  for (Backend& be : backend_table) {
    const BackendType* t = find_type(be.type);
    if (t != nullptr && t->free_private != nullptr && be.private_data != nullptr) {
      t->free_private(&be);
    }
  }
  backend_table.clear();
}

}  // namespace quarvel
