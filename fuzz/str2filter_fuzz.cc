// Fuzz target of the string filter parser (the "filter=" clauses of access rules):
// parses the input and evaluates the result against a small entry. Checks memory
// safety, that the parser never reads past its text, and that evaluation answers one
// of its four results.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "filter/filter.h"
#include "filter/str2filter.h"
#include "fuzz_support.h"

using namespace quarvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::init_process();
  fuzz::load_example_configuration();
  static std::unique_ptr<Entry> entry = fuzz::sample_entry();

  // The view form works on exactly these bytes; the C-string form on the text up to
  // the first NUL.
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::unique_ptr<Filter> f = str2filter(text);
  if (f) {
    int r = test_filter(nullptr, entry.get(), f.get());
    if (r < -1 || r > 1) abort();
  }
  std::string c_text(text);
  std::unique_ptr<Filter> g = str2filter(c_text.c_str());
  if (g) {
    int r = test_filter(nullptr, entry.get(), g.get());
    if (r < -1 || r > 1) abort();
  }
  return 0;
}
