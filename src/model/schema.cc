// The object-class schema: the definitions of the configuration's "objectclass" lines
// and the check of an entry against them.
//
// The list is built while the configuration is read, in line order, and only read
// afterwards (by operation threads, without a lock).
#include "model/schema.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>

#include "model/attr.h"
#include "model/entry.h"
#include "model/strarray.h"
#include "model/text_case.h"
#include "platform/debug_log.h"
#include "platform/fatal_exit.h"
#include "platform/log_escape.h"

namespace quarvel {

namespace {

// A deque, so that a definition handed out by objectclass_lookup never moves.
std::deque<ObjectClassDef> objectclass_list;

bool has_attr(const Entry* e, const std::string& type) {
  return entry_find_attr(*e, type).has_value();
}

bool names_contain(const std::optional<std::vector<std::string>>& names, std::string_view type) {
  return names.has_value() && strarray_contains(*names, type);
}

}  // namespace

void objectclass_usage() {
  fprintf(stderr, "<oc clause> ::= objectclass <ocname>\n");
  fprintf(stderr, "                [ requires <attrlist> ]\n");
  fprintf(stderr, "                [ allows <attrlist> ]\n");
  fatal_exit(1);
}

void parse_objectclass_line(const char* fname, int lineno, int argc, char** argv) {
  if (argc < 2 || argv[1][0] == '\0') {
    fprintf(stderr, "%s: line %d: missing name in \"objectclass <ocname>\" line\n", fname, lineno);
    objectclass_usage();
  }
  ObjectClassDef def;
  def.name = argv[1];
  // The list that the following words go to, or null where "requires" or "allows" is
  // expected.
  std::vector<std::string>* list = nullptr;
  for (int i = 2; i < argc; ++i) {
    const char* word = argv[i];
    if (list == nullptr) {
      std::optional<std::vector<std::string>>* target;
      if (strcasecmp(word, "requires") == 0) {
        target = &def.required;
      } else if (strcasecmp(word, "allows") == 0) {
        target = &def.allowed;
      } else {
        fprintf(stderr, "%s: line %d: expecting \"requires\" or \"allows\" got \"%s\"\n", fname,
                lineno, word);
        objectclass_usage();
      }
      if (!target->has_value()) target->emplace();
      list = &**target;
      continue;
    }
    strarray_merge(list, strarray_split(word, ","));
    const size_t len = strlen(word);
    if (len == 0 || word[len - 1] != ',') list = nullptr;
  }
  objectclass_list.push_back(std::move(def));
}

void objectclass_for_each(const std::function<void(const ObjectClassDef&)>& visit) {
  for (const ObjectClassDef& def : objectclass_list) visit(def);
}

const ObjectClassDef* objectclass_lookup(const std::string& name) {
  for (const ObjectClassDef& def : objectclass_list) {
    if (ascii_caseeq(def.name, name)) return &def;
  }
  return nullptr;
}

void objectclass_list_clear() { objectclass_list.clear(); }

int schema_check_entry(const Entry* e, std::string* reason) {
  // The first violation's text, for a caller that reports it.
  auto note = [&](std::string text) {
    if (reason != nullptr && reason->empty()) *reason = std::move(text);
  };
  if (reason != nullptr) reason->clear();
  const std::optional<AttrRef> classes = entry_find_attr(*e, "objectclass");
  if (!classes) {
    // Without a class nothing would be required or refused: the check would be void.
    debug_log(LOG_ANY, "No object class for entry (%s)\n", log_escape(e->dn).c_str());
    note("no object class");
    return 1;
  }

  // Every class names at most one missing required attribute: its first.
  bool violation = false;
  for (std::string_view oc : classes->values) {
    const ObjectClassDef* def = objectclass_lookup(std::string(oc));
    if (def == nullptr || !def->required.has_value()) continue;
    for (const std::string& type : *def->required) {
      if (!has_attr(e, type)) {
        debug_log(LOG_ANY, "Entry (%s), required attr (%s) missing\n", log_escape(e->dn).c_str(),
                  log_escape(type).c_str());
        note("required attr (" + type + ") of object class " + def->name + " missing");
        violation = true;
        break;
      }
    }
  }
  if (violation) return 1;

  // An attribute is allowed at the first class that is undefined, requires it or
  // allows it (or allows "*").
  for (AttrRef a : entry_attrs(*e)) {
    if (ascii_caseeq(a.type, "objectclass")) continue;
    bool allowed = false;
    for (std::string_view oc : classes->values) {
      const ObjectClassDef* def = objectclass_lookup(std::string(oc));
      if (def == nullptr || names_contain(def->required, a.type) ||
          names_contain(def->allowed, a.type) ||
          (def->allowed.has_value() &&
           std::find(def->allowed->begin(), def->allowed->end(), "*") != def->allowed->end())) {
        allowed = true;
        break;
      }
    }
    if (!allowed) {
      debug_log(LOG_ANY, "Entry (%s), attr (%s) not allowed\n", log_escape(e->dn).c_str(),
                log_escape(a.type).c_str());
      note("attr (" + std::string(a.type) + ") not allowed by its object classes");
      violation = true;
    }
  }
  return violation ? 1 : 0;
}

}  // namespace quarvel
