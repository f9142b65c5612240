// Fuzz target of the LDIF reader: reads every record of the input, turns each into
// the entry an import would store, and checks that the entry written as LDIF reads
// back as the same entry. Also checks that a reader that reported an error keeps
// reporting it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "model/attr.h"
#include "tools/ldif_format.h"

using namespace quarvel;

namespace {

bool same_values(const Entry& a, const Entry& b) {
  if (a.dn != b.dn) return false;
  const Attribute* x = a.attrs.get();
  const Attribute* y = b.attrs.get();
  for (; x != nullptr && y != nullptr; x = x->next.get(), y = y->next.get()) {
    if (x->type != y->type || x->values != y->values) return false;
  }
  return x == nullptr && y == nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::init_process();
  std::string input(reinterpret_cast<const char*>(data), size);
  LdifReader reader(input);
  LdifRecord rec;
  std::string error;
  int rc;
  int records = 0;
  while ((rc = reader.next(&rec, &error)) == 1 && records++ < 1000) {
    std::string why;
    std::unique_ptr<Entry> e = ldif_record_to_entry(rec, &why);
    if (!e) continue;
    std::string text = "version: 1\n\n";
    ldif_append_entry(&text, *e);
    LdifReader again(text);
    LdifRecord back;
    std::string back_error;
    if (again.next(&back, &back_error) != 1) {
      fprintf(stderr, "written LDIF does not read back (%s):\n%s\n", back_error.c_str(),
              text.c_str());
      abort();
    }
    std::unique_ptr<Entry> e2 = ldif_record_to_entry(back, &why);
    if (!e2 || !same_values(*e, *e2)) {
      fprintf(stderr, "written LDIF reads back as another entry:\n%s\n", text.c_str());
      abort();
    }
  }
  if (rc == -1) {
    if (error.empty()) abort();
    LdifRecord more;
    std::string again;
    if (reader.next(&more, &again) != -1) abort();
  }
  return 0;
}
