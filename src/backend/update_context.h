// The state one update operation carries from the front end through the database, in
// place of per-thread state: the operation may be handed from thread to thread (read
// on one, run on another), so what belongs to it travels with it.
//
// The front end keeps one with each operation (reachable through its Responder,
// request.h); the database's own per-update state (an ldbm transaction, ldbm_txn.h) is
// made by the database for the run of its body and passed explicitly.
#pragma once

#include <cstdint>
#include <string>

namespace quarvel {

struct Backend;

// The replication record of an update waiting for its success answer (replog.h).
struct ReplogPending {
  Backend* be = nullptr;  // null: nothing pending
  std::string dn;
  std::string change_lines;
  // The update's place in the log, taken when its change was committed.
  bool has_turn = false;
  std::uint64_t turn = 0;
};

struct UpdateContext {
  ReplogPending record;
};

}  // namespace quarvel
