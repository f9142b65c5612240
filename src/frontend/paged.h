// The paged results and server-side sort controls of a search (version 3): their
// values on the wire, and the paged searches a connection holds open between pages.
//
// Paged results request and response value: SEQUENCE { INTEGER size, OCTET STRING
// cookie }. Sort request value: SEQUENCE OF SEQUENCE { OCTET STRING attributeType,
// [0] orderingRule OPTIONAL, [1] BOOLEAN reverseOrder DEFAULT FALSE }; sort response
// value: SEQUENCE { ENUMERATED sortResult, [0] attributeType OPTIONAL }.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/request.h"
#include "frontend/connection_limits.h"
#include "platform/thread.h"

namespace quarvel {

inline constexpr const char* kPagedResultsOid = "1.2.840.113556.1.4.319";
inline constexpr const char* kSortRequestOid = "1.2.840.113556.1.4.473";
inline constexpr const char* kSortResponseOid = "1.2.840.113556.1.4.474";

// Paged searches one connection may hold open; opening one more drops the oldest.
inline constexpr size_t kPagedSearchesPerConnection = 8;
// A paged search not continued for this long is dropped (when the connection next
// takes or keeps one).
inline constexpr int64_t kPagedSearchIdleMs = 600 * 1000;
// Keys one sort request may give.
inline constexpr size_t kSortMaxKeys = 8;

struct PagedRequest {
  int32_t size = 0;
  std::string cookie;
};

// Decodes a paged results request value; false when it is malformed (also for a
// negative size or bytes after the sequence).
bool paged_request_decode(std::string_view value, PagedRequest* out);
// The value of the paged results response control.
std::string paged_response_encode(int32_t estimate, std::string_view cookie);

struct SortRequestKey {
  std::string type;
  std::optional<std::string> ordering_rule;
  bool reverse = false;
};

// Decodes a sort request value; false when it is malformed or holds no key.
bool sort_request_decode(std::string_view value, std::vector<SortRequestKey>* out);
// The value of the sort response control; attribute null: none named.
std::string sort_response_encode(int result, const std::string* attribute);

// True when the ordering rule (a name or numeric OID, any case) is the one an attribute
// of the syntax is ordered by here.
bool sort_rule_is_default(std::string_view rule, int syntax);

// A response control, and the Controls element [0] of a message carrying them.
struct ResponseControl {
  std::string type;
  std::string value;
};
std::string response_controls_encode(const std::vector<ResponseControl>& controls);

// What a paged search's requests must keep from page to page (base, scope, filter,
// attributes, sort, identity), gathered field by field and kept as a digest, so that
// an open search holds 32 bytes of it however large the request was.
class PagedSignature {
 public:
  // Adds one field (its length first, so that fields never run into each other).
  void add(std::string_view field);
  // The SHA-256 digest of the fields added.
  std::string digest() const;

 private:
  std::string fields_;
};

// One paged search held open between pages: its cookie, the digest of what the
// request must stay (PagedSignature) and the database's resume state.
struct OpenPagedSearch {
  std::string cookie;
  std::string signature;
  SearchPaging paging;
  int64_t kept_ms = 0;  // when it was last kept open (monotonic_ms)
};

// The paged searches of one connection, owned by its slot: taken out by the search
// that continues one, kept again when more pages follow, all freed when the connection
// closes. Connection ids only grow, so a search of an earlier client of the slot that
// ends after the close finds its id closed and keeps nothing.
class PagedSearches {
 public:
  // The open search of the client with the cookie, taken out; null when there is none.
  // Searches idle for kPagedSearchIdleMs at now_ms are dropped first, here and in keep.
  std::unique_ptr<OpenPagedSearch> take(int connid, std::string_view cookie,
                                        int64_t now_ms = monotonic_ms()) EXCLUDES(lock_);
  // Keeps a search open for the client under a new cookie (stored through *cookie),
  // dropping its oldest when it already holds kPagedSearchesPerConnection. Nothing is
  // kept for a closed connection (*cookie is then empty).
  void keep(int connid, std::unique_ptr<OpenPagedSearch> search, std::string* cookie,
            int64_t now_ms = monotonic_ms()) EXCLUDES(lock_);
  // Frees what the client holds; called when its connection closes.
  void close(int connid) EXCLUDES(lock_);
  // How many searches are open, and the bytes their states hold.
  size_t count() EXCLUDES(lock_);
  size_t memory_size() EXCLUDES(lock_);

 private:
  // Forgets what an earlier client of the slot left, and moves the searches idle too
  // long at now_ms into *expired (freed by the caller after the lock is given back).
  void adopt(int connid, int64_t now_ms, std::vector<std::unique_ptr<OpenPagedSearch>>* expired)
      REQUIRES(lock_);

  Mutex lock_;
  int owner_ GUARDED_BY(lock_) = -1;   // the connection id the searches belong to
  int closed_ GUARDED_BY(lock_) = -1;  // the highest connection id closed
  uint64_t next_cookie_ GUARDED_BY(lock_) = 1;
  std::vector<std::unique_ptr<OpenPagedSearch>> open_ GUARDED_BY(lock_);  // oldest first
};

}  // namespace quarvel
