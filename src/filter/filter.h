// Search filters: the in-memory filter tree and the attribute value assertion.
//
// A Filter node's kind is the BER tag of its LDAP filter alternative. Decoded filters
// (get_filter) carry canonical attribute types and values; filters parsed from text
// (str2filter) keep types and values exactly as written.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ber/octet_string.h"

namespace quarvel {

inline constexpr uint32_t FILTER_AND = 0xA0;
inline constexpr uint32_t FILTER_OR = 0xA1;
inline constexpr uint32_t FILTER_NOT = 0xA2;
inline constexpr uint32_t FILTER_EQUALITY = 0xA3;
inline constexpr uint32_t FILTER_SUBSTRINGS = 0xA4;
inline constexpr uint32_t FILTER_GE = 0xA5;
inline constexpr uint32_t FILTER_LE = 0xA6;
inline constexpr uint32_t FILTER_PRESENT = 0x87;
inline constexpr uint32_t FILTER_APPROX = 0xA8;

// A type-value pair: equality, ordering and approximate filters, and compare requests.
struct AttributeAssertion {
  std::string type;
  OctetString value;
};

// One filter node. Which fields are in use depends on `choice`:
//   equality, greater-or-equal, less-or-equal, approximate: `ava`;
//   presence: `type`;
//   substrings: `substr_type`, `substr_initial`, `substr_any`, `substr_final`;
//   AND, OR: `members` in order; NOT: `members[0]` is the operand (a NOT parsed from
//   text may hold more members; only the first is evaluated).
// A node owns everything below it.
struct Filter {
  uint32_t choice = 0;
  AttributeAssertion ava;
  std::string type;
  std::string substr_type;
  std::optional<std::string> substr_initial;
  std::vector<std::string> substr_any;
  std::optional<std::string> substr_final;
  std::vector<std::unique_ptr<Filter>> members;
};

}  // namespace quarvel

namespace quarvel {

struct Entry;
struct BerBuffer;

// Decodes the filter at the buffer's read position. protocol is the connection's
// protocol marker (30 for version-3.0 clients, whose filters carry extra headers).
// Returns 0 with the filter and its printable form stored, or an LDAP result code
// (2 or 21) with both left empty.
int get_filter(int protocol, BerBuffer* ber, std::unique_ptr<Filter>* filter,
               std::string* text);

// Parses the text form of a filter; null when the text is absent, empty or malformed.
std::unique_ptr<Filter> str2filter(const char* text);

// The search access check made before each attribute test of a filter: whether the
// requester may search the attribute (and the value, when given) of the entry. The
// caller that runs a search on behalf of a client implements it.
class SearchAccess {
 public:
  virtual bool may_search(Entry* e, const std::string& type, const OctetString* value) const = 0;

 protected:
  ~SearchAccess() = default;
};

// 0 when the entry matches, 1 when not, -1 undefined, -2 search access refused. With
// access null no access checks are made (the filters of access rules).
int test_filter(const SearchAccess* access, Entry* e, const Filter* f);

}  // namespace quarvel
