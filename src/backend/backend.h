// A database definition ("database" line of the configuration) and its table of
// operations, filled by the database type.
//
// The table of definitions is filled while the configuration is read and never changes
// afterwards; request threads read it without a lock.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/request.h"
#include "ber/octet_string.h"

namespace quarvel {

struct Backend;
struct Entry;
struct Modification;
struct AttributeAssertion;
struct AclRule;

// Operation slots. An empty slot (nullptr) means the type does not offer it. Every
// operation answers through the Responder (unless it was abandoned).
// bind: 0 when bound (the caller sends success), nonzero when the result was sent.
using BackendBindFn = int (*)(Backend*, Responder&, const std::string& dn, int method,
                              const OctetString& credentials);
using BackendUnbindFn = int (*)(Backend*, const Requester&);
using BackendSearchFn = int (*)(Backend*, Responder&, const SearchRequest&);
using BackendCompareFn = int (*)(Backend*, Responder&, const std::string& dn,
                                 AttributeAssertion* assertion);
using BackendModifyFn = int (*)(Backend*, Responder&, const std::string& dn,
                                std::vector<Modification>& mods);
// modrdn: new_superior is null for a rename below the same parent, else the
// normalised DN of the entry to move below (in the same database).
using BackendModrdnFn = int (*)(Backend*, Responder&, const std::string& dn,
                                const std::string& new_rdn, int delete_old_rdn,
                                const std::string* new_superior);
// add: the entry is handed over; the backend keeps or destroys it on every path.
using BackendAddFn = int (*)(Backend*, Responder&, std::unique_ptr<Entry> entry);
using BackendDeleteFn = int (*)(Backend*, Responder&, const std::string& dn);
using BackendAbandonFn = int (*)(Backend*, const Requester&, int msgid);
// config: 0 when the line was the type's own directive (a bad one ends the line through
// fatal_exit after its message), 1 when the type does not know the keyword.
using BackendConfigFn = int (*)(Backend*, const char* fname, int lineno, int argc, char** argv);
using BackendInitFn = int (*)(Backend*);
using BackendCloseFn = int (*)(Backend*);

// One "replica" line of a definition beyond its host (which goes to Backend::replicas):
// the binddn= and credentials= fields the replication feeder binds with, and where the
// line stands, for the feeder's messages.
struct ReplicaLine {
  std::string host;                        // host[:port], as in Backend::replicas
  std::optional<std::string> bind_dn;      // binddn=, as written
  std::optional<std::string> credentials;  // credentials=, as written
  std::string fname;
  int line = 0;
};

struct Backend {
  std::vector<std::string> suffixes;         // normalised DNs served, in configuration order
  std::optional<std::string> root_dn;        // normalised; allowed everything
  std::optional<std::string> root_password;  // password of the root DN
  int read_only = 0;
  int size_limit = 0;
  int time_limit = 0;
  std::vector<std::shared_ptr<AclRule>> acl;  // "access" rules of this definition
  int default_access = 0;                     // 0: use global_default_access
  std::vector<std::string> replicas;          // host[:port] of each replica
  std::vector<ReplicaLine> replica_lines;     // the same replicas' lines, whole
  std::optional<std::string> replog_file;     // none: use global_replog_file
  std::optional<std::string> update_dn;       // normalised DN of the replication updater
  int lastmod = 0;                            // 0 not set, 1 on, -1 off
  std::string type;                           // "ldbm"
  void* private_data = nullptr;               // the type's state; freed on table clear

  BackendBindFn bind = nullptr;
  BackendUnbindFn unbind = nullptr;
  BackendSearchFn search = nullptr;
  BackendCompareFn compare = nullptr;
  BackendModifyFn modify = nullptr;
  BackendModrdnFn modrdn = nullptr;
  BackendAddFn add = nullptr;
  BackendDeleteFn del = nullptr;
  BackendAbandonFn abandon = nullptr;
  BackendConfigFn config = nullptr;
  const char* const* config_words = nullptr;  // the keywords config takes, null-ended
  BackendInitFn init = nullptr;
  BackendCloseFn close = nullptr;
};

// The database definitions in configuration order. A deque, so that a definition
// never moves once made.
extern std::deque<Backend> backend_table;
inline int backend_count() { return static_cast<int>(backend_table.size()); }

// A database type: the name "database" lines give (compared ignoring case), the
// function that fills a new definition's operation slots, and the one that frees the
// definition's private data when the table is cleared (may be null).
struct BackendType {
  std::string name;
  void (*fill)(Backend* be) = nullptr;
  void (*free_private)(Backend* be) = nullptr;
  // Opens the definition's stored data before the server answers anyone (may be null:
  // nothing to open). 0, or nonzero with the message for the log in *error.
  int (*open)(Backend* be, std::string* error) = nullptr;
};

// Makes the type known to backend_new; a type of the same name is replaced. Types are
// registered at start-up, before the configuration is read.
void backend_register_type(BackendType type);

// True when a type of this name (ignoring case) is registered.
bool backend_type_known(const std::string& type);
// Makes a new definition of the given type, with the global limits, and runs the
// type's init operation. An unknown type ends the process with status 1.
Backend* backend_new(const std::string& type);
// The definition serving the (normalised) DN, or null.
Backend* backend_select(const std::string& dn);
// 1 when the DN equals one of the backend's suffixes (ignoring case), else 0.
int backend_has_suffix(const Backend* be, const std::string& dn);
// 1 when a DN is given, the backend has a root DN and they are equal ignoring case.
int backend_is_root_dn(const Backend* be, const std::string* dn);
int backend_is_root_dn(const Backend* be, std::string_view dn);
// 1 when backend_is_root_dn holds, a root password is set and the credentials verify
// against it (password_verify: a hashed form by its scheme, clear text exactly).
int backend_check_root_password(const Backend* be, const std::string* dn,
                                const OctetString& credentials);
// Runs every definition's open operation, in table order, up to the first that fails:
// 0, or nonzero with that one's message in *error.
int backend_open_all(std::string* error);
// Runs every definition's close operation, in table order.
void backend_close_all();
// Runs every definition's unbind operation, in table order.
void backend_unbind_all(const Requester& who);
// Removes every definition, freeing their private data through their types. Running
// servers do this once, after every request thread has ended and backend_close_all ran.
void backend_table_clear();

}  // namespace quarvel
