// The packed form of an entry's attributes: the whole list held in one allocation,
// read in place. The entry cache keeps the entries it reads from the store this way
// (a few hundred bytes each instead of one allocation per attribute and per value);
// code that changes an entry works on an unpacked copy (an Attribute list).
//
// Layout of the one block (native byte order):
//   uint32 attr_count, uint32 value_count, uint32 block_size, uint32 types_size;
//   attr_count slots {uint32 first_value; uint16 type_offset; uint16 syntax};
//   the types, each followed by a NUL (types_size bytes in all, at most 65,535);
//   zero to three bytes up to a multiple of 4;
//   value_count + 1 uint32 value offsets from the block's start (the last one is the
//                     end of the last value's NUL);
//   the values, each followed by a NUL, end to end in order.
// Type k starts type_offset bytes into the types and ends at its NUL; value i is the
// bytes from offset i up to one before offset i + 1 (its NUL), so a value may hold
// NULs of its own; the values of attribute k are those from its first_value up to
// the next attribute's (value_count after the last). A bench person (8 attributes,
// 10 values, 330 bytes of stored text) packs into about 430 bytes.
//
// AttrRef and ValuesRef read one attribute in either form, packed or listed, so that
// readers (filter tests, access checks, sending an entry) need not know which form an
// entry is in; entry.h walks an entry's attributes with them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <span>
#include <string_view>

#include "model/attr.h"

namespace quarvel {

class PackedAttrs;

// A uint32 stored at p (any alignment), read without breaking the aliasing rules.
inline uint32_t packed_load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The values of one attribute, in either form. Each value read is followed in memory
// by a NUL (not counted in its size), so string syntaxes may read it as C text.
class ValuesRef {
 public:
  ValuesRef() = default;
  explicit ValuesRef(const ValueArray* list) : list_(list), count_(list->size()) {}
  // count values of a packed block at base, offsets pointing at the first one's offset.
  ValuesRef(const char* base, const char* offsets, size_t count)
      : base_(base), offsets_(offsets), count_(count) {}

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  std::string_view operator[](size_t i) const {
    if (list_ != nullptr) return (*list_)[i];
    const uint32_t from = packed_load32(offsets_ + 4 * i);
    return std::string_view(base_ + from, packed_load32(offsets_ + 4 * (i + 1)) - from - 1);
  }
  // A copy as a value array, for callers that keep or change the values.
  ValueArray to_array() const;

  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;
    iterator() = default;
    iterator(const ValuesRef* values, size_t i) : values_(values), i_(i) {}
    std::string_view operator*() const { return (*values_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++i_;
      return before;
    }
    bool operator==(const iterator& other) const { return i_ == other.i_; }

   private:
    const ValuesRef* values_ = nullptr;
    size_t i_ = 0;
  };
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, count_); }

 private:
  const ValueArray* list_ = nullptr;
  const char* base_ = nullptr;
  const char* offsets_ = nullptr;
  size_t count_ = 0;
};

// One attribute of an entry, in either form: its canonical type, its syntax and its
// values. Valid while the entry is and does not change.
struct AttrRef {
  std::string_view type;  // followed by a NUL
  int syntax = 0;
  ValuesRef values;
};

// An attribute list in one block (see the layout above). Move-only; an empty
// PackedAttrs (the default) holds no attributes and no block.
class PackedAttrs {
 public:
  PackedAttrs() = default;
  PackedAttrs(PackedAttrs&& other) noexcept : block_(std::move(other.block_)) {}
  PackedAttrs& operator=(PackedAttrs&& other) noexcept {
    block_ = std::move(other.block_);
    return *this;
  }

  // Packs the list starting at first, in order, every value as it is (empty values
  // and attributes without values included). Returns false, leaving *out unchanged,
  // when the list does not fit the layout (types of 64 KB or more in all, a syntax
  // that does not fit 16 bits, or more than 4 GB in all).
  static bool pack(const Attribute* first, PackedAttrs* out);

  // The same from pieces: the attributes in order, and every value with the index of
  // its attribute (values of one attribute keep their order; attributes may take
  // turns, as in a stored text where a type comes back).
  struct AttrSpec {
    std::string_view type;
    int syntax = 0;
  };
  struct ValueSpec {
    uint32_t attr;
    std::string_view bytes;
  };
  static bool pack(std::span<const AttrSpec> attrs, std::span<const ValueSpec> values,
                   PackedAttrs* out);

  bool has_block() const { return block_ != nullptr; }
  size_t attr_count() const { return has_block() ? header(0) : 0; }
  // Attribute i, 0 <= i < attr_count().
  AttrRef attr(size_t i) const;
  // The first attribute whose type equals type ignoring ASCII case, or false.
  bool find(std::string_view type, AttrRef* found) const;
  // The block's size in bytes (0 without a block).
  size_t block_size() const;
  // Appends an Attribute copy of every attribute to the empty link *link, in order.
  void unpack(std::unique_ptr<Attribute>* link) const;

 private:
  struct Slot {
    uint32_t first_value;
    uint16_t type_offset;
    uint16_t syntax;
  };
  static_assert(sizeof(Slot) == 8);
  static constexpr size_t kHeader = 4 * sizeof(uint32_t);
  uint32_t header(int i) const { return packed_load32(block_.get() + 4 * i); }
  Slot slot(size_t i) const {
    Slot s;
    std::memcpy(&s, block_.get() + kHeader + i * sizeof(Slot), sizeof s);
    return s;
  }
  const char* types() const { return block_.get() + kHeader + attr_count() * sizeof(Slot); }
  // The type of a slot, up to its NUL.
  std::string_view type_of(const Slot& s, size_t i) const {
    const size_t end = i + 1 < attr_count() ? slot(i + 1).type_offset : header(3);
    return std::string_view(types() + s.type_offset, end - s.type_offset - 1);
  }
  const char* offsets() const {
    const size_t at = kHeader + attr_count() * sizeof(Slot) + header(3);
    return block_.get() + (at + 3) / 4 * 4;
  }
  const char* bytes() const { return block_.get(); }

  std::unique_ptr<char[]> block_;
};

}  // namespace quarvel
