// Entries: one directory entry in memory.
//
// An Entry owns its DN and its whole attribute list, in one of two forms: listed (an
// Attribute list, which the attribute operations of attr.h change) or packed (one
// block, read only; see packed_attrs.h). The entry cache packs what it reads from the
// store; an entry being built or changed is listed. Readers walk either form with
// entry_attrs and entry_find_attr. The four cache fields belong to the entry cache,
// which alone reads and writes them; a new entry has them at 0 and null. Entries that
// the cache holds are destroyed only by the cache.
#pragma once

#include <atomic>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "model/attr.h"
#include "model/entry_id.h"
#include "model/packed_attrs.h"

namespace quarvel {

// The reference count of a cached entry, read and assigned as a number. It shares one
// atomic word with two flags of the entry cache (the entry has left the cache; it was
// used since the cache's clock last passed it), so that whoever gives back the last
// reference learns in the same step whether the entry is now theirs to destroy.
struct CacheRefCount {
  static constexpr uint32_t kCountMask = 0x3fffffff;
  static constexpr uint32_t kLeftCache = 0x40000000;
  static constexpr uint32_t kUsed = 0x80000000;

  CacheRefCount& operator=(int32_t count) {
    word.store(static_cast<uint32_t>(count) & kCountMask, std::memory_order_relaxed);
    return *this;
  }
  operator int32_t() const {
    return static_cast<int32_t>(word.load(std::memory_order_relaxed) & kCountMask);
  }

  std::atomic<uint32_t> word{0};
};

struct Entry {
  Entry() = default;
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

  // The DN as received in the add request or read from the stored text, not
  // normalised. Empty when the entry has no DN.
  std::string dn;
  // First attribute of the list, in order of creation; null when there is none or
  // the entry is packed.
  std::unique_ptr<Attribute> attrs;
  // The attributes in one block when the entry is packed (then attrs is null).
  PackedAttrs packed;
  // The entry's identifier; 0 when unknown.
  EntryId id = 0;

  // Entry-cache fields (see the entry cache for their meaning).
  uint8_t cache_state = 0;
  CacheRefCount ref_count;
  uint32_t cache_hash = 0;    // the hash of the DN the cache filed the entry by
  Entry* lru_next = nullptr;  // towards the tail, where the cache's clock hand stands
  Entry* lru_prev = nullptr;  // towards the head, where entries are linked in
};

// Frees the DN, every attribute and the record. Accepts null.
inline void entry_destroy(Entry* entry) { delete entry; }

// True when the entry's attributes are in the packed form.
inline bool entry_is_packed(const Entry& e) { return e.packed.has_block(); }

// A listed attribute read as an AttrRef.
inline AttrRef attr_ref(const Attribute& a) {
  return AttrRef{a.type, a.syntax, ValuesRef(&a.values)};
}

// The attributes of an entry in order, in either form:
//   for (AttrRef a : entry_attrs(e)) ...
// Valid while the entry does not change.
class EntryAttrs {
 public:
  explicit EntryAttrs(const Entry& e) : e_(&e) {}
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = AttrRef;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = AttrRef;
    iterator() = default;
    iterator(const Entry* e, const Attribute* listed, size_t index)
        : e_(e), listed_(listed), index_(index) {}
    AttrRef operator*() const {
      return listed_ != nullptr ? attr_ref(*listed_) : e_->packed.attr(index_);
    }
    iterator& operator++() {
      if (listed_ != nullptr) {
        listed_ = listed_->next.get();
      } else {
        ++index_;
      }
      return *this;
    }
    bool operator==(const iterator& other) const {
      return listed_ == other.listed_ && index_ == other.index_;
    }

   private:
    const Entry* e_ = nullptr;
    const Attribute* listed_ = nullptr;
    size_t index_ = 0;
  };
  iterator begin() const { return iterator(e_, e_->attrs.get(), 0); }
  iterator end() const { return iterator(e_, nullptr, e_->packed.attr_count()); }

 private:
  const Entry* e_;
};
inline EntryAttrs entry_attrs(const Entry& e) { return EntryAttrs(e); }

// The entry's first attribute whose type equals type ignoring ASCII case, in either
// form; or nothing.
std::optional<AttrRef> entry_find_attr(const Entry& e, std::string_view type);

// Packs a listed entry's attributes into one block (the list is freed). Returns false,
// leaving the entry listed, when the list does not fit the packed layout. A packed
// entry stays as it is (true).
bool entry_pack(Entry* e);

// Turns a packed entry back into a listed one (a listed entry stays as it is).
void entry_unpack(Entry* e);

// A listed copy of the entry (DN, id and every attribute, in either form); the cache
// fields of the copy are new.
std::unique_ptr<Entry> entry_dup(const Entry& e);

}  // namespace quarvel
