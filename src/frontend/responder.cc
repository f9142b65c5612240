// The front end's Responder (see responder.h).
#include "frontend/responder.h"

#include "frontend/connection.h"
#include "frontend/operation.h"
#include "frontend/owner.h"
#include "frontend/result.h"

namespace quarvel {

namespace {

// How many looks at the abandoned flag of an operation the owner runs go by between
// two looks at the client's socket (a receive that usually finds nothing).
constexpr int kInputLookInterval = 16;

}  // namespace

Requester requester_of(const Connection* conn, const Operation* op) {
  // The transport changes only between requests (nothing is read while a StartTLS
  // runs), so what it is now is what the request came over.
  return Requester{op->dn, op->client_addr, op->client_host, op->connid, conn->tls_active.load()};
}

OperationResponder::OperationResponder(Connection* conn, Operation* op)
    : conn_(conn), op_(op), requester_(requester_of(conn, op)) {}

int OperationResponder::ldap_version() const { return conn_->ldap_version; }

time_t OperationResponder::request_time() const { return op_->time; }

bool OperationResponder::abandoned() const {
  // Run by the connection's owner: now and then it reads what the client sent, so an
  // abandon of this operation is seen while it runs.
  if (op_->on_owner && ++op_->input_looks % kInputLookInterval == 0) {
    owner_look_at_input(conn_, op_->connid);
  }
  MutexGuard guard(op_->abandon_lock);
  return op_->abandoned != 0;
}

void OperationResponder::send_result(int err, const char* matched, const char* text) {
  if (result_controls_) {
    std::string controls = result_controls_(err);
    send_search_result_with_controls(conn_, op_, err, matched, text, 0, controls);
    return;
  }
  send_ldap_result(conn_, op_, err, matched, text);
}

void OperationResponder::send_search_result(int err, const char* matched, const char* text,
                                            int nentries) {
  if (result_controls_) {
    std::string controls = result_controls_(err);
    send_search_result_with_controls(conn_, op_, err, matched, text, nentries, controls);
    return;
  }
  ::quarvel::send_search_result(conn_, op_, err, matched, text, nentries);
}

int OperationResponder::send_entry(Backend* be, Entry* e, const std::vector<std::string>* attrs,
                                   int attrs_only) {
  return send_search_entry(be, conn_, op_, e, attrs, attrs_only);
}

UpdateContext* OperationResponder::update_context() { return &op_->update; }

int OperationResponder::send_reference(const ValueArray& urls) {
  return send_search_reference(conn_, op_, urls);
}

}  // namespace quarvel
