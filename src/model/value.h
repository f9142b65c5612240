// Value syntaxes, and how attribute values are canonicalised and compared by them.
//
// Values are OctetStrings. The string syntaxes treat a value as NUL-terminated text
// (c_str()) and never look past its first NUL; only the Binary syntax uses the size.
#pragma once

#include <span>
#include <string_view>

#include "ber/octet_string.h"

namespace quarvel {

// The syntax bits an attribute type carries. The combinations in use are 1, 2, 4,
// 9 (CaseIgnore + Telephone) and 17 (CaseIgnore + DnSyntax); an attribute's syntax
// field is a plain int holding one of them.
struct ValueSyntax {
  // Text compared without regard to ASCII case; present in every normalised syntax.
  static constexpr int CaseIgnore = 1;
  // Text compared byte by byte.
  static constexpr int CaseExact = 2;
  // Bytes compared over the whole value.
  static constexpr int Binary = 4;
  // With CaseIgnore only: spaces and hyphens do not count.
  static constexpr int Telephone = 8;
  // With CaseIgnore only: the value is a distinguished name.
  static constexpr int DnSyntax = 16;
};

// value_compare flags: canonicalise a copy of a, of b, or of both before comparing.
inline constexpr int VALUE_CANON_A = 1;
inline constexpr int VALUE_CANON_B = 2;

// Canonicalises the NUL-terminated text in place for the syntax:
//   - without CaseIgnore (CaseExact, Binary): unchanged;
//   - with DnSyntax: dn_normalize_upper;
//   - otherwise ASCII lower-case letters are upper-cased (bytes of 0x80 and above
//     stay) and, with Telephone, every space and "-" is removed.
// Values are folded to upper case here, type names to lower case.
void value_canonicalize(char* text, int syntax);
// The same on a value. For a string syntax the value's size is cut to the
// canonical text, so that it stays a well-formed string; Binary values never change.
void value_canonicalize(OctetString* value, int syntax);

// Compares a and b under the syntax; negative when a sorts before b, 0 when equal,
// positive after. Flag VALUE_CANON_A (1) compares a canonicalised copy of a,
// VALUE_CANON_B (2) the same for b; the arguments never change.
//   - CaseIgnore syntaxes (1, 9, 17): ASCII upper-case letters folded to lower case,
//     bytes compared as unsigned up to the NUL ("_" sorts before "a" and "A");
//   - CaseExact (2): bytes compared as unsigned up to the NUL;
//   - Binary (4): bytes compared as unsigned over the shorter length; when those are
//     equal the shorter value sorts first, so "ab" < "abc" and only equal values are
//     equal.
// The string syntaxes read each value up to its first NUL or its end, whichever
// comes first.
int value_compare(std::string_view a, std::string_view b, int syntax, int flags);

// A key for equality under the syntax: value_compare(a, b, syntax, VALUE_CANON_A |
// VALUE_CANON_B) is 0 exactly when the keys of a and b are equal.
OctetString value_equality_key(const OctetString& v, int syntax);

// 0 when some element of values compares equal to v (element as a, v as b, with the
// syntax and flags as in value_compare), 1 when none does.
int value_lookup(const ValueArray& values, const OctetString& v, int syntax, int flags);

// Appends copies of the non-empty values of add, in order; empty values are skipped
// and leave no gap. Returns 0.
int values_append(ValueArray* values, const ValueArray& add);

// The fast form for loading an entry one value at a time: stored is the number of
// values already in *values from this run and *capacity the run's reserved room
// (0 at the start of a run). The capacity starts at 1 and doubles until it holds
// stored + add.size() + 1, so k values cost about log2(k) reallocations. The copies
// go to positions stored, stored + 1, ...; REQUIRES: values->size() == stored.
// Returns 0.
int values_append_counted(ValueArray* values, std::span<const std::string_view> add, size_t stored,
                          size_t* capacity);

}  // namespace quarvel
