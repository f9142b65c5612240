// Entry identifiers.
#pragma once

#include <cstdint>

namespace quarvel {

// Identifies an entry within one database; allocated from 1 upward. 0 stands for
// "unknown" in an Entry and for the missing parent of top-level entries.
using EntryId = uint32_t;

// "No entry".
inline constexpr EntryId NO_ENTRY_ID = 0xFFFFFFFF;

}  // namespace quarvel
