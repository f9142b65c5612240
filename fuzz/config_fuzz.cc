// Fuzz target of the configuration reader: the input holds a main file, an included
// file and the rest of the main file after the include line (separated by NUL bytes).
// A fatal line ends the read through the fatal-exit hook instead of the process; every
// read is followed by a reset of all settings. Checks memory safety of the line
// reader, the tokeniser and every directive handler (schema, syntaxes, access rules,
// ldbm directives).
#include <cctype>
#include <cstdint>
#include <string>

#include "fuzz_support.h"

using namespace quarvel;

namespace {

// Whether text could name the include directive once quotes and backslashes are
// deleted: such inputs are skipped, so that no input makes the reader open a file of
// its choice (a device or a FIFO would block the run).
bool mentions_include(std::string_view text) {
  std::string bare;
  for (char c : text) {
    if (c != '"' && c != '\\') bare += static_cast<char>(tolower(static_cast<unsigned char>(c)));
  }
  return bare.find("include") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::init_process();
  static const std::string folder = fuzz::make_temp_folder("config");
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (mentions_include(input)) return 0;
  auto pieces = fuzz::split(input, '\0', 3);

  const std::string main_path = folder + "/quarvel.conf";
  const std::string sub_path = folder + "/sub.conf";
  std::string main_text(pieces[0]);
  if (pieces.size() > 1) {
    fuzz::write_file(sub_path, pieces[1]);
    main_text += "\ninclude " + sub_path + "\n";
    if (pieces.size() > 2) main_text += pieces[2];
  }
  fuzz::write_file(main_path, main_text);

  Backend* current = nullptr;
  fuzz::read_configuration(main_path, &current);
  fuzz::reset_configuration();
  return 0;
}
