// The order rules of the changes a feeder has in flight to one replica at once.
//
// A replica runs each request on a thread of its own, so two changes in flight may be
// applied in either order. The feeder therefore sends a change while earlier ones are
// unanswered only when it touches none of what they touch: a change waits for every
// earlier change in flight to the same entry (normalised DN), to its parent, or (for a
// delete or a rename) to any entry of the subtree it removes or moves. Adds also go
// one at a time among themselves: a replica numbers its entries in the order their
// adds arrive, and so keeps the master's order (its export reads as the master's).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace quarvel {

struct ReplogRecord;

// Changes go to a replica over up to kLinksPerReplica connections, at most
// kMaxChangesPerLink in flight (sent, answer not taken) on each: a server runs the
// requests of several connections side by side more readily than those of one. A new
// connection is taken into use only while the ones in use are full.
inline constexpr size_t kLinksPerReplica = 8;
inline constexpr size_t kMaxChangesPerLink = 4;
inline constexpr size_t kMaxChangesInFlight = kLinksPerReplica * kMaxChangesPerLink;
// Changes go out at most this many records past the oldest one not done yet: a change
// whose answer is slow holds up at most this many records behind it (which keeps the
// feeder's look-ups in its window short).
inline constexpr size_t kMaxRecordsAhead = 1024;

// What one change touches, as normalised (upper-cased) DNs.
struct ChangeScope {
  std::vector<std::string> entries;   // written: the target, and a rename's new DN
  std::vector<std::string> parents;   // the parents of those (the add's, the move's new one)
  std::vector<std::string> subtrees;  // removed or moved whole: a delete's and a rename's DNs
  bool adds = false;                  // makes a new entry (which the replica numbers)
};

ChangeScope change_scope(const ReplogRecord& rec);

// True when the two changes must reach the replica one after the other.
bool changes_conflict(const ChangeScope& a, const ChangeScope& b);

}  // namespace quarvel
