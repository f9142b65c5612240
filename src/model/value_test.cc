// Tests of value canonicalisation and comparison by syntax.
#include "model/value.h"

#include <gtest/gtest.h>

namespace quarvel {
namespace {

constexpr int kCis = ValueSyntax::CaseIgnore;
constexpr int kCes = ValueSyntax::CaseExact;
constexpr int kBin = ValueSyntax::Binary;
// The bit has a meaning only beside CaseIgnore, so the two are joined: 1 | 8 = 9 here, 1 | 16 = 17
// below.
constexpr int kTel = ValueSyntax::CaseIgnore | ValueSyntax::Telephone;
constexpr int kDn = ValueSyntax::CaseIgnore | ValueSyntax::DnSyntax;

// value_compare promises a sign but no magnitude, so results are reduced to -1, 0 or 1.
int sign(int v) { return (v > 0) - (v < 0); }

TEST(ValueCanonicalize, PerSyntax) {
  struct Case {
    int syntax;
    const char* in;
    const char* out;
  };
  // CaseIgnore keeps hyphens and bytes of 0x80 and above. The DN row loses its leading space and
  // those around "=" and ",", but keeps the last one.
  const Case cases[] = {
      {kCis, "Babby Jones", "BABBY JONES"},
      {kCis, "caf\xc3\xa9-1", "CAF\xc3\xa9-1"},
      {kCes, "Babby Jones", "Babby Jones"},
      {kBin, "Babby Jones", "Babby Jones"},
      {kTel, "+1 555-010 2030", "+15550102030"},
      {kTel, "call me", "CALLME"},
      {kDn, " cn = Tea Room , o = Sample ", "CN=TEA ROOM,O=SAMPLE "},
  };
  for (const Case& c : cases) {
    OctetString v = c.in;
    value_canonicalize(&v, c.syntax);
    EXPECT_EQ(v, c.out) << "syntax " << c.syntax << " '" << c.in << "'";
    // The text overload writes in place, so it needs a mutable copy of the literal. Only the
    // overload above has a size to cut, from 15 to 12 in the first Telephone row.
    std::string text = c.in;
    value_canonicalize(text.data(), c.syntax);
    EXPECT_STREQ(text.c_str(), c.out);
  }
}

TEST(ValueCanonicalize, BinaryKeepsBytesAfterNul) {
  // The explicit length carries the NUL into the value; a cut at the NUL would leave one byte.
  OctetString v("a\0b", 3);
  value_canonicalize(&v, kBin);
  EXPECT_EQ(v, OctetString("a\0b", 3));
}

TEST(ValueCompare, BySyntax) {
  struct Case {
    int syntax;
    int flags;
    OctetString a;
    OctetString b;
    int want;  // sign of the result
  };
  // With flag 2 "555-1212" keeps its hyphen, and "-" (0x2d) sorts before "1" (0x31) at index 3,
  // giving -1; flag 1 strips it and gives 0. "_" (0x5f) lies between "A" (0x41) and "a" (0x61), so
  // folding to upper case would turn the "_x" rows positive.
  const Case cases[] = {
      {kCis, 0, "Smith", "smith", 0},
      {kCes, 0, "Smith", "smith", -1},
      {kCes, 0, "smith", "smith", 0},
      {kCis, 0, "_x", "ax", -1},  // folding goes to lower case
      {kCis, 0, "_x", "Ax", -1},
      {kCis, 0, "abc", "abd", -1},
      {kCis, 0, "b", "abc", 1},
      {kCis, 0, "\xe9", "e", 1},  // bytes compare as unsigned
      {kCes, 0, "\xe9", "e", 1},
      {kTel, 3, "+1 555-010 2030", "+15550102030", 0},
      {kTel, 0, "+1 555-010 2030", "+15550102030", -1},
      {kTel, 1, "555-1212", "5551212", 0},
      {kTel, 2, "555-1212", "5551212", -1},
      {kDn, 3, "cn = a , o = b", "CN=A,O=B", 0},
      {kDn, 0, "cn = a , o = b", "CN=A,O=B", -1},
      {kBin, 0, "ab", "abc", -1},  // a prefix sorts first, it is not equal
      {kBin, 0, "abc", "ab", 1},
      {kBin, 0, "abd", "abc", 1},
      {kBin, 0, "abc", "abc", 0},
      {kBin, 0, "", "", 0},
      {kBin, 0, "", "a", -1},
      {kBin, 0, OctetString("a\0b", 3), OctetString("a\0c", 3), -1},  // past the NUL
      {kBin, 0, "\x80", "\x7f", 1},
      {kBin, 3, "AB", "ab", -1},  // canonicalisation leaves binary alone
      {kCis, 0, OctetString("a\0b", 3), OctetString("a\0c", 3), 0},  // text ends at NUL
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sign(value_compare(c.a, c.b, c.syntax, c.flags)), c.want)
        << "syntax " << c.syntax << " flags " << c.flags << " '" << c.a << "' vs '" << c.b << "'";
  }
}

TEST(ValueCompare, LeavesArgumentsAlone) {
  OctetString a = "555-1212";
  OctetString b = "555 1212";
  EXPECT_EQ(value_compare(a, b, kTel, 3), 0);
  EXPECT_EQ(a, "555-1212");
  EXPECT_EQ(b, "555 1212");
}

// Equal keys exactly when value_compare (both canonicalised) says equal.
TEST(ValueEqualityKey, AgreesWithCompare) {
  using S = ValueSyntax;
  const int syntaxes[] = {S::CaseIgnore, S::CaseExact, S::Binary, S::CaseIgnore | S::Telephone,
                          S::CaseIgnore | S::DnSyntax};
  // "ab" and "ab\0x" are equal as text but differ under Binary; "a-b c" equals "abc" under
  // Telephone but not under plain CaseIgnore.
  const OctetString values[] = {"abc",       "ABC",      "aBc ",       "a-b c",
                                "abc",       "ab",       "",           std::string("ab\0x", 4),
                                "cn=A, o=B", "CN=a,O=b", "cn = a,o=b", "+1 555-12",
                                "+155512",   "\xc3\xa9", "\xc3\x89"};
  for (int syntax : syntaxes) {
    for (const OctetString& a : values) {
      for (const OctetString& b : values) {
        // Two truth values are compared, so keys that merge unequal values fail just as keys that
        // split equal ones do.
        EXPECT_EQ(value_equality_key(a, syntax) == value_equality_key(b, syntax),
                  value_compare(a, b, syntax, VALUE_CANON_A | VALUE_CANON_B) == 0)
            << syntax << " [" << a << "] [" << b << "]";
      }
    }
  }
}

TEST(ValueLookup, ElementIsFirstOperand) {
  const ValueArray values = {"555-0000", "555-1212"};
  // Flag 1 strips the stored "555-1212" to "5551212", a match, and 0 means found. Flag 2 touches
  // only the sought value, which has no hyphen to lose, so the next lookup returns 1.
  EXPECT_EQ(value_lookup(values, "5551212", kTel, 1), 0);
  EXPECT_EQ(value_lookup(values, "5551212", kTel, 2), 1);
  EXPECT_EQ(value_lookup({}, "x", kCis, 3), 1);
  const ValueArray binary = {"abc"};
  EXPECT_EQ(value_lookup(binary, "ab", kBin, 0), 1);
  EXPECT_EQ(value_lookup(binary, "abc", kBin, 0), 0);
}

TEST(ValuesAppend, SkipsEmptyValuesWithoutGaps) {
  ValueArray values = {"a"};
  EXPECT_EQ(values_append(&values, {"", "b", "", "c"}), 0);
  EXPECT_EQ(values, (ValueArray{"a", "b", "c"}));
  // Source and destination are the same array: exactly the three original values must be added,
  // even if growth moves the elements being read.
  EXPECT_EQ(values_append(&values, values), 0);
  EXPECT_EQ(values, (ValueArray{"a", "b", "c", "a", "b", "c"}));
}

TEST(ValuesAppendCounted, DoublesCapacity) {
  ValueArray values;
  size_t capacity = 0;
  size_t reallocations = 0;
  const std::string_view v[] = {"x"};
  // stored equals values.size() in each round, as the call requires. A call needs room for stored
  // + 2, so capacity goes 2, 4, 8 and so on; the last one, with stored 999, needs 1001 and ends at
  // 1024 after 10 changes.
  for (size_t stored = 0; stored < 1000; ++stored) {
    size_t before = capacity;
    values_append_counted(&values, v, stored, &capacity);
    if (capacity != before) ++reallocations;
  }
  EXPECT_EQ(values.size(), 1000u);
  EXPECT_EQ(capacity, 1024u);
  EXPECT_LE(reallocations, 11u);
}

}  // namespace
}  // namespace quarvel
