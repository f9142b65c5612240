// A small regular-expression engine over bytes.
//
// Pattern language: "." any byte; "^" first and "$" last anchor at the subject's start
// and end (elsewhere they are literal); "[...]" classes with ranges, "[^...]" negated;
// "*" zero or more and "+" one or more of the previous single item; "\(" "\)" groups
// 1 to 9; "\1".."\9" back references; "\<" "\>" word start and end; a backslash makes
// any other character literal. Matching is case-sensitive and unanchored unless the
// pattern says otherwise. Subject strings are NUL-terminated.
//
// A RegexProgram is a compiled pattern held by value. Matching with it keeps its state
// on the caller's stack, so any number of threads may match one program at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace quarvel {

// Program opcodes; operands follow the opcode byte.
enum RegexOpcode : uint8_t {
  REGEX_END = 0,          // success
  REGEX_CHAR = 1,         // operand: one byte
  REGEX_ANY = 2,          // any byte but the end of the subject
  REGEX_CLASS = 3,        // operand: 16-byte bitmap, bit (v & 7) of byte ((v >> 3) & 15)
  REGEX_LINE_START = 4,   // the start of the subject
  REGEX_LINE_END = 5,     // the end of the subject
  REGEX_GROUP_OPEN = 6,   // operand: group number
  REGEX_GROUP_CLOSE = 7,  // operand: group number
  REGEX_WORD_START = 8,
  REGEX_WORD_END = 9,
  REGEX_BACKREF = 10,  // operand: group number
  REGEX_CLOSURE = 11,  // followed by one any, char or class item and an end opcode
};

inline constexpr size_t REGEX_PROGRAM_SIZE = 1024;
// The most steps (opcodes run, bytes scanned by closures and compared by back
// references) that one match may take; past it the match fails and a line is logged
// at LOG_ANY, so that no pattern or subject can hold a thread for long.
inline constexpr long REGEX_STEP_LIMIT = 1000000;

// The message for a pattern whose program does not fit in REGEX_PROGRAM_SIZE bytes.
inline constexpr const char* REGEX_TOO_LONG = "Regular expression too long";

class RegexProgram {
 public:
  RegexProgram() = default;

  // Compiles pattern into this program. Returns null on success, or one of the constant
  // error messages ("Missing ]", "Unmatched \\(", ...). An absent or empty pattern
  // keeps the program compiled last and fails with "No previous regular expression"
  // when there is none. Any error empties the program, so that exec then fails.
  const char* compile(const char* pattern);

  // Returns 1 when the program matches somewhere in subject, 0 when it does not, when
  // nothing is compiled, when subject is null, or when the match took more than
  // REGEX_STEP_LIMIT steps.
  int exec(const char* subject) const;

  bool compiled() const { return compiled_; }
  // The opcodes, ending with REGEX_END.
  const uint8_t* code() const { return program_.data(); }

 private:
  const char* fail(const char* message);

  std::array<uint8_t, REGEX_PROGRAM_SIZE> program_{};
  bool compiled_ = false;
};

}  // namespace quarvel
