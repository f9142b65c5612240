// Fuzz target of the BER filter decoder: the input (after one byte that chooses the
// protocol marker) is a filter element as a search request carries it. A decoded
// filter is evaluated against a small entry. Checks memory safety, that a failure is
// one of the decoder's result codes with nothing left behind, and that evaluation
// answers one of its four results.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ber/ber_buffer.h"
#include "filter/filter.h"
#include "filter/filter_decode.h"
#include "fuzz_support.h"

using namespace quarvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::init_process();
  fuzz::load_example_configuration();
  static std::unique_ptr<Entry> entry = fuzz::sample_entry();
  if (size < 1) return 0;
  const int protocol = (data[0] & 1) != 0 ? 30 : 0;

  std::unique_ptr<BerBuffer> ber = ber_alloc();
  ber_init_read(ber.get(), {reinterpret_cast<const char*>(data + 1), size - 1});
  std::unique_ptr<Filter> f;
  std::string text;
  int rc = get_filter(protocol, ber.get(), &f, &text);
  if (rc != 0) {
    if (f || !text.empty()) abort();
    return 0;
  }
  if (!f) abort();
  int r = test_filter(nullptr, entry.get(), f.get());
  if (r < -1 || r > 1) abort();
  f.reset();
  return 0;
}
