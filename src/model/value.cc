// Value canonicalisation and comparison by syntax, and appending to value arrays.
#include "model/value.h"

#include <algorithm>
#include <cstring>

#include "model/dn.h"
#include "model/text_case.h"

namespace quarvel {

// Works in place because the result never grows: d stays at or behind s. With Telephone, "55-1 a"
// becomes "551A".
void value_canonicalize(char* text, int syntax) {
  if ((syntax & ValueSyntax::CaseIgnore) == 0) return;
  if (syntax & ValueSyntax::DnSyntax) {
    dn_normalize_upper(text);
    return;
  }
  const bool telephone = (syntax & ValueSyntax::Telephone) != 0;
  char* d = text;
  for (const char* s = text; *s != '\0'; ++s) {
    if (telephone && (*s == ' ' || *s == '-')) continue;
    *d++ = ascii_toupper(*s);
  }
  *d = '\0';
}

// The early return also keeps Binary values from being cut at a NUL byte by the strlen below.
void value_canonicalize(OctetString* value, int syntax) {
  if ((syntax & ValueSyntax::CaseIgnore) == 0) return;
  value_canonicalize(value->data(), syntax);
  value->resize(strlen(value->c_str()));
}

namespace {

// The byte at i of a string-syntax value read up to its first NUL or its end.
unsigned char text_byte(std::string_view v, size_t i) {
  // Giving 0 past the end makes a short value and one cut by a NUL compare alike, and ends the
  // loops below.
  return i < v.size() ? static_cast<unsigned char>(v[i]) : 0;
}

int compare_case_ignore(std::string_view a, std::string_view b) {
  for (size_t i = 0;; ++i) {
    unsigned char ca =
        static_cast<unsigned char>(ascii_tolower(static_cast<char>(text_byte(a, i))));
    unsigned char cb =
        static_cast<unsigned char>(ascii_tolower(static_cast<char>(text_byte(b, i))));
    // Equal bytes go on to the next position; the zero test stops when both texts end together.
    if (ca != cb || ca == 0) return ca - cb;
  }
}

// No folding: "B" (66) sorts before "a" (97).
int compare_case_exact(std::string_view a, std::string_view b) {
  for (size_t i = 0;; ++i) {
    unsigned char ca = text_byte(a, i);
    unsigned char cb = text_byte(b, i);
    if (ca != cb || ca == 0) return ca - cb;
  }
}

// The common length decides first, then the size: "ab" against "ab" plus a NUL byte gives -1.
int compare_binary(std::string_view a, std::string_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  int d = n == 0 ? 0 : memcmp(a.data(), b.data(), n);
  if (d != 0) return d < 0 ? -1 : 1;
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// Syntaxes 1, 9 and 17 all reach the last line; their extra bits matter only in canonicalisation.
int compare_canonical(std::string_view a, std::string_view b, int syntax) {
  if (syntax & ValueSyntax::Binary) return compare_binary(a, b);
  if (syntax & ValueSyntax::CaseExact) return compare_case_exact(a, b);
  return compare_case_ignore(a, b);
}

}  // namespace

// Without flags nothing is copied, and Telephone punctuation counts: "5-1" and "51" are equal only
// when the first is canonicalised.
int value_compare(std::string_view a, std::string_view b, int syntax, int flags) {
  if ((flags & (VALUE_CANON_A | VALUE_CANON_B)) == 0) return compare_canonical(a, b, syntax);
  // Declared outside the branches because pa and pb may view them until the final compare.
  OctetString ca, cb;
  std::string_view pa = a;
  std::string_view pb = b;
  if (flags & VALUE_CANON_A) {
    ca = a;
    value_canonicalize(&ca, syntax);
    pa = ca;
  }
  if (flags & VALUE_CANON_B) {
    cb = b;
    value_canonicalize(&cb, syntax);
    pb = cb;
  }
  return compare_canonical(pa, pb, syntax);
}

// Canonical text is upper case but the compare folds to lower, so the key is folded down too:
// telephone "A-1" becomes "A1", then "a1".
OctetString value_equality_key(const OctetString& v, int syntax) {
  OctetString c = v;
  value_canonicalize(&c, syntax);
  if (syntax & ValueSyntax::Binary) return c;
  OctetString key(c.c_str());  // string syntaxes compare up to the first NUL
  if (!(syntax & ValueSyntax::CaseExact)) {
    for (char& ch : key) ch = ascii_tolower(ch);
  }
  return key;
}

// A linear scan that stops at the first match. VALUE_CANON_B canonicalises v again for each
// element; an empty array gives 1.
int value_lookup(const ValueArray& values, const OctetString& v, int syntax, int flags) {
  for (const OctetString& element : values) {
    if (value_compare(element, v, syntax, flags) == 0) return 0;
  }
  return 1;
}

int values_append(ValueArray* values, const ValueArray& add) {
  // Appending to the array being iterated would invalidate the loop, so a copy is appended
  // instead.
  if (values == &add) {
    ValueArray copy = add;
    return values_append(values, copy);
  }
  // Grown by doubling: many small appends to one array (an add naming one type many
  // times) must not copy it each time.
  size_t needed = values->size() + add.size();
  // With 4 values in a capacity of 4, adding one reserves 8. Skipped empty values are counted in
  // needed, so it is an upper bound.
  if (values->capacity() < needed) values->reserve(std::max(needed, 2 * values->capacity()));
  for (const OctetString& v : add) {
    if (!v.empty()) values->push_back(v);
  }
  return 0;
}

// Unlike values_append, empty values are kept. The caller carries *capacity from call to call:
// adding single values, it becomes 2, then 4, and 8 at the fourth.
int values_append_counted(ValueArray* values, std::span<const std::string_view> add, size_t stored,
                          size_t* capacity) {
  if (*capacity == 0) *capacity = 1;
  while (*capacity < stored + add.size() + 1) *capacity *= 2;
  values->reserve(*capacity);
  for (std::string_view v : add) values->emplace_back(v);
  return 0;
}

}  // namespace quarvel
