// The host lookups of new clients. Each reverse lookup runs on a thread of its own, so
// a slow resolver holds up only its own client: nothing of that client is read until
// its lookup ends or HOST_LOOKUP_TIME_LIMIT passes (its owner gives it up then).
#pragma once

#include <string>

#include "platform/process_locks.h"
#include "platform/thread.h"

namespace quarvel {

struct Connection;

// Starts the host lookup of the client just accepted into slot (by the acceptor): the
// client's address is recorded, and its lookup_for set while the name is looked up.
void host_lookup_begin(int slot);

// Ends the lookup of the client connid in c with host ("" when none or given up):
// records the host name, logs the connection line and lets the owner read. False when
// the lookup had already ended or the slot no longer holds connid.
bool host_lookup_finish_locked(Connection& c, int connid, const std::string& host)
    REQUIRES(connections_lock);

// At the shutdown: waits (a bounded time) until no lookup thread is left.
void host_lookup_wait_all();

}  // namespace quarvel
