// Entries: one directory entry in memory.
//
// An Entry owns its DN and its whole attribute list. The four cache fields belong to
// the entry cache, which alone reads and writes them; a new entry has them at 0 and
// null. Entries that the cache holds are destroyed only by the cache.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "model/attr.h"
#include "model/entry_id.h"

namespace quarvel {

struct Entry {
  Entry() = default;
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

  // The DN as received in the add request or read from the stored text, not
  // normalised. Empty when the entry has no DN.
  std::string dn;
  // First attribute of the list, in order of creation; null when there is none.
  std::unique_ptr<Attribute> attrs;
  // The entry's identifier; 0 when unknown.
  EntryId id = 0;

  // Entry-cache fields (see the entry cache for their meaning).
  uint8_t cache_state = 0;
  int32_t ref_count = 0;
  Entry* lru_next = nullptr;  // towards the least recently used end
  Entry* lru_prev = nullptr;  // towards the most recently used end
};

// Frees the DN, every attribute and the record. Accepts null.
inline void entry_destroy(Entry* entry) { delete entry; }

}  // namespace quarvel
