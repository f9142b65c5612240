// What a database is handed for one request: the Responder through which it answers
// and learns who asks, and for a search the whole request in one record.
//
// The front end implements Responder for a client's operation; tests implement it to
// record what a database sends.
#pragma once

#include <cstddef>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "ber/octet_string.h"
#include "model/requester.h"

namespace quarvel {

struct Backend;
struct Entry;
struct Filter;
struct UpdateContext;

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

  // The operation's own update state (update_context.h): its replication record. Null
  // for a requester without one (nothing is then logged for its update).
  virtual UpdateContext* update_context() { return nullptr; }

 protected:
  ~Responder() = default;
};

// One key of a sorted search: entries are ordered by the values of the type under its
// syntax's ordering, the least value of each entry first (the greatest with reverse).
struct SortKey {
  std::string type;  // canonical (lower case)
  bool reverse = false;
};

// What a database keeps between the pages of a paged search: its own record, made and
// read only by the database that served the first page. It holds entry ids (the
// candidates, or the sorted matches), never entries.
class SearchResumeState {
 public:
  virtual ~SearchResumeState() = default;
  // Bytes this state holds, for the statistics.
  virtual size_t memory_size() const = 0;
};

// The paging and sorting asked for by a search's controls. The front end fills the
// request fields and keeps the record (with the resume state) between pages; the
// database reads them and fills the outcome before it sends the search's result.
struct SearchPaging {
  // Paging: entries this page may return (at least 1), or 0 when the search is not
  // paged (then only sorting is asked for).
  int page_size = 0;
  // Entries the whole paged search may return (the client's size limit and the
  // server's paged limit), -1 for no bound. Reaching it ends the search with
  // sizeLimitExceeded.
  int total_limit = -1;
  // Entries earlier pages returned; the database adds those of this page.
  int returned = 0;
  // Sort keys, most significant first; empty: no sorting. A critical sort that cannot
  // be done ends the search with the failure; a non-critical one leaves it unsorted.
  std::vector<SortKey> sort;
  bool sort_critical = false;
  // Matches a sort may hold; 0: the database's own bound.
  size_t sort_max_entries = 0;
  // Null on the first page. Set by the database when more pages follow, reset at the end.
  std::unique_ptr<SearchResumeState> state;

  // Outcome: the sort's result code for the response control (0 success, 11 too many
  // entries to sort, 53 not sorted) and the number of entries when it is known (a
  // sorted search), else 0.
  int sort_result = 0;
  int total_estimate = 0;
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
  // Paging or sorting controls; null for a plain search.
  SearchPaging* paging = nullptr;
};

}  // namespace quarvel
