// Who makes a request: what access decisions and filter tests may ask about the
// client. The views point into the request's connection and operation, which outlive
// every decision made for it.
#pragma once

#include <string_view>

namespace quarvel {

struct Requester {
  std::string_view dn;           // the bound DN when the request was read; "" anonymous
  std::string_view client_addr;  // dotted IPv4 or IPv6 address text; "" when unknown
  std::string_view client_host;  // lower-case host name; "" when unknown
  int connid = 0;                // the connection's id, for log lines
  bool tls = false;              // the request came over an encrypted connection
};

}  // namespace quarvel
