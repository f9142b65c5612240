// The published schema entry (see subschema.h).
#include "model/subschema.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>

#include "model/attr.h"
#include "model/entry.h"
#include "model/operational.h"
#include "model/schema.h"
#include "model/syntax.h"
#include "model/text_case.h"
#include "model/value.h"

namespace quarvel {

namespace {

// Describes the server's schema as text values and gathers them in one directory entry. Attribute
// types come from the configured syntaxes, the names used by object classes and a fixed table of
// well-known types, merged by collect_types. Types and classes are both described from such a
// merged set, so a class refers only to types that the type list also publishes. Matching rules
// and syntaxes come straight from fixed tables. Nothing is cached: each call reads the configured
// lists again, so they must be complete and no longer change.
#define SYNTAX_OID(n) "1.3.6.1.4.1.1466.115.121.1." #n

// How a type is described beyond its name and identifier.
enum class TypeForm {
  kBySyntax,      // from its configured value syntax
  kObjectClass,   // objectClass: object identifiers
  kTime,          // createTimestamp, modifyTimestamp
  kModifierName,  // creatorsName, modifiersName
  kPointer,       // subschemaSubentry
  kDescription,   // the schema entry's own description attributes
};

// A type whose identifier is fixed by a table row instead of being derived from its name. Lookup
// ignores case and the row's spelling is the one published, so a configured "telephonenumber" is
// shown as "telephoneNumber". A kDescription row must give its syntax, because describe_type
// appends that pointer without a null test.
struct KnownType {
  const char* name;
  const char* oid;
  TypeForm form;
  const char* syntax = nullptr;  // kDescription only
};

constexpr KnownType kKnownTypes[] = {
    {"objectClass", "2.5.4.0", TypeForm::kObjectClass},
    {"aliasedObjectName", "2.5.4.1", TypeForm::kBySyntax},
    {"cn", "2.5.4.3", TypeForm::kBySyntax},
    {"sn", "2.5.4.4", TypeForm::kBySyntax},
    {"c", "2.5.4.6", TypeForm::kBySyntax},
    {"l", "2.5.4.7", TypeForm::kBySyntax},
    {"st", "2.5.4.8", TypeForm::kBySyntax},
    {"street", "2.5.4.9", TypeForm::kBySyntax},
    {"o", "2.5.4.10", TypeForm::kBySyntax},
    {"ou", "2.5.4.11", TypeForm::kBySyntax},
    {"title", "2.5.4.12", TypeForm::kBySyntax},
    {"description", "2.5.4.13", TypeForm::kBySyntax},
    {"telephoneNumber", "2.5.4.20", TypeForm::kBySyntax},
    {"member", "2.5.4.31", TypeForm::kBySyntax},
    {"owner", "2.5.4.32", TypeForm::kBySyntax},
    {"seeAlso", "2.5.4.34", TypeForm::kBySyntax},
    {"userPassword", "2.5.4.35", TypeForm::kBySyntax},
    {"givenName", "2.5.4.42", TypeForm::kBySyntax},
    {"uid", "0.9.2342.19200300.100.1.1", TypeForm::kBySyntax},
    {"mail", "0.9.2342.19200300.100.1.3", TypeForm::kBySyntax},
    {"ref", "2.16.840.1.113730.3.1.34", TypeForm::kBySyntax},
    {"createTimestamp", "2.5.18.1", TypeForm::kTime},
    {"modifyTimestamp", "2.5.18.2", TypeForm::kTime},
    {"creatorsName", "2.5.18.3", TypeForm::kModifierName},
    {"modifiersName", "2.5.18.4", TypeForm::kModifierName},
    {"subschemaSubentry", "2.5.18.10", TypeForm::kPointer},
    {"matchingRules", "2.5.21.4", TypeForm::kDescription, SYNTAX_OID(30)},
    {"attributeTypes", "2.5.21.5", TypeForm::kDescription, SYNTAX_OID(3)},
    {"objectClasses", "2.5.21.6", TypeForm::kDescription, SYNTAX_OID(37)},
    {"ldapSyntaxes", "1.3.6.1.4.1.1466.101.120.16", TypeForm::kDescription, SYNTAX_OID(54)},
};

// The configuration has no word for a class's kind, so it comes from the table below; a class
// without a row is published as structural.
enum class ClassKind { kAbstract, kStructural, kAuxiliary };

struct KnownClass {
  const char* name;
  const char* oid;
  ClassKind kind;
};

constexpr KnownClass kKnownClasses[] = {
    {"top", "2.5.6.0", ClassKind::kAbstract},
    {"alias", "2.5.6.1", ClassKind::kStructural},
    {"country", "2.5.6.2", ClassKind::kStructural},
    {"locality", "2.5.6.3", ClassKind::kStructural},
    {"organization", "2.5.6.4", ClassKind::kStructural},
    {"organizationalUnit", "2.5.6.5", ClassKind::kStructural},
    {"person", "2.5.6.6", ClassKind::kStructural},
    {"organizationalPerson", "2.5.6.7", ClassKind::kStructural},
    {"groupOfNames", "2.5.6.9", ClassKind::kStructural},
    {"inetOrgPerson", "2.16.840.1.113730.3.2.2", ClassKind::kStructural},
    {"referral", "2.16.840.1.113730.3.2.6", ClassKind::kStructural},
    {"extensibleObject", "1.3.6.1.4.1.1466.101.120.111", ClassKind::kAuxiliary},
    {"subschema", "2.5.20.1", ClassKind::kAuxiliary},
};

struct Rule {
  const char* name;
  const char* oid;
  const char* syntax;
};

// Has a row for every rule that rules_for and describe_type name. A rule added there needs a row
// here too, or clients would read a type that refers to a rule the entry doesn't describe.
constexpr Rule kRules[] = {
    {"objectIdentifierMatch", "2.5.13.0", SYNTAX_OID(38)},
    {"distinguishedNameMatch", "2.5.13.1", SYNTAX_OID(12)},
    {"caseIgnoreMatch", "2.5.13.2", SYNTAX_OID(15)},
    {"caseIgnoreOrderingMatch", "2.5.13.3", SYNTAX_OID(15)},
    {"caseIgnoreSubstringsMatch", "2.5.13.4", SYNTAX_OID(58)},
    {"caseExactMatch", "2.5.13.5", SYNTAX_OID(15)},
    {"caseExactOrderingMatch", "2.5.13.6", SYNTAX_OID(15)},
    {"caseExactSubstringsMatch", "2.5.13.7", SYNTAX_OID(58)},
    {"octetStringMatch", "2.5.13.17", SYNTAX_OID(40)},
    {"telephoneNumberMatch", "2.5.13.20", SYNTAX_OID(50)},
    {"telephoneNumberSubstringsMatch", "2.5.13.21", SYNTAX_OID(58)},
    {"generalizedTimeMatch", "2.5.13.27", SYNTAX_OID(24)},
    {"generalizedTimeOrderingMatch", "2.5.13.28", SYNTAX_OID(24)},
    {"objectIdentifierFirstComponentMatch", "2.5.13.30", SYNTAX_OID(38)},
};

// One published syntax. The identifiers are made by SYNTAX_OID, which turns its argument into text
// at compile time, so the argument must be the digits themselves, not a constant that holds them.
// Every syntax used by the types and rules above needs its row in the table below.
struct Syntax {
  const char* oid;
  const char* desc;
};

constexpr Syntax kSyntaxes[] = {
    {SYNTAX_OID(3), "Attribute Type Description"},
    {SYNTAX_OID(12), "DN"},
    {SYNTAX_OID(15), "Directory String"},
    {SYNTAX_OID(24), "Generalized Time"},
    {SYNTAX_OID(30), "Matching Rule Description"},
    {SYNTAX_OID(37), "Object Class Description"},
    {SYNTAX_OID(38), "OID"},
    {SYNTAX_OID(40), "Octet String"},
    {SYNTAX_OID(50), "Telephone Number"},
    {SYNTAX_OID(54), "LDAP Syntax Description"},
    {SYNTAX_OID(58), "Substring Assertion"},
};

// The matching rules and syntax of a configured value syntax.
struct SyntaxRules {
  const char* equality;
  const char* ordering;  // null: none
  const char* substr;    // null: none
  const char* syntax;
};

// Chooses by the configured syntax value. The DN and telephone tests look at single bits, so they
// hold whatever other bits are set, and DN wins if both are. The exact-case and binary tests
// compare the whole value. Whatever is left gets the case-ignoring rules.
SyntaxRules rules_for(int syntax) {
  if ((syntax & ValueSyntax::DnSyntax) != 0) {
    return {"distinguishedNameMatch", nullptr, nullptr, SYNTAX_OID(12)};
  }
  if ((syntax & ValueSyntax::Telephone) != 0) {
    return {"telephoneNumberMatch", nullptr, "telephoneNumberSubstringsMatch", SYNTAX_OID(50)};
  }
  if (syntax == ValueSyntax::CaseExact) {
    return {"caseExactMatch", "caseExactOrderingMatch", "caseExactSubstringsMatch", SYNTAX_OID(15)};
  }
  if (syntax == ValueSyntax::Binary) return {"octetStringMatch", nullptr, nullptr, SYNTAX_OID(40)};
  return {"caseIgnoreMatch", "caseIgnoreOrderingMatch", "caseIgnoreSubstringsMatch",
          SYNTAX_OID(15)};
}

// Compares with fixed ASCII ranges, so the answer doesn't depend on the locale and bytes above 127
// are never letters.
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A descriptor: a letter, then letters, digits and hyphens.
bool is_descriptor(std::string_view name) {
  if (name.empty() || !is_letter(name.front())) return false;
  for (char c : name) {
    if (!is_letter(c) && !ascii_isdigit(c) && c != '-') return false;
  }
  return true;
}

// Derives an identifier from the name alone, so it stays the same across restarts and changes of
// the configuration's order. Each byte becomes one number: branch 1 and "Abc" give the private arc
// followed by ".1.97.98.99". Folding case first gives "abc" the same identifier, and the branch (1
// for types, 2 for classes) keeps a type and a class of one name apart.
std::string private_oid(int branch, std::string_view name) {
  std::string oid = std::string(SUBSCHEMA_PRIVATE_ARC) + "." + std::to_string(branch);
  for (char c : name) {
    oid += '.';
    // Without the cast a byte above 127 would give a negative number where char is signed.
    oid += std::to_string(static_cast<unsigned char>(ascii_tolower(c)));
  }
  return oid;
}

// Null when the name has no row. The result points into a constant table, so it stays valid for
// the life of the program.
const KnownType* known_type(std::string_view name) {
  for (const KnownType& k : kKnownTypes) {
    if (ascii_caseeq(name, k.name)) return &k;
  }
  return nullptr;
}

const KnownClass* known_class(std::string_view name) {
  for (const KnownClass& k : kKnownClasses) {
    if (ascii_caseeq(name, k.name)) return &k;
  }
  return nullptr;
}

// One published attribute type: its names (the first is the one others refer to).
struct TypeEntry {
  // Never empty: both places that make an entry put in at least one name, and display and
  // describe_type take the first without a test.
  std::vector<std::string> names;
  int syntax = ValueSyntax::CaseIgnore;
};

// The attribute types to publish, in a stable order: the configuration's "attribute"
// lines, then the types the object classes name, then the well-known ones; and an index
// of every name (lower case) to its entry.
struct TypeSet {
  std::vector<TypeEntry> types;
  // Holds positions in types, not pointers, because the vector moves its entries when it grows.
  std::map<std::string, size_t, AsciiCaseLess> by_name;

