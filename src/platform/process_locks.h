// The process-wide locks of the front end's shared state, objects from process start
// (nothing creates them). What each guards is annotated where the state is declared
// (frontend/connection.h, frontend/listener.h); their order is in docs/architecture.md.
#pragma once

#include "platform/thread.h"

namespace quarvel {

// The connection table: which slots are open, for whom, and the slot rules.
extern Mutex connections_lock;
// The count of running request threads and the writers waiting for a client to drain.
extern Mutex active_threads_lock;

}  // namespace quarvel
