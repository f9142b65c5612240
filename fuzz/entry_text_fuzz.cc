// Fuzz target of the entry text form: an entry written with entry_to_text and read
// back with str2entry is the same entry (DN, id, attribute types in order, values in
// order). The entries come from two places: the input read as a stored text, and an
// entry built directly from the input's pieces (DN, then type and value pairs,
// separated by NUL bytes), so that the writer meets values and types no reader made.
// The packed reader (str2entry_packed, what the entry cache uses) must read every
// input as the listed reader does, and a packed entry must write the same text as
// its listed form.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "model/attr.h"
#include "model/entry.h"
#include "model/entry_text.h"
#include "model/text_case.h"

using namespace quarvel;

namespace {

std::string describe(const Entry& e) {
  std::string out = "id " + std::to_string(e.id) + " dn [" + fuzz::printable(e.dn) + "]" +
                    (entry_is_packed(e) ? " packed\n" : "\n");
  for (AttrRef a : entry_attrs(e)) {
    for (std::string_view v : a.values)
      out += "  " + fuzz::printable(a.type) + " = [" + fuzz::printable(v) + "]\n";
    if (a.values.empty()) out += "  " + fuzz::printable(a.type) + " (no values)\n";
  }
  return out;
}

bool same_entry(const Entry& a, const Entry& b) {
  if (a.dn != b.dn || a.id != b.id) return false;
  EntryAttrs xs = entry_attrs(a), ys = entry_attrs(b);
  auto x = xs.begin(), y = ys.begin();
  for (; x != xs.end() && y != ys.end(); ++x, ++y) {
    if (!ascii_caseeq((*x).type, (*y).type) || (*x).values.to_array() != (*y).values.to_array())
      return false;
  }
  return x == xs.end() && y == ys.end();
}

// The packed reader reads what the listed reader reads, syntaxes included.
void require_same_reading(std::string_view input) {
  std::unique_ptr<Entry> listed = str2entry(std::string(input));
  std::unique_ptr<Entry> packed = str2entry_packed(std::string(input));
  bool same = (listed == nullptr) == (packed == nullptr);
  if (same && listed) {
    same = same_entry(*listed, *packed);
    EntryAttrs xs = entry_attrs(*listed), ys = entry_attrs(*packed);
    for (auto x = xs.begin(), y = ys.begin(); same && x != xs.end(); ++x, ++y) {
      same = (*x).type == (*y).type && (*x).syntax == (*y).syntax;
    }
  }
  if (!same) {
    fprintf(stderr, "the packed reader read another entry\ninput:\n%s\n",
            fuzz::printable(input).c_str());
    if (listed) fprintf(stderr, "listed:\n%s", describe(*listed).c_str());
    if (packed) fprintf(stderr, "packed:\n%s", describe(*packed).c_str());
    abort();
  }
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
  require_same_reading(input);

  auto pieces = fuzz::split(input, '\0', 65);
  Entry built;
  built.dn = pieces[0];
  built.id = static_cast<EntryId>(size);
  for (size_t i = 1; i + 1 < pieces.size(); i += 2) {
    if (pieces[i].empty() || pieces[i + 1].empty()) continue;
    attr_merge(&built, pieces[i], {std::string(pieces[i + 1])});
  }
  if (storable(built)) {
    require_round_trip(built);
    const std::string text = entry_to_text(built, true);
    if (entry_pack(&built) && entry_to_text(built, true) != text) {
      fprintf(stderr, "a packed entry wrote another text\n%s", describe(built).c_str());
      abort();
    }
  }
  return 0;
}
