// The attribute syntax table and the "attribute" configuration line.
#include "model/syntax.h"

#include <functional>
#include <map>
#include <memory>

#include "model/text_case.h"
#include "model/value.h"
#include "platform/debug_log.h"
#include "platform/fatal_exit.h"

namespace quarvel {

namespace {

// One "attribute" line: its type names in line order (at least one) and syntax.
struct AttributeSyntaxDef {
  // The syntax word that ends the line is not kept here, so a lookup of "tel" or "cis" as a type
  // name does not match it.
  std::vector<std::string> names;
  int syntax;
};

// Definitions in the order they were added, and an index by first name.
struct SyntaxTable {
  // Owns the definitions. Each sits behind its own pointer, so its address stays the same when the
  // vector grows and the index can point at it.
  std::vector<std::unique_ptr<AttributeSyntaxDef>> defs;
  // Points into defs, so an entry must not outlive its definition. The comparison accepts string
  // views, which lets lookups run without building a std::string.
  std::map<std::string, const AttributeSyntaxDef*, AsciiCaseLess> by_first_name;
};

// The table is created on the first call, so it is ready however early in start-up a registration
// comes.
SyntaxTable& table() {
  static SyntaxTable* t = new SyntaxTable;  // lives until the process ends
  return *t;
}

struct SyntaxKeyword {
  const char* word;
  int syntax;
};

// Each syntax is a set of bits: "tel" is CaseIgnore (1) plus Telephone (8), giving 9. No row has
// the value 0, which lets the parser use 0 for "not found".
constexpr SyntaxKeyword kSyntaxKeywords[] = {
    {"caseignorestring", ValueSyntax::CaseIgnore},
    {"cis", ValueSyntax::CaseIgnore},
    {"telephone", ValueSyntax::CaseIgnore | ValueSyntax::Telephone},
    {"tel", ValueSyntax::CaseIgnore | ValueSyntax::Telephone},
    {"dn", ValueSyntax::CaseIgnore | ValueSyntax::DnSyntax},
    {"caseexactstring", ValueSyntax::CaseExact},
    {"ces", ValueSyntax::CaseExact},
    {"binary", ValueSyntax::Binary},
    {"bin", ValueSyntax::Binary},
};

}  // namespace

// Both checks come before the table is touched, so a bad line adds nothing even when a fatal_exit
// hook leaves by throwing.
void parse_attribute_line(const char* fname, int lineno, const std::vector<std::string>& words) {
  if (words.size() < 2) {
    debug_log(LOG_ANY, "%s: line %d: missing name in \"attribute <name>+ <syntax>\"\n", fname,
              lineno);
    fatal_exit(1);
  }
  const std::string& word = words.back();
  int syntax = 0;
  for (const SyntaxKeyword& k : kSyntaxKeywords) {
    if (ascii_caseeq(word, k.word)) {
      syntax = k.syntax;
      break;
    }
  }
  if (syntax == 0) {
    debug_log(LOG_ANY, "%s: line %d: unknown syntax \"%s\" in attribute line\n", fname, lineno,
              word.c_str());
    debug_log(LOG_ANY, "possible syntaxes are \"cis\", \"ces\", \"tel\", \"dn\", or \"bin\"\n");
    fatal_exit(1);
  }

  SyntaxTable& t = table();
  // Only first names are compared. After "jpegphoto photo bin", the line "other photo ces" is
  // still added, though photo keeps the earlier syntax in lookups.
  auto found = t.by_first_name.find(words.front());
  if (found != t.by_first_name.end()) {
    if (found->second->syntax != syntax) {
      debug_log(LOG_ARGS, "%s: line %d: duplicate attribute\n", fname, lineno);
    }
    return;
  }
  auto def = std::make_unique<AttributeSyntaxDef>();
  def->names.assign(words.begin(), words.end() - 1);
  def->syntax = syntax;
  // The index entry has to be made before the move below, which leaves def null.
  t.by_first_name.emplace(def->names.front(), def.get());
  t.defs.push_back(std::move(def));
}

void parse_attribute_line(const char* fname, int lineno, int argc, char** argv) {
  std::vector<std::string> words;
  for (int i = 0; i < argc; ++i) words.emplace_back(argv[i]);
  parse_attribute_line(fname, lineno, words);
}

// The index is tried first, so a first name beats an earlier line that has it as a further name:
// after "a b cis" and "b ces", b is CaseExact. The scan then runs in definition order, which makes
// the earliest line win.
int attr_type_syntax(std::string_view type) {
  const SyntaxTable& t = table();
  auto found = t.by_first_name.find(type);
  if (found != t.by_first_name.end()) return found->second->syntax;
  for (const auto& def : t.defs) {
    for (const std::string& name : def->names) {
      if (ascii_caseeq(name, type)) return def->syntax;
    }
  }
  return ValueSyntax::CaseIgnore;
}

void attr_syntax_for_each(
    const std::function<void(const std::vector<std::string>& names, int syntax)>& visit) {
  for (const auto& def : table().defs) visit(def->names, def->syntax);
}

void attr_syntax_table_clear() {
  SyntaxTable& t = table();
  // The index goes first, so it never points at definitions that are already freed.
  t.by_first_name.clear();
  t.defs.clear();
}

}  // namespace quarvel
