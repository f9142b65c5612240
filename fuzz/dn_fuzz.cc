// Fuzz target of DN normalisation: normalising a normalised DN gives it back
// unchanged (for dn_normalize and dn_normalize_upper), normalisation never makes a
// DN longer, and the parent and suffix helpers handle whatever comes out.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "model/dn.h"

using namespace quarvel;

namespace {

void require_idempotent(const std::string& input, std::string (*normalize)(std::string),
                        const char* name) {
  std::string once = normalize(input);
  std::string twice = normalize(once);
  if (once.size() > input.size() || twice != once) {
    fprintf(stderr, "%s is not idempotent:\n  input  [%s]\n  once   [%s]\n  twice  [%s]\n", name,
            input.c_str(), once.c_str(), twice.c_str());
    abort();
  }
}

std::string normalized(std::string dn) { return dn_normalize(dn); }
std::string normalized_upper(std::string dn) { return dn_normalize_upper(dn); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::init_process();
  // DNs are NUL-terminated texts: the input up to its first NUL.
  std::string input(reinterpret_cast<const char*>(data), size);
  input.resize(input.find('\0') == std::string::npos ? input.size() : input.find('\0'));

  require_idempotent(input, normalized, "dn_normalize");
  require_idempotent(input, normalized_upper, "dn_normalize_upper");

  std::string ndn = normalized(input);
  const std::vector<std::string> suffixes = {"o=example"};
  if (auto parent = dn_parent_of(suffixes, ndn.c_str())) {
    if (parent->size() >= ndn.size()) abort();
    dn_has_suffix(ndn, *parent);
  }
  dn_has_type(ndn);
  return 0;
}
