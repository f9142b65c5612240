// The operations list of a connection, and the abandon and unbind handlers.
#include "frontend/operations.h"

#include "backend/backend.h"
#include "frontend/connection.h"
#include "frontend/handlers.h"
#include "frontend/listener.h"
#include "frontend/responder.h"
#include "platform/clock.h"
#include "platform/debug_log.h"
#include "platform/thread.h"

namespace quarvel {

std::atomic<long> ops_initiated{0};
std::atomic<long> ops_completed{0};

Operation* op_create(Operation** list, std::unique_ptr<BerBuffer> request, int msgid, uint32_t tag,
                     const char* dn, int opid, int connid) {
  Operation** link = list;
  while (*link != nullptr) link = &(*link)->next;
  auto* op = new Operation;
  op->request = std::move(request);
  op->msgid = msgid;
  op->tag = tag;
  op->dn = dn != nullptr ? dn : "";
  op->time = current_time_get();
  op->opid = opid;
  op->connid = connid;
  op->next = nullptr;
  // An abandon is no sign that the client makes use of its slot.
  op->renews_slot = tag != 0x50 && tag != 0x70;
  *link = op;
  return op;
}

void op_destroy(Operation* op) { delete op; }

void op_delete(Operation** list, Operation* op) {
  Operation** link = list;
  while (*link != nullptr && *link != op) link = &(*link)->next;
  if (*link == nullptr) {
    debug_log(LOG_ANY, "op_delete: can't find op %d\n", op->msgid);
    return;
  }
  *link = op->next;
  op_destroy(op);
}

void do_abandon(Connection* conn, Operation* op) {
  debug_log(LOG_TRACE, "do_abandon\n");
  int32_t id = 0;
  if (ber_scanf(op->request.get(), "i", &id) == BER_ERROR) {
    debug_log(LOG_ANY, "ber_scanf failed\n");
    return;
  }
  bool found = false;
  {
    MutexGuard guard(conn->ops_lock);
    for (Operation* o = conn->ops; o != nullptr && !found; o = o->next) {
      if (o->msgid == id) {
        MutexGuard mark(o->abandon_lock);
        o->abandoned = 1;
        found = true;
      }
    }
  }
  // Written once the operation is marked, so that whoever reads these lines knows the
  // abandon has taken effect.
  debug_log(LOG_ARGS, "do_abandon: id %d\n", id);
  debug_log(LOG_STATS, "conn=%d op=%d ABANDON msg=%d\n", op->connid, op->opid, id);
  if (!found) debug_log(LOG_TRACE, "do_abandon: op not found\n");
}

void do_unbind(Connection* conn, Operation* op) {
  debug_log(LOG_TRACE, "do_unbind\n");
  debug_log(LOG_STATS, "conn=%d op=%d UNBIND\n", op->connid, op->opid);
  backend_unbind_all(requester_of(conn, op));
  connection_close(conn, op->connid, op->opid);
}

}  // namespace quarvel
