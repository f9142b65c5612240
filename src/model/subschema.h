// The schema as version 3 clients read it: the entry cn=subschema, whose objectClasses,
// attributeTypes, matchingRules and ldapSyntaxes values describe (in the description
// forms of RFC 4512) the configuration's object classes ("objectclass" lines), the
// attribute types they name with the "attribute" lines' syntaxes, and the well-known
// types (cn, mail, ...) every entry may hold.
//
// Object identifiers: the standard ones for the well-known types and classes (cn,
// person, ...). Every other name gets an identifier under this server's private arc
// SUBSCHEMA_PRIVATE_ARC, a UUID-based arc (2.25.<UUID as an integer>, which needs no
// registration), made from the name alone so that it stays the same across
// configuration changes:
//   <arc>.1.<c1>.<c2>...   an attribute type whose first name, in lower case, has the
//                          ASCII codes c1, c2, ... (e.g. "ref" is <arc>.1.114.101.102)
//   <arc>.2.<c1>.<c2>...   an object class named likewise
// Names that are not valid descriptors (a letter, then letters, digits and hyphens)
// are left out of the published schema.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace quarvel {

struct Entry;

inline constexpr const char* SUBSCHEMA_PRIVATE_ARC = "2.25.290930182552352748390276806081946367574";

// Builds the schema entry: DN cn=subschema, objectClass top and subschema, cn, and the
// four description attributes. REQUIRES: start-up is over (the object class list and
// the syntax table no longer change).
std::unique_ptr<Entry> subschema_build();

// The description values of the entry, as subschema_build puts them in (for tests).
std::vector<std::string> subschema_attribute_types();
std::vector<std::string> subschema_object_classes();
std::vector<std::string> subschema_matching_rules();
std::vector<std::string> subschema_ldap_syntaxes();

}  // namespace quarvel
