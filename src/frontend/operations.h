// The per-connection list of outstanding operations, and the abandon and unbind
// handlers.
#pragma once

#include <cstdint>
#include <memory>

#include "frontend/operation.h"
#include "platform/startup_state.h"

namespace quarvel {

struct Connection;

// Process-wide counts of operation threads started and finished; guarded by
// op_counters_lock.
extern long ops_initiated GUARDED_BY(op_counters_lock);
extern long ops_completed GUARDED_BY(op_counters_lock);

// Makes a new operation and links it at the end of *list; it takes the request over.
// dn null counts as "". The time is current_time. REQUIRES: the connection's ops_lock.
Operation* op_create(Operation** list, std::unique_ptr<BerBuffer> request, int msgid, uint32_t tag,
                     const char* dn, int opid, int connid);

// Frees the operation with its request.
void op_destroy(Operation* op);

// Unlinks the operation (found by identity) from *list and destroys it. When it is
// not in the list, logs "op_delete: can't find op %d\n" and frees nothing.
// REQUIRES: the connection's ops_lock.
void op_delete(Operation** list, Operation* op);

}  // namespace quarvel
