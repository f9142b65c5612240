// Tests of word splitting and phonetic codes.
#include "algo/phonetic.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarvel {
namespace {

struct CodeCase {
  const char* word;
  const char* code;
};

// The codes below are stored in index files: they must never change.
const CodeCase kCodes[] = {
    {"John", "JN"},
    {"Jon", "JN"},
    {"Smith", "SM0"},
    {"Smyth", "SM0"},
    {"Thomas", "0MS"},
    {"Catherine", "K0RN"},
    {"Kathryn", "K0RN"},
    {"Knight", "NKT"},
    {"Night", "NKT"},
    {"White", "WT"},
    {"Wright", "RKT"},
    {"Xavier", "SFR"},
    {"Phillips", "FLPS"},
    {"Michael", "MXL"},
    {"Box", "KS"},
    {"Taxes", "TKSS"},
    {"George", "GRG"},
    {"Judge", "JJ"},
    {"Robert", "RRT"},
    {"Dumb", "TM"},
    {"aerial", "ERL"},
    {"Bobby", ""},
    // Further rules.
    {"Lemurex", "LMRK"},  // the K of X fills the code, its S is lost
    {"X", "S"},           // an initial X is S
    {"Gnat", "NT"},
    {"Pneu", "N"},
    {"Wh", ""},
    {"Wr", "R"},
    {"Cia", "X"},
    {"Scene", "SN"},
    {"Chris", "KRS"},
    {"Achoo", "AX"},
    {"Schema", "SKM"},
    {"Edge", "EJ"},
    {"Signed", "SNT"},
    {"Sion", "XN"},
    {"Nation", "NXN"},
    {"Watch", "WX"},
    {"Ahab", "AHB"},
    {"Aha", "AH"},
    {"Quiz", "KS"},
    {"Vex", "FKS"},
    {"Yes", "YS"},
    {"Mack", "MK"},
    {"Accident", "AKST"},
    {"Ugh", "UK"},
    {"Mb", "M"},
    {"Ab", "AB"},
};

TEST(PhoneticCode, Table) {
  for (const CodeCase& c : kCodes) EXPECT_EQ(phonetic_code(c.word), c.code) << c.word;
}

TEST(PhoneticCode, CaseDoesNotMatter) {
  for (const CodeCase& c : kCodes) {
    std::string upper = c.word, lower = c.word;
    for (char& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    for (char& ch : lower) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(phonetic_code(upper.c_str()), c.code) << upper;
    EXPECT_EQ(phonetic_code(lower.c_str()), c.code) << lower;
  }
}

TEST(PhoneticCode, TheWordEndsAtTheFirstSeparator) {
  EXPECT_EQ(phonetic_code("John Smith"), "JN");
  EXPECT_EQ(phonetic_code("Jo2hn"), "J");
  EXPECT_EQ(phonetic_code("Bo\xe9x"), "");    // a byte from 128 up ends the word
  EXPECT_EQ(phonetic_code("Bo\x01x"), "KS");  // a control character is dropped
  EXPECT_EQ(phonetic_code(""), "");
  EXPECT_EQ(phonetic_code("123"), "");
  EXPECT_EQ(phonetic_code(nullptr), "");
}

TEST(PhoneticCode, OnlyTheFirst31LettersCount) {
  // 31 vowels after the first letter put the final X out of reach; 30 do not.
  std::string word = "M" + std::string(30, 'A') + "X";
  EXPECT_EQ(phonetic_code(word.c_str()), "M");
  word = "M" + std::string(29, 'A') + "X";
  EXPECT_EQ(phonetic_code(word.c_str()), "MKS");
  std::string long_word(200, 'L');
  EXPECT_EQ(phonetic_code(long_word.c_str()), "L");
}

// The words of text, each up to its first byte that is not a letter or control byte.
std::vector<std::string> words_of(const char* text) {
  std::vector<std::string> out;
  for (const char* w = first_word(text); w != nullptr; w = next_word(w)) {
    const char* e = w;
    while (isalpha(static_cast<unsigned char>(*e)) || (*e > 0 && *e < ' ' && !isspace(*e))) ++e;
    out.emplace_back(w, e);
  }
  return out;
}

struct SplitCase {
  const char* text;
  std::vector<std::string> words;
};

TEST(WordSplitting, Table) {
  const SplitCase cases[] = {
      {"O'Brien 2nd", {"O", "Brien", "nd"}},
      {"  John\tSmith \n", {"John", "Smith"}},
      {"caf\xe9noir", {"caf", "noir"}},
      {"a,b;c-d", {"a", "b", "c", "d"}},
      {"...", {}},
      {"", {}},
  };
  for (const SplitCase& c : cases) EXPECT_EQ(words_of(c.text), c.words) << c.text;
  EXPECT_EQ(first_word(nullptr), nullptr);
  EXPECT_EQ(next_word(nullptr), nullptr);
}

TEST(WordSplitting, ControlCharactersArePartOfAWord) {
  const char* text =
      "ab\x01"
      "cd ef";
  const char* w = first_word(text);
  ASSERT_EQ(w, text);
  EXPECT_EQ(next_word(w), text + 6);
}

}  // namespace
}  // namespace quarvel
