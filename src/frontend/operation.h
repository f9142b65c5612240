// One outstanding request of a connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "backend/update_context.h"
#include "ber/ber.h"
#include "model/strarray.h"
#include "platform/thread.h"

namespace quarvel {

// Lives from the moment its request is read until its thread ends. The list of a
// connection (through `next`) changes only under the connection's ops_lock; the
// abandoned flag only under abandon_lock.
struct Operation {
  std::unique_ptr<BerBuffer> request;  // whole message, read position at the request
  int msgid = 0;
  uint32_t tag = 0;  // request tag
  time_t time = 0;   // current_time when made
  std::string dn;    // bound DN when read; "" when anonymous
  // The client's address and host name when read: copies, so that a later client in
  // the same slot never changes what a running operation sees.
  std::string client_addr;
  std::string client_host;
  int opid = 0;    // the connection's operation count when read
  int connid = 0;  // id of the connection it came from
  Operation* next = nullptr;
  int abandoned GUARDED_BY(abandon_lock) = 0;
  size_t request_end = 0;  // offset one past the request element: the controls follow
  // Whether its end counts as activity of the client for the slot-reclaim rule and the
  // idle time limit: not for an abandon, nor for a request answered protocolError.
  // Touched only by the operation's own thread.
  bool renews_slot = true;
  // The context it runs in, set by whoever starts it and read by the send path: true
  // when the connection's owner runs it itself (a wait for the client to drain is then
  // the owner's own poll, not a wake-up from it), and whether a search entry may be
  // kept back to go out with the next message (while operation_run runs it, which
  // sends what is left at its end).
  bool on_owner = false;
  bool may_defer = false;
  int input_looks = 0;  // abandoned() calls so far, on the owner (see responder.cc)
  // Set when its result is about to be written: from then on nothing more of it goes
  // to the client, so a StartTLS that comes after the answer does not count it as
  // outstanding while its thread winds down.
  std::atomic<bool> answered{false};
  Mutex abandon_lock;
  // The requested attribute names of a search, made for fast tests by the first entry
  // sent; touched only by the operation's own thread.
  std::unique_ptr<StrarrayLookup> requested_names;
  const void* requested_names_source = nullptr;  // the array it was made from
  // Response controls (an encoded Controls element) that a result of this operation
  // carries when its sender gives none: a paged or sorted search answered by the
  // front end itself (the root entry, cn=subschema, ...). Its own thread only.
  std::string default_result_controls;
  // What an update carries into the database (its replication record); its own
  // thread only.
  UpdateContext update;
};

}  // namespace quarvel
