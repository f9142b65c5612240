// Attribute descriptions: which attribute type names a request may use and an entry
// may hold.
//
// A description is a name or a numeric object identifier, optionally followed by
// options:
//   description = ( name / oid ) *( ";" option )
//   name        = ALPHA *( ALPHA / DIGIT / "-" )
//   oid         = number *( "." number ),   number = 1*DIGIT
//   option      = 1*( ALPHA / DIGIT / "-" )
// Case does not matter. Anything else (white space, control bytes, ":", bytes of 0x80
// and above, an empty name) is not a type: requests that would store one are refused,
// filters and requested attribute lists naming one match no attribute, and the entry
// text writer never writes one.
#pragma once

#include <string_view>

namespace quarvel {

// True when type is a valid attribute description as above.
bool attr_desc_valid(std::string_view type);

// True when an entry may hold an attribute of this type: a valid description other
// than "dn", which in the stored text names the entry itself.
bool attr_type_storable(std::string_view type);

}  // namespace quarvel
