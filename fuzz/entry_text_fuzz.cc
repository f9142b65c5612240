// Fuzz target of the entry text form: an entry written with entry_to_text and read
// back with str2entry is the same entry (DN, id, attribute types in order, values in
// order). The entries come from two places: the input read as a stored text, and an
// entry built directly from the input's pieces (DN, then type and value pairs,
// separated by NUL bytes), so that the writer meets values and types no reader made.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "model/attr.h"
#include "model/entry_text.h"
#include "model/text_case.h"

using namespace quarvel;

namespace {

std::string describe(const Entry& e) {
  std::string out = "id " + std::to_string(e.id) + " dn [" + fuzz::printable(e.dn) + "]\n";
  for (const Attribute* a = e.attrs.get(); a != nullptr; a = a->next.get()) {
    for (const OctetString& v : a->values)
      out += "  " + fuzz::printable(a->type) + " = [" + fuzz::printable(v) + "]\n";
    if (a->values.empty()) out += "  " + fuzz::printable(a->type) + " (no values)\n";
  }
  return out;
}

bool same_entry(const Entry& a, const Entry& b) {
  if (a.dn != b.dn || a.id != b.id) return false;
  const Attribute* x = a.attrs.get();
  const Attribute* y = b.attrs.get();
  for (; x != nullptr && y != nullptr; x = x->next.get(), y = y->next.get()) {
    if (!ascii_caseeq(x->type, y->type) || x->values != y->values) return false;
  }
  return x == nullptr && y == nullptr;
}

// Writes the entry, reads it back and requires the same entry. The writer may refuse
// an entry it cannot write faithfully (the empty text); it must never write one that
// reads back as something else.
void require_round_trip(const Entry& e) {
  const std::string text = entry_to_text(e, true);
  if (text.empty()) return;
  std::unique_ptr<Entry> back = str2entry(text);
  if (!back || !same_entry(e, *back)) {
    fprintf(stderr, "entry text round trip changed the entry\nwritten:\n%sstored text:\n%s\n",
            describe(e).c_str(), fuzz::printable(text).c_str());
    if (back) fprintf(stderr, "read back:\n%s", describe(*back).c_str());
    abort();
  }
}

// Whether an entry can be stored at all: it has a DN, and no value is empty (an add
// drops empty values, and the format has no way to write one).
bool storable(const Entry& e) {
  if (e.dn.empty()) return false;
  for (const Attribute* a = e.attrs.get(); a != nullptr; a = a->next.get()) {
    if (a->values.empty()) return false;
    for (const OctetString& v : a->values) {
      if (v.empty()) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::init_process();
  std::string_view input(reinterpret_cast<const char*>(data), size);

  if (std::unique_ptr<Entry> e = str2entry(std::string(input))) {
    if (storable(*e)) require_round_trip(*e);
  }

  auto pieces = fuzz::split(input, '\0', 65);
  Entry built;
  built.dn = pieces[0];
  built.id = static_cast<EntryId>(size);
  for (size_t i = 1; i + 1 < pieces.size(); i += 2) {
    if (pieces[i].empty() || pieces[i + 1].empty()) continue;
    attr_merge(&built, pieces[i], {std::string(pieces[i + 1])});
  }
  if (storable(built)) require_round_trip(built);
  return 0;
}
