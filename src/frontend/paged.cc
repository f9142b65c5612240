// Paged results and sort control values, and the open paged searches of a connection
// (see paged.h).
#include "frontend/paged.h"

#include <openssl/evp.h>
#include <strings.h>

#include <cstring>
#include <utility>

#include "ber/ber.h"
#include "model/value.h"
#include "platform/debug_log.h"

namespace quarvel {

namespace {

// Enters the element at the read position; true when it has the tag and its contents
// end at `last` or before it (stored through *end).
bool enter(BerBuffer* ber, uint32_t tag, size_t last, size_t* end) {
  uint32_t len = 0;
  // The position is compared with last before the subtraction: both are unsigned, so a header that
  // ran past last would otherwise wrap to a huge remainder and let any length through.
  if (ber_get_header(ber, &len) != tag || ber->pos > last || len > last - ber->pos) return false;
  *end = ber->pos + len;
  return true;
}

// Reads a string element with the tag that ends at `last` or before it.
bool read_string(BerBuffer* ber, uint32_t tag, size_t last, std::string* out) {
  uint32_t len = 0;
  if (ber_peek_tag(ber, &len) != tag) return false;
  // The bound is checked after the copy, so on false *out may already hold the string.
  return ber_get_string_dup(ber, out) == tag && ber->pos <= last;
}

// Appends one element of minimal length.
void put_tlv(std::string* out, uint8_t tag, std::string_view contents) {
  out->push_back(static_cast<char>(tag));
  size_t n = contents.size();
  // Lengths below 128 take one octet; longer ones take a count octet with the high bit set, then
  // the length, high octet first. 300 (0x012c) becomes 82 01 2c.
  if (n < 0x80) {
    out->push_back(static_cast<char>(n));
  } else {
    std::string octets;
    for (; n > 0; n >>= 8) octets.insert(octets.begin(), static_cast<char>(n & 0xff));
    out->push_back(static_cast<char>(0x80 | octets.size()));
    *out += octets;
  }
  out->append(contents);
}

// The contents octets of a minimal two's-complement integer.
std::string int_contents(int32_t value) {
  std::string bytes;
  uint32_t u = static_cast<uint32_t>(value);
  for (int i = 3; i >= 0; --i) bytes.push_back(static_cast<char>((u >> (8 * i)) & 0xff));
  // A leading octet goes only while the next one carries the same sign. 128 starts as 00 00 00 80
  // and ends as 00 80, since 80 alone would read as -128; -1 ends as ff, and 0 keeps its single
  // 00.
  while (bytes.size() > 1 && ((bytes[0] == 0 && (bytes[1] & 0x80) == 0) ||
                              (bytes[0] == static_cast<char>(0xff) && (bytes[1] & 0x80) != 0))) {
    bytes.erase(bytes.begin());
  }
  return bytes;
}

}  // namespace

bool paged_request_decode(std::string_view value, PagedRequest* out) {
  BerBuffer ber;
  ber_init_read(&ber, value);
  size_t end = 0;
  if (!enter(&ber, 0x30, ber.end, &end) || end != ber.end) return false;
  uint32_t len = 0;
  if (ber_peek_tag(&ber, &len) != 0x02 || ber_get_int(&ber, &out->size) != 0x02 || ber.pos > end ||
      out->size < 0) {
    return false;
  }
  // Nothing may follow the cookie inside the sequence. On false, *out can be partly filled.
  return read_string(&ber, 0x04, end, &out->cookie) && ber.pos == end;
}

// An empty cookie is still written as an element: estimate 0 with no cookie gives 30 05 02 01 00
// 04 00.
std::string paged_response_encode(int32_t estimate, std::string_view cookie) {
  std::string contents;
  put_tlv(&contents, 0x02, int_contents(estimate));
  put_tlv(&contents, 0x04, cookie);
  std::string out;
  put_tlv(&out, 0x30, contents);
  return out;
}

// On false, *out can still hold the keys decoded before the malformed one, so it counts only when
// the result is true.
bool sort_request_decode(std::string_view value, std::vector<SortRequestKey>* out) {
  out->clear();
  BerBuffer ber;
  ber_init_read(&ber, value);
  size_t end = 0;
  if (!enter(&ber, 0x30, ber.end, &end) || end != ber.end || ber.pos == end) return false;
  while (ber.pos < end) {
    size_t key_end = 0;
    SortRequestKey key;
    if (!enter(&ber, 0x30, end, &key_end) || !read_string(&ber, 0x04, key_end, &key.type) ||
        key.type.empty()) {
      return false;
    }
    uint32_t len = 0;
    // The position test comes before the peek so that the first octet of the next key is not taken
    // for an option of this one. The options are tried in tag order, so a rule placed after the
    // reverse flag is left unread and fails the key_end test below.
    if (ber.pos < key_end && ber_peek_tag(&ber, &len) == 0x80) {
      std::string rule;
      if (!read_string(&ber, 0x80, key_end, &rule) || rule.empty()) return false;
      key.ordering_rule = std::move(rule);
    }
    if (ber.pos < key_end && ber_peek_tag(&ber, &len) == 0x81) {
      int reverse = 0;
      if (len != 1 || ber_get_boolean(&ber, &reverse) != 0x81 || ber.pos > key_end) return false;
      key.reverse = reverse != 0;
    }
    if (ber.pos != key_end) return false;
    out->push_back(std::move(key));
  }
  return true;
}

std::string sort_response_encode(int result, const std::string* attribute) {
  std::string contents;
  put_tlv(&contents, 0x0a, int_contents(result));
  // Null leaves the element out, while an empty string would still write 80 00.
  if (attribute != nullptr) put_tlv(&contents, 0x80, *attribute);
  std::string out;
  put_tlv(&out, 0x30, contents);
  return out;
}

bool sort_rule_is_default(std::string_view rule, int syntax) {
  auto is = [&](const char* name, const char* oid) {
    // The sizes are compared first because strncasecmp over rule.size() characters alone would
    // accept any prefix of the name, even an empty rule.
    return (rule.size() == strlen(name) && strncasecmp(rule.data(), name, rule.size()) == 0) ||
           rule == oid;
  };
  // The order of the tests matters: a syntax with both the CaseIgnore and Binary bits is ordered
  // by the case-ignoring rule.
  if ((syntax & ValueSyntax::CaseIgnore) != 0) {
    return is("caseIgnoreOrderingMatch", "2.5.13.3");
  }
  if ((syntax & ValueSyntax::Binary) != 0) return is("octetStringOrderingMatch", "2.5.13.18");
  return is("caseExactOrderingMatch", "2.5.13.6");
}

// Criticality is not written, which the protocol reads as FALSE. An empty vector still yields an
// element, a0 00.
std::string response_controls_encode(const std::vector<ResponseControl>& controls) {
  std::string list;
  for (const ResponseControl& c : controls) {
    std::string control;
    put_tlv(&control, 0x04, c.type);
    put_tlv(&control, 0x04, c.value);
    put_tlv(&list, 0x30, control);
  }
  std::string out;
  put_tlv(&out, 0xa0, list);
  return out;
}

void PagedSignature::add(std::string_view field) {
  const uint64_t n = field.size();
  // With the fixed eight-octet length in front, "ab" then "c" differs from "a" then "bc". The
  // order of the calls counts too.
  for (int i = 7; i >= 0; --i) fields_.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  fields_.append(field);
}

std::string PagedSignature::digest() const {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(fields_.data(), fields_.size(), out, &len, EVP_sha256(), nullptr) != 1) {
    return fields_;  // no digest: the fields themselves still tell requests apart
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

void PagedSearches::adopt(int connid, int64_t now_ms,
                          std::vector<std::unique_ptr<OpenPagedSearch>>* expired) {
  // Ownership only moves forward. With owner_ 21, a call for 30 hands over everything 21 left; a
  // late call for 21 then leaves owner_ at 30, and take and keep turn it away by their own test.
  if (connid > owner_) {
    expired->swap(open_);
    open_.clear();
    owner_ = connid;
    return;
  }
  for (auto it = open_.begin(); it != open_.end();) {
    if (now_ms - (*it)->kept_ms >= kPagedSearchIdleMs) {
      expired->push_back(std::move(*it));
      it = open_.erase(it);
    } else {
      ++it;
    }
  }
}

std::unique_ptr<OpenPagedSearch> PagedSearches::take(int connid, std::string_view cookie,
                                                     int64_t now_ms) {
  // Locals are destroyed in reverse order, so this must stay declared above the guard for the
  // searches to be freed after the unlock.
  std::vector<std::unique_ptr<OpenPagedSearch>> expired;  // freed after the lock
  MutexGuard guard(lock_);
  adopt(connid, now_ms, &expired);
  if (connid != owner_ || connid <= closed_) return nullptr;
  for (auto it = open_.begin(); it != open_.end(); ++it) {
    // The signature is not compared here. The search leaves the list at once, so a cookie works a
    // single time, and a caller that does not keep the search again loses it.
    if ((*it)->cookie == cookie) {
      std::unique_ptr<OpenPagedSearch> found = std::move(*it);
      open_.erase(it);
      return found;
    }
  }
  return nullptr;
}

void PagedSearches::keep(int connid, std::unique_ptr<OpenPagedSearch> search, std::string* cookie,
                         int64_t now_ms) {
  cookie->clear();
  std::vector<std::unique_ptr<OpenPagedSearch>> expired;  // freed after the lock
  std::unique_ptr<OpenPagedSearch> dropped;
  MutexGuard guard(lock_);
  adopt(connid, now_ms, &expired);
  if (connid != owner_ || connid <= closed_) return;
  // The cookie: the slot's count of kept pages, unique for the connection's life.
  uint64_t n = next_cookie_++;
  search->cookie.clear();
  for (int i = 7; i >= 0; --i) search->cookie.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  // Continued searches return at the back, so the front is the one kept longest ago. Removing it
  // before the push holds the list at the limit.
  if (open_.size() >= kPagedSearchesPerConnection) {
    dropped = std::move(open_.front());
    open_.erase(open_.begin());
    debug_log(LOG_STATS, "conn=%d paged search dropped: %zu open\n", connid,
              kPagedSearchesPerConnection);
  }
  *cookie = search->cookie;
  search->kept_ms = now_ms;
  open_.push_back(std::move(search));
}

void PagedSearches::close(int connid) {
  std::vector<std::unique_ptr<OpenPagedSearch>> freed;
  MutexGuard guard(lock_);
  // The id is recorded even when nothing is open, so an operation still running for that client
  // cannot keep a search afterwards. A late close of 21 while 30 owns the list leaves the searches
  // of 30 alone.
  if (connid > closed_) closed_ = connid;
  if (owner_ <= closed_) freed.swap(open_);
}

// Idle searches still count until the next take or keep drops them.
size_t PagedSearches::count() {
  MutexGuard guard(lock_);
  return open_.size();
}

size_t PagedSearches::memory_size() {
  MutexGuard guard(lock_);
  size_t bytes = 0;
  for (const auto& s : open_) {
    bytes += sizeof(OpenPagedSearch) + s->cookie.capacity() + s->signature.capacity();
    // A search may have no resume state, so the pointer is tested first.
    if (s->paging.state) bytes += s->paging.state->memory_size();
  }
  return bytes;
}

}  // namespace quarvel
