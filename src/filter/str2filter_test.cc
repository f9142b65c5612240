// Tests of the string filter parser.
#include "filter/str2filter.h"

#include <gtest/gtest.h>

#include <string>

namespace quarvel {
namespace {

// A compact description of a tree: kind letters and fields, members in braces.
std::string describe(const Filter* f) {
  if (f == nullptr) return "null";
  // An absent piece prints as - and an empty one as '', which keeps "(cn=foo*)", with no final
  // piece, distinct from "(cn=*foo)", whose initial piece is present but empty.
  auto piece = [](const std::optional<std::string>& p) { return p ? "'" + *p + "'" : "-"; };
  switch (f->choice) {
    case FILTER_AND:
    case FILTER_OR:
    case FILTER_NOT: {
      std::string s = f->choice == FILTER_AND ? "AND{" : f->choice == FILTER_OR ? "OR{" : "NOT{";
      for (size_t i = 0; i < f->members.size(); ++i) {
        s += (i ? "," : "") + describe(f->members[i].get());
      }
      return s + "}";
    }
    case FILTER_EQUALITY:
      return "EQ[" + f->ava.type + "|" + f->ava.value + "]";
    case FILTER_GE:
      return "GE[" + f->ava.type + "|" + f->ava.value + "]";
    case FILTER_LE:
      return "LE[" + f->ava.type + "|" + f->ava.value + "]";
    case FILTER_APPROX:
      return "AP[" + f->ava.type + "|" + f->ava.value + "]";
    case FILTER_PRESENT:
      return "PR[" + f->type + "]";
    case FILTER_SUBSTRINGS: {
      std::string any;
      // The quotes are the only separator: one empty middle piece shows as '', no middle piece as
      // nothing at all.
      for (const std::string& a : f->substr_any) any += "'" + a + "'";
      return "SUB[" + f->substr_type + "|" + piece(f->substr_initial) + "|" + any + "|" +
             piece(f->substr_final) + "]";
    }
    default:
      return "?";
  }
}

TEST(Str2Filter, Trees) {
  struct Case {
    const char* text;
    const char* tree;
  };
  // Text after the matching parenthesis is ignored, as in "(a=b)xyz". An empty value is still an
  // equality test, not a presence test. A backslash stays in the value, so the literal a\\)b means
  // the four characters a\)b in both columns.
  const Case cases[] = {
      {"a=b", "EQ[a|b]"},
      {"(a=b)", "EQ[a|b]"},
      {"a>=b", "GE[a|b]"},
      {"(a<=b)", "LE[a|b]"},
      {"(cn~=jon)", "AP[cn|jon]"},
      {"(cn=*)", "PR[cn]"},
      {"(cn=foo*)", "SUB[cn|'foo'||-]"},
      {"(cn=*foo)", "SUB[cn|''||'foo']"},
      {"(cn=a*b*c)", "SUB[cn|'a'|'b'|'c']"},
      {"(cn=a**c)", "SUB[cn|'a'|''|'c']"},
      {"(cn=**)", "SUB[cn|''|''|-]"},
      {"(cn>=a*)", "GE[cn|a*]"},  // the operator decides before any asterisk
      {"(&(objectclass=person)(cn=x))", "AND{EQ[objectclass|person],EQ[cn|x]}"},
      {"(& \t(objectclass=person)\n (cn=x) )", "AND{EQ[objectclass|person],EQ[cn|x]}"},
      {"(|)", "OR{}"},
      {"(!(a=1)(b=2))", "NOT{EQ[a|1],EQ[b|2]}"},
      {"(|(a=1)(&(b=2)(!(c=3))))", "OR{EQ[a|1],AND{EQ[b|2],NOT{EQ[c|3]}}}"},
      {"(cn=a\\)b)", "EQ[cn|a\\)b]"},
      {"(cn=a\\\\)", "EQ[cn|a\\\\]"},
      {"( cn = x )", "EQ[ cn | x ]"},
      {"(surname=x)", "EQ[surname|x]"},
      {"(a=b)xyz", "EQ[a|b]"},
      {"(a=)", "EQ[a|]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe(str2filter(c.text).get()), c.tree) << c.text;
  }
}

TEST(Str2Filter, MalformedGivesNull) {
  // The last text ends in a backslash and a parenthesis; that parenthesis is escaped, so the
  // balance stays at 1 and no match is found.
  const char* cases[] = {"",           "(cn=x",     "(cn)",         "cn",      "()",
                         "(&(a=b)(c)", "(&(a=b)x)", "(|(a=b)(c=d)", "(cn=a\\)"};
  for (const char* text : cases) {
    EXPECT_EQ(str2filter(text), nullptr) << text;
  }
  EXPECT_EQ(str2filter(static_cast<const char*>(nullptr)), nullptr);
}

TEST(Str2Filter, InputIsUnchanged) {
  // The outer parenthesis is never closed, so this takes the failing path, after members the
  // parser could have been tempted to cut up in place.
  std::string text = "(&(cn=x)(sn=y*z)";
  const std::string before = text;
  EXPECT_EQ(str2filter(text.c_str()), nullptr);
  EXPECT_EQ(text, before);
}

TEST(FindMatchingParen, Positions) {
  struct Case {
    const char* text;
    std::optional<size_t> pos;
  };
  // In "(a(b)c)d" the balance is 1, 2, 1, 0 at positions 0, 2, 4, 6, giving 6. With two
  // backslashes the second is itself escaped, so the parenthesis at 4 counts; with one it does
  // not, and the match moves to 5.
  const Case cases[] = {
      {"(a)", 2},       {"(a(b)c)d", 6},      {"x(a)", 0},        {"(a\\)b)", 5},
      {"(a\\\\)b)", 4}, {"(a", std::nullopt}, {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_matching_paren(c.text), c.pos) << c.text;
  }
}

}  // namespace
}  // namespace quarvel