  // The entry holding name, made (with the syntax table's syntax) when there is none.
  void add(const std::string& name) {
    // A name already indexed keeps its entry, so what was added earlier wins and adding twice does
    // no harm.
    if (!is_descriptor(name) || by_name.count(name) != 0) return;
    const KnownType* known = known_type(name);
    TypeEntry t;
    t.names.emplace_back(known != nullptr ? known->name : name);
    t.syntax = attr_type_syntax(name);
    // The size before the push is the position the new entry will have, so the index must be
    // filled first.
    by_name.emplace(name, types.size());
    types.push_back(std::move(t));
  }

  // The name others refer to the type by; empty when the type is not published.
  std::string display(const std::string& name) const {
    // Maps any name of a type to its first one: if "surname" and "sn" share an entry that starts
    // with "sn", both give "sn".
    auto found = by_name.find(name);
    return found == by_name.end() ? std::string() : types[found->second].names.front();
  }
};

// The order of the three passes decides who owns a name. A configured "attribute" line comes first
// and keeps its names together with its syntax; the later passes add only names that are still
// unknown.
TypeSet collect_types() {
  TypeSet set;
  attr_syntax_for_each([&](const std::vector<std::string>& names, int syntax) {
    std::vector<std::string> valid;
    for (const std::string& n : names) {
      // Keeps only names no earlier line has taken, so a name never points to two entries. A line
      // left with none publishes nothing.
      if (is_descriptor(n) && set.by_name.count(n) == 0) valid.push_back(n);
    }
    if (valid.empty()) return;
    // A well-known name among them is the one the type is known by.
    for (size_t i = 0; i < valid.size(); ++i) {
      if (const KnownType* k = known_type(valid[i])) {
        valid.erase(valid.begin() + static_cast<std::ptrdiff_t>(i));
        valid.insert(valid.begin(), k->name);
        break;
      }
    }
    TypeEntry t;
    t.names = valid;
    t.syntax = syntax;
    // Every name of the line gets the same position, that of the entry pushed next.
    for (const std::string& n : valid) set.by_name.emplace(n, set.types.size());
    set.types.push_back(std::move(t));
  });
  objectclass_for_each([&](const ObjectClassDef& def) {
    for (const auto* list : {&def.required, &def.allowed}) {
      if (!list->has_value()) continue;
      for (const std::string& n : **list) {
        if (n != "*") set.add(n);
      }
    }
  });
  // Every well-known type too: clients that check names against the schema (ldap3 does
  // by default) would refuse them otherwise, and any entry may hold them.
  for (const KnownType& k : kKnownTypes) set.add(k.name);
  return set;
}

// One name stands bare in quotes, 'cn'; several go in parentheses, ( 'sn' 'surname' ).
std::string quoted_names(const std::vector<std::string>& names) {
  if (names.size() == 1) return "'" + names.front() + "'";
  std::string out = "(";
  for (const std::string& n : names) out += " '" + n + "'";
  return out + " )";
}

// One name gives cn, several give ( sn $ cn ). An empty list would give empty parentheses, so
// describe_class leaves out the whole MUST or MAY part instead.
std::string oid_list(const std::vector<std::string>& names) {
  if (names.size() == 1) return names.front();
  std::string out = "(";
  for (size_t i = 0; i < names.size(); ++i) out += (i == 0 ? " " : " $ ") + names[i];
  return out + " )";
}

std::string describe_type(const TypeEntry& t) {
  const KnownType* known = known_type(t.names.front());
  const std::string oid = known != nullptr ? known->oid : private_oid(1, t.names.front());
  std::string out = "( " + oid + " NAME " + quoted_names(t.names);
  const TypeForm form = known != nullptr ? known->form : TypeForm::kBySyntax;
  auto rules = [&](const SyntaxRules& r) {
    out += std::string(" EQUALITY ") + r.equality;
    if (r.ordering != nullptr) out += std::string(" ORDERING ") + r.ordering;
    if (r.substr != nullptr) out += std::string(" SUBSTR ") + r.substr;
    out += std::string(" SYNTAX ") + r.syntax;
  };
  constexpr const char* kServerKept = " SINGLE-VALUE NO-USER-MODIFICATION USAGE directoryOperation";
  switch (form) {
    case TypeForm::kBySyntax:
      rules(rules_for(t.syntax));
      break;
    case TypeForm::kObjectClass:
      rules({"objectIdentifierMatch", nullptr, nullptr, SYNTAX_OID(38)});
      break;
    case TypeForm::kTime:
      rules({"generalizedTimeMatch", "generalizedTimeOrderingMatch", nullptr, SYNTAX_OID(24)});
      out += kServerKept;
      break;
    case TypeForm::kModifierName:
    case TypeForm::kPointer:
      rules({"distinguishedNameMatch", nullptr, nullptr, SYNTAX_OID(12)});
      out += kServerKept;
      break;
    case TypeForm::kDescription:
      // known can't be null here: a type without a row gets kBySyntax above, so this form comes
      // only from the table.
      rules({"objectIdentifierFirstComponentMatch", nullptr, nullptr, known->syntax});
      out += " USAGE directoryOperation";
      break;
  }
  return out + " )";
}

// The published names of a class's attribute list (unpublished ones are left out).
std::vector<std::string> published(const TypeSet& types,
                                   const std::optional<std::vector<std::string>>& names) {
  std::vector<std::string> out;
  if (!names) return out;
  for (const std::string& n : *names) {
    // "*" names no single type, so it is dropped, and a class that allows only "*" is shown
    // without a MAY part.
    std::string shown = n == "*" ? std::string() : types.display(n);
    if (shown.empty()) continue;
    // Two names of one type map to the same shown name, so "sn, surname" may give "sn" twice; only
    // the first is kept.
    bool seen = false;
    for (const std::string& o : out) seen = seen || ascii_caseeq(o, shown);
    if (!seen) out.push_back(shown);
  }
  return out;
}

std::string describe_class(const TypeSet& types, const std::string& name,
                           const std::optional<std::vector<std::string>>& required,
                           const std::optional<std::vector<std::string>>& allowed) {
  const KnownClass* known = known_class(name);
  const std::string shown = known != nullptr ? known->name : name;
  const std::string oid = known != nullptr ? known->oid : private_oid(2, name);
  const ClassKind kind = known != nullptr ? known->kind : ClassKind::kStructural;
  std::string out = "( " + oid + " NAME '" + shown + "'";
  // Every class but top is placed directly under top, which can't be its own superior.
  if (!ascii_caseeq(shown, "top")) out += " SUP top";
  out += kind == ClassKind::kAbstract    ? " ABSTRACT"
         : kind == ClassKind::kAuxiliary ? " AUXILIARY"
                                         : " STRUCTURAL";
  std::vector<std::string> must = published(types, required);
  std::vector<std::string> may = published(types, allowed);
  // An attribute both required and allowed is listed as required only. The comparison uses the
  // shown names, so it also catches a type that the two lists call by different names.
  std::erase_if(may, [&](const std::string& m) {
    for (const std::string& r : must) {
      if (ascii_caseeq(r, m)) return true;
    }
    return false;
  });
  if (!must.empty()) out += " MUST " + oid_list(must);
  if (!may.empty()) out += " MAY " + oid_list(may);
  return out + " )";
}

}  // namespace

std::vector<std::string> subschema_attribute_types() {
  std::vector<std::string> out;
  const TypeSet types = collect_types();
  for (const TypeEntry& t : types.types) out.push_back(describe_type(t));
  return out;
}

std::vector<std::string> subschema_object_classes() {
  const TypeSet types = collect_types();
  std::vector<std::string> out;
  std::vector<std::string> seen;
  // Tests and records in one step: the first call for a name returns false and remembers it, and
  // later calls return true in any case of letters.
  auto listed = [&](const std::string& name) {
    for (const std::string& s : seen) {
      if (ascii_caseeq(s, name)) return true;
    }
    seen.push_back(name);
    return false;
  };
  objectclass_for_each([&](const ObjectClassDef& def) {
    // The first definition of a name is the one published, as it is the one objectclass_lookup
    // returns and the entry check applies. A name that is no descriptor is skipped before it is
    // recorded.
    if (!is_descriptor(def.name) || listed(def.name)) return;
    out.push_back(describe_class(types, def.name, def.required, def.allowed));
  });
  // The schema entry's own class, and the classes every directory has.
  if (!listed("top"))
    out.push_back(describe_class(types, "top", std::vector<std::string>{"objectClass"}, {}));
  // Added only when the configuration doesn't define the class itself. Its four attributes are
  // sure to be shown, since collect_types adds every row of kKnownTypes.
  if (!listed("subschema")) {
    out.push_back(describe_class(types, "subschema", {},
                                 std::vector<std::string>{"ldapSyntaxes", "matchingRules",
                                                          "attributeTypes", "objectClasses"}));
  }
  return out;
}

std::vector<std::string> subschema_matching_rules() {
  std::vector<std::string> out;
  for (const Rule& r : kRules) {
    out.push_back(std::string("( ") + r.oid + " NAME '" + r.name + "' SYNTAX " + r.syntax + " )");
  }
  return out;
}

std::vector<std::string> subschema_ldap_syntaxes() {
  std::vector<std::string> out;
  for (const Syntax& s : kSyntaxes) {
    out.push_back(std::string("( ") + s.oid + " DESC '" + s.desc + "' )");
  }
  return out;
}

// Makes a new entry at each call and hands it to the caller, who owns it. It carries both classes
// named in its objectClass values, and the object-class list describes both even when the
// configuration defines neither.
std::unique_ptr<Entry> subschema_build() {
  auto e = std::make_unique<Entry>();
  e->dn = SUBSCHEMA_DN;
  attr_merge(e.get(), "objectClass", ValueArray{"top", "subschema"});
  attr_merge(e.get(), "cn", ValueArray{"subschema"});
  auto merge = [&](const char* type, const std::vector<std::string>& values) {
    // The descriptions are plain strings, while attr_merge takes a ValueArray, so they are first
    // put into one, in the same order.
    ValueArray v(values.begin(), values.end());
    attr_merge(e.get(), type, v);
  };
  merge("objectClasses", subschema_object_classes());
  merge("attributeTypes", subschema_attribute_types());
  merge("matchingRules", subschema_matching_rules());
  merge("ldapSyntaxes", subschema_ldap_syntaxes());
  return e;
}

#undef SYNTAX_OID

}  // namespace quarvel
