// The packed attribute list: building the one block and reading it (see packed_attrs.h).
#include "model/packed_attrs.h"

#include <cstring>
#include <limits>

#include "model/text_case.h"

namespace quarvel {

ValueArray ValuesRef::to_array() const {
  ValueArray out;
  out.reserve(count_);
  for (std::string_view v : *this) out.emplace_back(v);
  return out;
}

bool PackedAttrs::pack(const Attribute* first, PackedAttrs* out) {
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  uint64_t attrs = 0;
  uint64_t values = 0;
  uint64_t text = 0;
  for (const Attribute* a = first; a != nullptr; a = a->next.get()) {
    if (a->type.size() > std::numeric_limits<uint16_t>::max()) return false;
    if (a->syntax < 0 || a->syntax > std::numeric_limits<uint16_t>::max()) return false;
    ++attrs;
    values += a->values.size();
    text += a->type.size() + 1;
    for (const OctetString& v : a->values) text += v.size() + 1;
  }
  const uint64_t fixed = kHeader + attrs * sizeof(Slot) + (values + 1) * sizeof(uint32_t);
  const uint64_t size = fixed + text;
  if (size > kMax) return false;

  auto block = std::make_unique_for_overwrite<char[]>(size);
  uint32_t header[3] = {static_cast<uint32_t>(attrs), static_cast<uint32_t>(values),
                        static_cast<uint32_t>(size)};
  std::memcpy(block.get(), header, sizeof header);
  char* slot_at = block.get() + sizeof header;
  char* offset_at = slot_at + attrs * sizeof(Slot);
  uint32_t pos = static_cast<uint32_t>(fixed);
  uint32_t value_index = 0;
  auto put = [&](std::string_view bytes) {
    if (!bytes.empty()) std::memcpy(block.get() + pos, bytes.data(), bytes.size());
    block[pos + bytes.size()] = '\0';
    pos += static_cast<uint32_t>(bytes.size() + 1);
  };
  // The types first, then every value in order: values lie end to end, so that each
  // one ends where the next begins.
  for (const Attribute* a = first; a != nullptr; a = a->next.get()) {
    const Slot slot{pos, value_index, static_cast<uint16_t>(a->type.size()),
                    static_cast<uint16_t>(a->syntax)};
    std::memcpy(slot_at, &slot, sizeof slot);
    slot_at += sizeof slot;
    put(a->type);
    value_index += static_cast<uint32_t>(a->values.size());
  }
  for (const Attribute* a = first; a != nullptr; a = a->next.get()) {
    for (const OctetString& v : a->values) {
      std::memcpy(offset_at, &pos, sizeof pos);
      offset_at += sizeof pos;
      put(v);
    }
  }
  std::memcpy(offset_at, &pos, sizeof pos);  // the end of the last value
  out->block_ = std::move(block);
  return true;
}

AttrRef PackedAttrs::attr(size_t i) const {
  const Slot s = slot(i);
  const uint32_t end = i + 1 < attr_count() ? slot(i + 1).first_value : header(1);
  AttrRef ref;
  ref.type = std::string_view(bytes() + s.type_offset, s.type_length);
  ref.syntax = s.syntax;
  ref.values = ValuesRef(bytes(), offsets() + 4 * size_t{s.first_value}, end - s.first_value);
  return ref;
}

bool PackedAttrs::find(std::string_view type, AttrRef* found) const {
  const size_t n = attr_count();
  for (size_t i = 0; i < n; ++i) {
    const Slot s = slot(i);
    if (s.type_length == type.size() &&
        ascii_caseeq(std::string_view(bytes() + s.type_offset, s.type_length), type)) {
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
