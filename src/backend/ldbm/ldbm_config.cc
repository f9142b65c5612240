// The "ldbm" database type's init and config operations, its index definitions, and
// its two trivial operations (abandon and unbind).
#include "backend/ldbm/ldbm_config.h"

#include <strings.h>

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

int index_spec_compare(const void* key, const void* data) {
  return ascii_casecmp(static_cast<const IndexSpec*>(key)->attr,
                       static_cast<const IndexSpec*>(data)->attr);
}

// avl_insert's answer when the name is already defined.
constexpr int MERGED_INTO_BUILTIN = 1;
constexpr int DUPLICATE_DEFINITION = 2;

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
  std::string a = attr;
  std::string k = kinds;
  char* words[] = {a.data(), k.data(), nullptr};
  index_config_line(li, fname, 0, 2, words, 1);
}

// The directives ldbm_config takes, for the reader's "did you mean" suggestions.
constexpr const char* kLdbmDirectives[] = {"directory",   "mode",        "index", "cachesize",
                                           "dbcachesize", "diskreserve", nullptr};

[[noreturn]] void missing(const char* format, const char* fname, int lineno) {
  fprintf(stderr, format, fname, lineno);
  fatal_exit(1);
}

}  // namespace

void index_config_line(LdbmPrivate* li, const char* fname, int lineno, int argc, char** argv,
                       int builtin) {
  if (argc < 1) return;
  StringArray attrs = strarray_split(argv[0], ",");
  StringArray kinds;
  if (argc >= 2) kinds = strarray_split(argv[1], ",");
  for (const std::string& name : attrs) {
    auto def = std::make_unique<IndexSpec>();
    def->attr = name;
    def->syntax = attr_type_syntax(name);
    def->mask = argc == 1 ? (INDEX_PRESENCE | INDEX_EQUALITY | INDEX_APPROX | INDEX_SUBSTRING)
                          : index_kinds_mask(fname, lineno, kinds);
    if (builtin) def->mask |= INDEX_BUILTIN;
    int rc = avl_insert(&li->index_specs, def.get(), index_spec_compare, index_spec_duplicate);
    if (rc == DUPLICATE_DEFINITION) {
      fprintf(stderr, "%s: line %d: duplicate index definition for attr \"%s\" (ignored)\n", fname,
              lineno, name.c_str());
    }
    if (rc == 0) def.release();  // the tree holds it until ldbm_private_free
  }
}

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
    if (slot.db != nullptr) dbfile_close(slot.db);
    slot.db = nullptr;
    slot.path.clear();
  }
  entry_cache_clear(&li->entry_cache);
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
  const char* directive = argv[0];
  if (strcasecmp(directive, "directory") == 0) {
    if (argc < 2) missing("%s: line %d: missing dir in \"directory <dir>\" line\n", fname, lineno);
    li->directory = argv[1];
  } else if (strcasecmp(directive, "mode") == 0) {
    if (argc < 2) missing("%s: line %d: missing mode in \"mode <mode>\" line\n", fname, lineno);
    li->file_mode = config_number_arg(fname, lineno, "mode <mode>", argv[1], 0, 0777, 0);
  } else if (strcasecmp(directive, "index") == 0) {
    if (argc < 2) {
      missing("%s: line %d: missing attr in \"index <attr> [pres,eq,approx,sub]\" line\n", fname,
              lineno);
    }
    if (argc > 3) {
      // "index cn, sn eq" would index sn for nothing but presence and drop "eq".
      fprintf(stderr,
              "%s: line %d: extra junk after \"index <attr> [pres,eq,approx,sub]\" line "
              "(a list has no spaces: \"cn,sn eq,sub\")\n",
              fname, lineno);
      fatal_exit(1);
    }
    index_config_line(li, fname, lineno, argc - 1, argv + 1, 0);
  } else if (strcasecmp(directive, "cachesize") == 0) {
    if (argc < 2) {
      missing("%s: line %d: missing size in \"cachesize <size>\" line\n", fname, lineno);
    }
    li->entry_cache.max_entries =
        config_number_arg(fname, lineno, "cachesize <size>", argv[1], 1, INT_MAX);
  } else if (strcasecmp(directive, "dbcachesize") == 0) {
    if (argc < 2) {
      missing("%s: line %d: missing size in \"dbcachesize <size>\" line\n", fname, lineno);
    }
    li->db_cache_bytes =
        config_number_arg(fname, lineno, "dbcachesize <size>", argv[1], 0, INT_MAX);
  } else if (strcasecmp(directive, "diskreserve") == 0) {
    if (argc < 2) {
      missing("%s: line %d: missing size in \"diskreserve <bytes>\" line\n", fname, lineno);
    }
    long bytes = 0;
    if (!config_number(argv[1], 0, LONG_MAX, 10, &bytes)) {
      debug_log(LOG_ANY,
                "%s: line %d: expecting a number in \"diskreserve <bytes>\" line, got \"%s\" "
                "(from 0 to %ld)\n",
                fname, lineno, argv[1], LONG_MAX);
      fatal_exit(1);
    }
    li->disk_reserve_bytes = bytes;
  } else {
    return 1;  // not a directive of this type: the reader reports it
  }
  return 0;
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
    be->config_words = kLdbmDirectives;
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
