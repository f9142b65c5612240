// What a database is handed for one request: the Responder through which it answers
// and learns who asks, and for a search the whole request in one record.
//
// The front end implements Responder for a client's operation; tests implement it to
// record what a database sends.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "ber/octet_string.h"
#include "model/requester.h"

namespace quarvel {

struct Backend;
struct Entry;
struct Filter;

class Responder {
 public:
  // Who made the request.
  virtual const Requester& requester() const = 0;
  // 3 when the client bound with LDAP version 3 ("ldapv3 on"), else 2: the form of
  // referrals depends on it.
  virtual int ldap_version() const = 0;
  // The cached clock when the request was read; time limits count from it.
  virtual time_t request_time() const = 0;
  // True once the client has abandoned the request: nothing more is sent for it.
  virtual bool abandoned() const = 0;

  // An LDAP result; a null matched DN or text counts as "".
  virtual void send_result(int err, const char* matched, const char* text) = 0;
  // The result that ends a search; nentries is used only in the log line.
  virtual void send_search_result(int err, const char* matched, const char* text,
                                  int nentries) = 0;
  // One search result entry, filtered by the access rules of be. Returns 0 when
  // written, 1 when not written but the search may go on, -1 when the client is gone
  // and the search should stop. attrs null means every attribute.
  virtual int send_entry(Backend* be, Entry* e, const std::vector<std::string>* attrs,
                         int attrs_only) = 0;
  // A search result reference carrying the URLs (version 3 clients). Returns as
  // send_entry does.
  virtual int send_reference(const ValueArray& urls) = 0;

 protected:
  ~Responder() = default;
};

// A search request, decoded and checked by the front end.
struct SearchRequest {
  std::string base;  // normalised
  int scope = 0;     // SCOPE_BASE, SCOPE_ONE_LEVEL or SCOPE_SUBTREE
  int deref = 0;     // as requested; aliases are not dereferenced
  int size_limit = 0;  // as requested; the database applies its own limits
  int time_limit = 0;
  Filter* filter = nullptr;  // never null
  std::string filter_text;   // the filter's printable form
  const std::vector<std::string>* attrs = nullptr;  // null: every attribute
  int attrs_only = 0;
  Requester requester;
};

}  // namespace quarvel
