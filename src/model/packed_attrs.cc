// The packed attribute list: building the one block and reading it (see packed_attrs.h).
#include "model/packed_attrs.h"

#include <cstring>
#include <limits>
#include <vector>

#include "model/text_case.h"

namespace quarvel {

// Builds the block in two steps: the first checks the limits and adds up the sizes, the second
// copies the bytes into one allocation of exactly that size. Packing a list only turns it into
// specs for the piecewise form. Reading needs no parsing: a slot gives an attribute's type and
// first value, and the next slot, or the header after the last one, tells where they end. The
// views handed out point into the block and die with it; to_array and unpack make copies.
ValueArray ValuesRef::to_array() const {
  ValueArray out;
  out.reserve(count_);
  for (std::string_view v : *this) out.emplace_back(v);
  return out;
}

bool PackedAttrs::pack(const Attribute* first, PackedAttrs* out) {
  std::vector<AttrSpec> attrs;
  // Both vectors hold views into the list's strings, so the list must stay unchanged until the
  // block is built.
  std::vector<ValueSpec> values;
  for (const Attribute* a = first; a != nullptr; a = a->next.get()) {
    const uint32_t index = static_cast<uint32_t>(attrs.size());
    attrs.push_back(AttrSpec{a->type, a->syntax});
    for (const OctetString& v : a->values) values.push_back(ValueSpec{index, v});
  }
  return pack(attrs, values, out);
}

bool PackedAttrs::pack(std::span<const AttrSpec> attrs, std::span<const ValueSpec> values,
                       PackedAttrs* out) {
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  if (attrs.size() > kMax || values.size() >= kMax) return false;
  uint64_t types_size = 0;
  for (const AttrSpec& a : attrs) {
    if (a.syntax < 0 || a.syntax > std::numeric_limits<uint16_t>::max()) return false;
    types_size += a.type.size() + 1;
  }
  // Slots keep type offsets in 16 bits, and every offset is below this total.
  if (types_size > std::numeric_limits<uint16_t>::max()) return false;
  uint64_t text = 0;
  // first[k]: the index of attribute k's first value, once the values are grouped.
  std::vector<uint32_t> first(attrs.size() + 1, 0);
  bool grouped = true;  // the values already come attribute by attribute
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i].attr >= attrs.size()) return false;
    if (i > 0 && values[i].attr < values[i - 1].attr) grouped = false;
    // Counts go one place up so that the running sum below gives starts: values of attributes 0,
    // 1, 0 count to {0, 2, 1} and sum to {0, 2, 3}.
    first[values[i].attr + 1]++;
    text += values[i].bytes.size() + 1;
  }
  for (size_t k = 0; k < attrs.size(); ++k) first[k + 1] += first[k];
  const uint64_t types_at = kHeader + attrs.size() * sizeof(Slot);
  // Rounds up to a multiple of 4: two attributes with 6 bytes of types end at 38, so the offsets
  // start at 40.
  const uint64_t offsets_at = (types_at + types_size + 3) / 4 * 4;
  const uint64_t values_at = offsets_at + (values.size() + 1) * sizeof(uint32_t);
  const uint64_t size = values_at + text;
  if (size > kMax) return false;

  auto block = std::make_unique_for_overwrite<char[]>(size);
  const uint32_t header[4] = {static_cast<uint32_t>(attrs.size()),
                              static_cast<uint32_t>(values.size()), static_cast<uint32_t>(size),
                              static_cast<uint32_t>(types_size)};
  std::memcpy(block.get(), header, sizeof header);
  char* slot_at = block.get() + kHeader;
  char* offset_at = block.get() + offsets_at;
  std::memset(block.get() + types_at + types_size, 0, offsets_at - types_at - types_size);
  uint32_t pos = static_cast<uint32_t>(types_at);
  auto put = [&](std::string_view bytes) {
    // An empty view may have a null data pointer, which memcpy must not get even for zero bytes.
    if (!bytes.empty()) std::memcpy(block.get() + pos, bytes.data(), bytes.size());
    block[pos + bytes.size()] = '\0';
    pos += static_cast<uint32_t>(bytes.size() + 1);
  };
  // The types first, then every value in order: values lie end to end, so that each
  // one ends where the next begins.
  for (size_t k = 0; k < attrs.size(); ++k) {
    const Slot slot{first[k], static_cast<uint16_t>(pos - types_at),
                    static_cast<uint16_t>(attrs[k].syntax)};
    std::memcpy(slot_at, &slot, sizeof slot);
    slot_at += sizeof slot;
    put(attrs[k].type);
  }
  pos = static_cast<uint32_t>(values_at);
  auto put_value = [&](std::string_view bytes) {
    std::memcpy(offset_at, &pos, sizeof pos);
    offset_at += sizeof pos;
    put(bytes);
  };
  if (grouped) {
    for (const ValueSpec& v : values) put_value(v.bytes);
  } else {
    // Stable by attribute: the value positions of each attribute in turn.
    std::vector<uint32_t> order(values.size());
    // The next free place of each attribute: values of attributes 0, 1, 0 take places 0, 2, 1, so
    // they are written in the order 0, 2, 1.
    std::vector<uint32_t> next(first.begin(), first.end() - 1);
    for (size_t i = 0; i < values.size(); ++i)
      order[next[values[i].attr]++] = static_cast<uint32_t>(i);
    for (uint32_t i : order) put_value(values[i].bytes);
  }
  std::memcpy(offset_at, &pos, sizeof pos);  // the end of the last value
  // *out changes only here, after every check; its old block lives until then, so the specs may
  // point into it.
  out->block_ = std::move(block);
  return true;
}

AttrRef PackedAttrs::attr(size_t i) const {
  const Slot s = slot(i);
  // An attribute without values has the same start as its successor, which gives a count of 0.
  const uint32_t end = i + 1 < attr_count() ? slot(i + 1).first_value : header(1);
  AttrRef ref;
  ref.type = type_of(s, i);
  ref.syntax = s.syntax;
  ref.values = ValuesRef(bytes(), offsets() + 4 * size_t{s.first_value}, end - s.first_value);
  return ref;
}

bool PackedAttrs::find(std::string_view type, AttrRef* found) const {
  const size_t n = attr_count();
  for (size_t i = 0; i < n; ++i) {
    const Slot s = slot(i);
    if (ascii_caseeq(type_of(s, i), type)) {
      *found = attr(i);
      return true;
    }
  }
  return false;
}

size_t PackedAttrs::block_size() const { return has_block() ? header(2) : 0; }

void PackedAttrs::unpack(std::unique_ptr<Attribute>* link) const {
  const size_t n = attr_count();
  for (size_t i = 0; i < n; ++i) {
    const AttrRef a = attr(i);
    *link = std::make_unique<Attribute>();
    (*link)->type = std::string(a.type);
    (*link)->syntax = a.syntax;
    (*link)->values = a.values.to_array();
    link = &(*link)->next;
  }
}

}  // namespace quarvel
