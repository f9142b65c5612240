// The front end's Responder: a database's answers to one client operation go out on
// the operation's connection, through the result functions.
#pragma once

#include <functional>
#include <string>

#include "backend/request.h"

namespace quarvel {

struct Connection;
struct Operation;

// Who made the operation: its bound DN, the client's address and host name (the
// operation's own copies, made when it was read) and the connection id. The views
// stay valid while the operation runs.
Requester requester_of(const Connection* conn, const Operation* op);

class OperationResponder final : public Responder {
 public:
  OperationResponder(Connection* conn, Operation* op);
  OperationResponder(const OperationResponder&) = delete;
  OperationResponder& operator=(const OperationResponder&) = delete;

  const Requester& requester() const override { return requester_; }
  int ldap_version() const override;
  time_t request_time() const override;
  bool abandoned() const override;
  void send_result(int err, const char* matched, const char* text) override;
  void send_search_result(int err, const char* matched, const char* text,
                          int nentries) override;
  int send_entry(Backend* be, Entry* e, const std::vector<std::string>* attrs,
                 int attrs_only) override;
  int send_reference(const ValueArray& urls) override;
  UpdateContext* update_context() override;

  // Makes the result that ends a search carry response controls: the function gives
  // the encoded Controls element for the result code, or "" for none.
  void set_result_controls(std::function<std::string(int err)> controls) {
    result_controls_ = std::move(controls);
  }

 private:
  Connection* conn_;
  Operation* op_;
  Requester requester_;
  std::function<std::string(int err)> result_controls_;
};

}  // namespace quarvel
