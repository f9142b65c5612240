// Fuzz target of the regular-expression engine: the input is a pattern and a subject
// (separated by the first NUL byte). Checks that compiling never reads past the
// pattern or writes past the program, that matching stays within its step bound and
// the subject, and that a failed compile leaves a program that matches nothing.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "algo/regex.h"
#include "fuzz_support.h"

using namespace quarvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::init_process();
  auto pieces = fuzz::split({reinterpret_cast<const char*>(data), size}, '\0', 2);
  const std::string pattern(pieces[0]);
  const std::string subject(pieces.size() > 1 ? pieces[1] : pieces[0]);

  RegexProgram program;
  const char* error = program.compile(pattern.c_str());
  const int matched = program.exec(subject.c_str());
  if (error != nullptr && (program.compiled() || matched != 0)) abort();
  // Matching is deterministic: a second run gives the same answer.
  if (program.exec(subject.c_str()) != matched) abort();
  // An empty pattern reuses the program compiled last.
  if (error == nullptr &&
      (program.compile("") != nullptr || program.exec(subject.c_str()) != matched))
    abort();
  return 0;
}
