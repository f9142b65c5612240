// Distinguished names: normal form, upper-case normal form, parent and suffix tests.
//
// A DN is plain text: RDNs separated by "," or ";", each RDN one or more type=value
// assertions joined by "+". A value may be double-quoted and a backslash escapes the
// byte after it. There is no parsed DN structure; every operation works on the text.
//
// Normal form (dn_normalize):
//   - no spaces or line feeds before or inside a type, around "=", or before a value;
//   - none between the end of an unquoted value and the following separator;
//   - "," between RDNs ("+" kept); ";" after an unquoted value becomes ",";
//     a separator after a quoted value is kept as written;
//   - nothing between a closing quote and the following separator;
//   - a backslash escapes the byte after it unless it is itself escaped, so "\\"
//     is one backslash and a "," after it separates;
//   - a backslash before an ordinary byte is removed, one before a special byte
//     (backslash, double quote, ",", ";", "+", space or line feed; inside quotes only
//     backslash and double quote) is kept, so "cn=\ q" keeps its leading space.
// Normalising a normalised DN gives it back unchanged.
// Spaces inside a value and after the last value remain. The result is never longer
// than the input, so normalisation works in place.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel {

// Rewrites the NUL-terminated DN in place into normal form and returns it.
char* dn_normalize(char* dn);
// The same on a std::string; the string's size follows the normalised text (bytes
// after an embedded NUL are dropped, as the text form ends there).
std::string& dn_normalize(std::string& dn);

// dn_normalize, then every ASCII lower-case letter upper-cased (bytes of 0x80 and
// above unchanged). The form used for access-control matching, DN-syntax values and
// the keys of the DN index.
char* dn_normalize_upper(char* dn);
std::string& dn_normalize_upper(std::string& dn);

// Upper-cases every ASCII lower-case letter in place, without normalising.
char* string_upcase(char* s);
std::string& string_upcase(std::string& s);

// The parent of a DN, as a new string, or nullopt when it has none.
//
// suffixes are the DN suffixes of the database that holds the DN (its Backend's
// suffix list): a DN equal to one of them, ignoring case, has no parent, nor has a
// null or empty DN. A DN without "=" is split after its first "@", or else its first
// "."; otherwise the parent is everything after the first "," or ";" outside double
// quotes (a backslash skips the byte after it). The result is not normalised again,
// and "+" does not separate RDNs here.
std::optional<std::string> dn_parent_of(const std::vector<std::string>& suffixes, const char* dn);
inline std::optional<std::string> dn_parent_of(const std::vector<std::string>& suffixes,
                                               const std::string& dn) {
  return dn_parent_of(suffixes, dn.c_str());
}

// 1 when the DN ends with the suffix, compared ignoring case, else 0 (also for a
// null DN or one shorter than the suffix). The suffix need not start at an RDN
// boundary: "cn=xo=b" ends with "o=b".
int dn_has_suffix(const char* dn, std::string_view suffix);
inline int dn_has_suffix(const std::string& dn, std::string_view suffix) {
  return dn_has_suffix(dn.c_str(), suffix);
}

// True when the DN lies at or below base: it equals base ignoring case, or ends with
// it right after an RDN separator ("," or ";") that no backslash escapes. Every DN
// lies below the empty base. Both are compared as given (normalise them first).
bool dn_within(std::string_view dn, std::string_view base);

// 1 when the name contains "=" (a typed name), else 0.
int dn_has_type(std::string_view name);

// Whether every type=value assertion of the name's first RDN (the assertions joined by
// "+" up to the first "," or ";") names a type an entry may hold (attr_type_storable:
// a valid description other than "dn"), white space around the type aside. A name without "=" has
// no types and passes. Used on the new RDN of a rename, whose values the entry takes.
bool rdn_types_valid(std::string_view rdn);

}  // namespace quarvel
