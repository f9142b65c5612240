// Phonetic codes for approximate ("~=") matching, and the word splitting they use.
//
// A value is split into words; each word gets a code of at most four characters, a
// variant of Metaphone: the letters B F G H J K L M N P R S T W X Y, the vowels A E I
// O U (only as the first character) and the digit 0 (for TH). The approximate index
// stores these codes as keys, so the rules must never change.
//
// Word characters are the bytes below 128 that are not white space, punctuation, a
// digit or NUL (the ASCII letters, and control characters). Every other byte separates
// words. All functions are pure and safe to call from any thread.
#pragma once

#include <string>

namespace quarvel {

// Returns the first character of the first word in text, or null when there is none
// or text is null.
const char* first_word(const char* text);

// Returns the first character of the word after the one that starts at position, or
// null when there is none or position is null.
const char* next_word(const char* position);

// Returns the code of the word that starts at position (up to its first separator);
// the empty string when the word holds no letter or position is null.
std::string phonetic_code(const char* position);

}  // namespace quarvel
