// The "ldbm" database type's init and config operations, its index definitions, and
// its two trivial operations (abandon and unbind).
#include "backend/ldbm/ldbm_config.h"

#include <strings.h>

#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "backend/backend.h"
#include "backend/ldbm/dbenv.h"
#include "backend/ldbm/dbfile.h"
#include "backend/ldbm/entry_cache.h"
#include "backend/ldbm/index_spec.h"
#include "backend/ldbm/ldbm.h"
#include "backend/ldbm/ldbm_private.h"
#include "model/config_value.h"
#include "model/strarray.h"
#include "model/syntax.h"
#include "model/text_case.h"
#include "platform/debug_log.h"
#include "platform/fatal_exit.h"

namespace quarvel {

namespace {

// Creates, configures and frees the private record of an ldbm database, and registers the type's
// operations. ldbm_init makes the record and its built-in index definitions, and ldbm_config then
// changes it one configuration line at a time. Both built-in and configured indexes go through
// index_config_line into one AVL tree, ordered by attribute name without regard to case. The tree
// owns its definitions until ldbm_private_free, which also closes the open files and empties the
// entry cache.
int index_spec_compare(const void* key, const void* data) {
  return ascii_casecmp(static_cast<const IndexSpec*>(key)->attr,
                       static_cast<const IndexSpec*>(data)->attr);
}

// avl_insert's answer when the name is already defined.
constexpr int MERGED_INTO_BUILTIN = 1;
// Kept apart from 1 so that index_config_line complains about a repeated line but stays silent
// when a line extends a built-in definition. 0 is left for a plain insert.
constexpr int DUPLICATE_DEFINITION = 2;

// Called by avl_insert when the name is already in the tree. A built-in definition takes over the
// new kinds and stays built-in, so "index dn eq" adds equality to the substring index of dn. Any
// other definition is left as it was.
int index_spec_duplicate(void* existing, void* new_data) {
  IndexSpec* old_spec = static_cast<IndexSpec*>(existing);
  if ((old_spec->mask & INDEX_BUILTIN) == 0) return DUPLICATE_DEFINITION;
  old_spec->mask |= static_cast<IndexSpec*>(new_data)->mask;
  return MERGED_INTO_BUILTIN;
}

// The mask named by the kind words of an index line.
int index_kinds_mask(const char* fname, int lineno, const StringArray& kinds) {
  int mask = 0;
  for (const std::string& kind : kinds) {
    const char* k = kind.c_str();
    if (strncasecmp(k, "pres", 4) == 0) {
      mask |= INDEX_PRESENCE;
    } else if (strncasecmp(k, "eq", 2) == 0) {
      mask |= INDEX_EQUALITY;
    } else if (strncasecmp(k, "approx", 6) == 0) {
      mask |= INDEX_APPROX;
    } else if (strncasecmp(k, "sub", 3) == 0) {
      mask |= INDEX_SUBSTRING;
    } else if (strncasecmp(k, "none", 4) == 0) {
      if (mask != 0) {
        fprintf(stderr, "%s: line %d: index type \"none\" cannot be combined with other types\n",
                fname, lineno);
      }
      mask = 0;
    } else {
      fprintf(stderr, "%s: line %d: unknown index type \"%s\"\n", fname, lineno, k);
      fprintf(stderr, "valid index types are \"pres\", \"eq\", \"approx\", or \"sub\"\n");
      fatal_exit(1);
    }
  }
  return mask;
}

// Makes one built-in definition, as if from the line "index <attr> <kind>".
void builtin_index(LdbmPrivate* li, const char* fname, const char* attr, const char* kinds) {
  // index_config_line takes writable char* words, as from a parsed line, so the constants are
  // copied into strings that outlive the call.
  std::string a = attr;
  std::string k = kinds;
  char* words[] = {a.data(), k.data(), nullptr};
  index_config_line(li, fname, 0, 2, words, 1);
}

struct LdbmDirective;

// One directive line of an ldbm definition: argv[0] is the keyword, argv[1] its
// argument (there is one).
struct LdbmLine {
  LdbmPrivate* li;
  const char* fname;
  int lineno;
  int argc;
  char** argv;
  const LdbmDirective& directive;
};

// One directive of the type: its name (any case), the missing argument's name and
// the directive's form in the messages, and what it sets.
struct LdbmDirective {
  const char* name;
  const char* what;
  const char* usage;
  void (*set)(const LdbmLine& line);
};

void set_directory(const LdbmLine& l) { l.li->directory = l.argv[1]; }

void set_mode(const LdbmLine& l) {
  l.li->file_mode = config_number_arg(l.fname, l.lineno, l.directive.usage, l.argv[1], 0, 0777, 0);
}

void set_index(const LdbmLine& l) {
  if (l.argc > 3) {
    // "index cn, sn eq" would index sn for nothing but presence and drop "eq".
    fprintf(stderr,
            "%s: line %d: extra junk after \"%s\" line (a list has no spaces: \"cn,sn eq,sub\")\n",
            l.fname, l.lineno, l.directive.usage);
    fatal_exit(1);
  }
  index_config_line(l.li, l.fname, l.lineno, l.argc - 1, l.argv + 1, 0);
}

void set_cachesize(const LdbmLine& l) {
  l.li->entry_cache.max_entries =
      config_number_arg(l.fname, l.lineno, l.directive.usage, l.argv[1], 1, INT_MAX);
}

void set_dbcachesize(const LdbmLine& l) {
  l.li->db_cache_bytes =
      config_number_arg(l.fname, l.lineno, l.directive.usage, l.argv[1], 0, INT_MAX);
}

void set_diskreserve(const LdbmLine& l) {
  long bytes = 0;
  if (!config_number(l.argv[1], 0, LONG_MAX, 10, &bytes)) {
    debug_log(LOG_ANY,
              "%s: line %d: expecting a number in \"%s\" line, got \"%s\" (from 0 to %ld)\n",
              l.fname, l.lineno, l.directive.usage, l.argv[1], LONG_MAX);
    fatal_exit(1);
  }
  l.li->disk_reserve_bytes = bytes;
}

constexpr LdbmDirective kLdbmDirectives[] = {
    {"directory", "dir", "directory <dir>", set_directory},
    {"mode", "mode", "mode <mode>", set_mode},
    {"index", "attr", "index <attr> [pres,eq,approx,sub]", set_index},
    {"cachesize", "size", "cachesize <size>", set_cachesize},
    {"dbcachesize", "size", "dbcachesize <size>", set_dbcachesize},
    {"diskreserve", "size", "diskreserve <bytes>", set_diskreserve},
};

// Their names, for the reader's "did you mean" suggestions (null-terminated).
constexpr auto kLdbmDirectiveNames = [] {
  std::array<const char*, std::size(kLdbmDirectives) + 1> names{};
  for (std::size_t i = 0; i < std::size(kLdbmDirectives); ++i) names[i] = kLdbmDirectives[i].name;
  return names;
}();

}  // namespace

// Takes the words after "index": argv[0] names the attributes, argv[1] the kinds. "cn,sn eq,sub"
// makes two definitions, each with equality and substring.
void index_config_line(LdbmPrivate* li, const char* fname, int lineno, int argc, char** argv,
                       int builtin) {
  if (argc < 1) return;
  StringArray attrs = strarray_split(argv[0], ",");
  StringArray kinds;
  if (argc >= 2) kinds = strarray_split(argv[1], ",");
  for (const std::string& name : attrs) {
    auto def = std::make_unique<IndexSpec>();
    def->attr = name;
    // The syntax is copied now, so an "attribute" line must come before the index line that
    // depends on it. ldbm_init keeps to this order for dn.
    def->syntax = attr_type_syntax(name);
    // A line without kinds asks for all four.
    def->mask = argc == 1 ? (INDEX_PRESENCE | INDEX_EQUALITY | INDEX_APPROX | INDEX_SUBSTRING)
                          : index_kinds_mask(fname, lineno, kinds);
    if (builtin) def->mask |= INDEX_BUILTIN;
    // Returns 0 when the definition went in, otherwise the answer of index_spec_duplicate. Only on
    // 0 does the tree take the pointer; in the other cases def still owns the definition and frees
    // it at the end of the round.
    int rc = avl_insert(&li->index_specs, def.get(), index_spec_compare, index_spec_duplicate);
    if (rc == DUPLICATE_DEFINITION) {
      fprintf(stderr, "%s: line %d: duplicate index definition for attr \"%s\" (ignored)\n", fname,
              lineno, name.c_str());
    }
    if (rc == 0) def.release();  // the tree holds it until ldbm_private_free
  }
}

// Finds the definition of exactly this name, ignoring case; it does not fall back to "default"
// itself. The comparison reads only attr, so the rest of the probe can stay unset. The result
// belongs to the tree and must not be freed.
const IndexSpec* index_spec_find(LdbmPrivate* li, const std::string& attr) {
  IndexSpec key;
  key.attr = attr;
  return static_cast<const IndexSpec*>(avl_find(li->index_specs, &key, index_spec_compare));
}

LdbmPrivate* ldbm_private(Backend* be) { return static_cast<LdbmPrivate*>(be->private_data); }

void ldbm_private_free(LdbmPrivate* li) {
  std::unique_ptr<LdbmPrivate> owned(li);  // the record ldbm_init made, freed on return
  // Nothing else runs on this database any more: close its files and drop its cache.
  for (DbCacheSlot& slot : li->db_slots) {
    // A slot without an open file has a null db.
    if (slot.db != nullptr) dbfile_close(slot.db);
    slot.db = nullptr;
    slot.path.clear();
  }
  entry_cache_clear(&li->entry_cache);
  // The tree holds plain void pointers, so each definition is deleted through its real type, by
  // the unique_ptr going out of scope.
  avl_free(&li->index_specs,
           [](void* def) { std::unique_ptr<IndexSpec> owned(static_cast<IndexSpec*>(def)); });
}

int ldbm_init(Backend* be) {
  // Lives until the database table is cleared. Its members start at the defaults of
  // the type's directives (ldbm_private.h, entry_cache_record.h), every lock made.
  auto owned = std::make_unique<LdbmPrivate>();
  LdbmPrivate* li = owned.get();

  // The dn pseudo-attribute has the DN syntax, as if from "attribute dn dn".
  parse_attribute_line("ldbm dn initialization", 0, std::vector<std::string>{"dn", "dn"});

  // Defined before any configuration line of this database is handled, so that a later line for
  // the same attribute merges with these.
  builtin_index(li, "ldbm dn initialization", "dn", "sub");
  builtin_index(li, "ldbm id2children initialization", "id2children", "eq");
  builtin_index(li, "ldbm objectclass initialization", "objectclass", "pres,eq");

  be->private_data = owned.release();  // ldbm_private_free takes it back
  return 0;
}

int ldbm_config(Backend* be, const char* fname, int lineno, int argc, char** argv) {
  LdbmPrivate* li = ldbm_private(be);
  if (li == nullptr) {
    fprintf(stderr, "%s: line %d: ldbm backend info is null!\n", fname, lineno);
    exit(1);
  }
  for (const LdbmDirective& d : kLdbmDirectives) {
    if (strcasecmp(argv[0], d.name) != 0) continue;
    if (argc < 2) {
      fprintf(stderr, "%s: line %d: missing %s in \"%s\" line\n", fname, lineno, d.what, d.usage);
      fatal_exit(1);
    }
    d.set(LdbmLine{li, fname, lineno, argc, argv, d});
    return 0;
  }
  return 1;  // not a directive of this type: the reader reports it
}

int ldbm_abandon(Backend*, const Requester&, int) { return 0; }

int ldbm_unbind(Backend*, const Requester&) { return 0; }

void ldbm_register_type() {
  BackendType type;
  type.name = "ldbm";
  type.fill = [](Backend* be) {
    be->bind = ldbm_bind;
    be->unbind = ldbm_unbind;
    be->search = ldbm_search;
    be->compare = ldbm_compare;
    be->modify = ldbm_modify;
    be->modrdn = ldbm_modrdn;
    be->add = ldbm_add;
    be->del = ldbm_delete;
    be->abandon = ldbm_abandon;
    be->config = ldbm_config;
    be->config_words = kLdbmDirectiveNames.data();
    be->init = ldbm_init;
    be->close = ldbm_close;
  };
  type.free_private = [](Backend* be) { ldbm_private_free(ldbm_private(be)); };
  type.open = [](Backend* be, std::string* error) {
    if (be->private_data == nullptr) return 0;
    if (ldbm_env_open(be, error) != 0) {
      *error = "ldbm: " + *error;
      return -1;
    }
    return 0;
  };
  backend_register_type(std::move(type));
}

}  // namespace quarvel
