// The operational attributes of version 3 clients: those the server keeps or makes
// about an entry rather than the data the entry holds. A search returns them only when
// asked for by name or with "+"; "*" stands for the others (the user attributes).
#pragma once

#include <string_view>

namespace quarvel {

// The entry that publishes the schema, and the attribute that names it on every entry.
inline constexpr const char* SUBSCHEMA_DN = "cn=subschema";
inline constexpr const char* SUBSCHEMA_POINTER_TYPE = "subschemaSubentry";

// True for the operational types (ignoring case): creatorsname, createtimestamp,
// modifiersname, modifytimestamp, subschemasubentry, and the schema entry's
// objectclasses, attributetypes, matchingrules and ldapsyntaxes.
bool attr_is_operational(std::string_view type);

}  // namespace quarvel
