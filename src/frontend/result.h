// Sending answers: LDAP results, the result that ends a search, and search entries.
//
// Each message is encoded whole and written under the connection's write lock, so
// messages of parallel operations of one client never interleave on the wire.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ber/octet_string.h"

namespace quarvel {

struct Backend;
struct Connection;
struct Operation;
struct Entry;
struct BerBuffer;

// Process-wide counts of bytes (results and entries, as encoded) and entries sent,
// each counted on its own.
extern std::atomic<long> bytes_sent;
extern std::atomic<long> entries_sent;

// The response tag for a request tag: 0x4a (delete) gives 0x6b, 0x63 (search) 0x65,
// every other tag the next number.
uint32_t response_tag(uint32_t request_tag);

// Encodes an LDAP result: SEQUENCE { msgid, [tag] { code, matched, text } } in
// minimal lengths, or for a version-3.0 connection (protocol 30) with one more
// SEQUENCE inside the application element and four-octet lengths of constructed
// values. Null matched or text count as "". A non-empty referral adds the version 3
// referral field [3] { URL... }, a response name the [10] name of an extended
// response, a response value its [11] value; controls (an encoded Controls element)
// follow the result in the message. Returns null when encoding failed (logged).
std::unique_ptr<BerBuffer> encode_result(int protocol, int msgid, uint32_t tag, int err,
                                         const char* matched, const char* text,
                                         const std::vector<std::string>* referral = nullptr,
                                         const char* response_name = nullptr,
                                         const OctetString* response_value = nullptr,
                                         std::string_view controls = {});

// Sends an LDAP result for the operation; a null matched DN or text counts as "".
void send_ldap_result(Connection* conn, Operation* op, int err, const char* matched,
                      const char* text);
// The text of the partialResults answer for a DN no database serves: the configured
// referral ("Referral:\n" and the URL), or "" when none is configured.
const char* referral_text();

// The database serving the normalised DN, or null after sending partialResults with
// the referral text when none serves it.
Backend* backend_select_or_refer(Connection* conn, Operation* op, const std::string& ndn);

// Sends the result that ends a search; nentries is used only in the log line.
void send_search_result(Connection* conn, Operation* op, int err, const char* matched,
                        const char* text, int nentries);

// The same with response controls: an encoded Controls element [0] that follows the
// result in the message (version 3).
void send_search_result_with_controls(Connection* conn, Operation* op, int err, const char* matched,
                                      const char* text, int nentries, std::string_view controls);

// Sends the ExtendedResponse to an extended request: the result fields, the response
// name and the response value (null: none). Version 3 only.
void send_extended_result(Connection* conn, Operation* op, int err, const char* text,
                          const char* response_name, const OctetString* response_value = nullptr);

// The listener's form of send_ldap_result, for a request it cannot start: it never
// waits, neither for the write lock nor for the client. When it would have to, the
// connection is closed instead.
void send_ldap_result_nowait(Connection* conn, Operation* op, int err, const char* text);

// Sends one search result entry, filtered by the access rules of be. Returns 0 when
// written, 1 when not written but the search may go on, -1 when the connection is
// gone and the search should stop. attrs null means every attribute.
int send_search_entry(Backend* be, Connection* conn, Operation* op, Entry* e,
                      const std::vector<std::string>* attrs, int attrs_only);

// Sends a search result reference carrying the URLs, for a version 3 client that met
// a referral entry in a subtree search. Returns as send_search_entry does.
int send_search_reference(Connection* conn, Operation* op, const ValueArray& urls);

}  // namespace quarvel
