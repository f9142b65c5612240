// The object-class schema: "objectclass" lines and the check of an entry against them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quarvel {

struct Entry;

struct ObjectClassDef {
  std::string name;
  std::optional<std::vector<std::string>> required;  // none without "requires"
  std::optional<std::vector<std::string>> allowed;   // none without "allows"; "*" allows all
};

// Parses one "objectclass" line (word 0 is "objectclass") and appends the definition
// to the process-wide list, whether or not the line stands in a database definition. A malformed
// line (also one without a class name) prints its message and the usage text and ends the process
// with status 1.
void parse_objectclass_line(const char* fname, int lineno, int argc, char** argv);

// The first definition named name (ignoring case), or null.
const ObjectClassDef* objectclass_lookup(const std::string& name);

// Calls visit with every definition, in the order of the configuration. REQUIRES:
// the configuration has been read (the list no longer changes).
void objectclass_for_each(const std::function<void(const ObjectClassDef&)>& visit);

// Prints the grammar of an "objectclass" line to standard error and ends the process
// with status 1.
[[noreturn]] void objectclass_usage();

// Forgets every definition. For tests.
void objectclass_list_clear();

// 0 when the entry conforms to the schema, 1 when it violates it (each violation is
// logged; the first one's text goes to *reason when given). An entry without an
// objectclass attribute violates it.
int schema_check_entry(const Entry* e, std::string* reason = nullptr);

}  // namespace quarvel
