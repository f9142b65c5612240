// The per-connection list of outstanding operations, and the abandon and unbind
// handlers.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "frontend/operation.h"

namespace quarvel {

struct Connection;

// Process-wide counts of operation threads started and finished (cn=monitor reads
// them); each is counted on its own, so a reader sees no single instant of both.
extern std::atomic<long> ops_initiated;
extern std::atomic<long> ops_completed;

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
