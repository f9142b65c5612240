// Word splitting and the phonetic code.
#include "algo/phonetic.h"

#include <cstring>

namespace quarvel {

namespace {

constexpr int kMaxLetters = 31;  // letters of one word that are looked at
constexpr int kPad = 4;          // zero bytes before and after the letters
constexpr size_t kMaxCode = 4;

bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(unsigned char c) { return c >= 'a' && c <= 'z'; }
// Printable ASCII that is neither a letter, a digit nor a space.
bool is_punct(unsigned char c) {
  return c > ' ' && c < 127 && !is_upper(c) && !is_lower(c) && !is_digit(c);
}
bool is_word_char(unsigned char c) {
  return c != 0 && c < 128 && !is_space(c) && !is_punct(c) && !is_digit(c);
}

bool is_vowel(unsigned char c) { return c != 0 && strchr("AEIOU", c) != nullptr; }
bool is_unchanged(unsigned char c) { return c != 0 && strchr("FJLMNR", c) != nullptr; }
bool is_softening(unsigned char c) { return c != 0 && strchr("EIY", c) != nullptr; }
bool affects_h(unsigned char c) { return c != 0 && strchr("CGPST", c) != nullptr; }

const unsigned char* bytes(const char* s) { return reinterpret_cast<const unsigned char*>(s); }

}  // namespace

const char* first_word(const char* text) {
  if (text == nullptr) return nullptr;
  const unsigned char* p = bytes(text);
  while (*p != 0 && !is_word_char(*p)) ++p;
  return *p != 0 ? reinterpret_cast<const char*>(p) : nullptr;
}

const char* next_word(const char* position) {
  if (position == nullptr) return nullptr;
  const unsigned char* p = bytes(position);
  while (is_word_char(*p)) ++p;
  return first_word(reinterpret_cast<const char*>(p));
}

std::string phonetic_code(const char* position) {
  if (position == nullptr) return {};
  // The letters, upper-cased, between zero bytes so that looking a few places back or
  // ahead never leaves the buffer; a zero byte is no letter.
  unsigned char w[kPad + kMaxLetters + kPad] = {};
  int n = 0;
  for (const unsigned char* p = bytes(position); is_word_char(*p) && n < kMaxLetters; ++p) {
    if (is_upper(*p))
      w[kPad + n++] = *p;
    else if (is_lower(*p))
      w[kPad + n++] = static_cast<unsigned char>(*p - 'a' + 'A');
  }
  if (n == 0) return {};
  int start = kPad;
  int end = kPad + n;  // right after the last letter

  // Rules for the start of the word.
  unsigned char second = w[kPad + 1];
  switch (w[kPad]) {
    case 'A':
      if (second == 'E') w[start++] = 0;
      break;
    case 'G':
    case 'K':
    case 'P':
      if (second == 'N') w[start++] = 0;
      break;
    case 'W':
      if (second == 'R') {
        w[start++] = 0;
      } else if (second == 'H') {
        // The H leaves the word, so that the W sees the letter after it.
        memmove(&w[kPad + 1], &w[kPad + 2], end - (kPad + 2));
        w[--end] = 0;
      }
      break;
    case 'X':
      w[kPad] = 'S';
      break;
  }

  std::string code;
  bool x_wrote_k = false;
  for (int i = start; i <= end && code.size() < kMaxCode; ++i) {
    unsigned char prev = w[i - 1], cur = w[i], next = w[i + 1], next2 = w[i + 2], third = w[i + 3];
    if (x_wrote_k) {  // the S of an X
      code += 'S';
      x_wrote_k = false;
      continue;
    }
    if (cur == prev && cur != 'C') continue;
    if (is_unchanged(cur)) {
      code += static_cast<char>(cur);
      continue;
    }
    if (is_vowel(cur)) {
      if (i == start) code += static_cast<char>(cur);
      continue;
    }
    switch (cur) {
      case 'B':
        if (i == end - 1 && prev != 'M') code += 'B';
        break;
      case 'C':
        if (prev == 'S' && is_softening(next)) {
        } else if (next == 'I' && next2 == 'A') {
          code += 'X';
        } else if (is_softening(next)) {
          code += 'S';
        } else if (next == 'H') {
          if (i == start && !is_vowel(next2))
            code += 'K';
          else
            code += prev == 'S' ? 'K' : 'X';
        } else {
          code += 'K';
        }
        break;
      case 'D':
        code += next == 'G' && is_softening(next2) ? 'J' : 'T';
        break;
      case 'G':
        if ((next == 'J' && !is_vowel(next2)) || (next == 'N' && next2 == 'E' && third == 'D') ||
            (prev == 'D' && is_softening(next))) {
        } else if (is_softening(next) && next2 != 'G') {
          code += 'G';
        } else {
          code += 'K';
        }
        break;
      case 'H':
        if (!affects_h(prev) && !(is_vowel(prev) && !is_vowel(next))) code += 'H';
        break;
      case 'K':
        if (prev != 'C') code += 'K';
        break;
      case 'P':
        code += next == 'H' ? 'F' : 'P';
        break;
      case 'Q':
        code += 'K';
        break;
      case 'S':
        code += next == 'H' || (next == 'I' && (next2 == 'O' || next2 == 'A')) ? 'X' : 'S';
        break;
      case 'T':
        if (next == 'I' && (next2 == 'O' || next2 == 'A'))
          code += 'X';
        else if (next == 'H')
          code += '0';
        else if (!(next == 'C' && next2 == 'H'))
          code += 'T';
        break;
      case 'V':
        code += 'F';
        break;
      case 'W':
      case 'Y':
        if (is_vowel(next)) code += static_cast<char>(cur);
        break;
      case 'X':
        code += 'K';
        x_wrote_k = true;
        break;
      case 'Z':
        code += 'S';
        break;
      default:  // the zero byte after the last letter
        break;
    }
  }
  return code;
}

}  // namespace quarvel
