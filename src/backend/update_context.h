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

// Where a database keeps the records of its committed changes until they are in the
// replication log file (replog.h): told once a record is in the file and synced.
class ReplogOutbox {
 public:
  // The record kept under key is in the log file and on disk, and so is every record
  // kept under a smaller key that was written at all: none of them is needed any more.
  virtual void appended(std::uint64_t key) = 0;

 protected:
  ~ReplogOutbox() = default;
};

// The replication record of an update waiting for its success answer (replog.h).
struct ReplogPending {
  Backend* be = nullptr;  // null: nothing pending
  std::string dn;
  std::string change_lines;
  // The update's place in the log, taken when its change was committed.
  bool has_turn = false;
  std::uint64_t turn = 0;
  // The whole record as the database kept it with its commit (empty: made when it is
  // written), and the outbox that holds it until then (null: none) with its key there.
  std::string text;
  ReplogOutbox* outbox = nullptr;
  std::uint64_t outbox_key = 0;
  // Set once the record is in the log file and synced: replog_pending_finish, after
  // the answer, lets the outbox know.
  bool in_log = false;
};

struct UpdateContext {
  ReplogPending record;
};

}  // namespace quarvel
