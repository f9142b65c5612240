// Sending answers: LDAP results, the result that ends a search, and search entries.
//
// Each message is encoded whole and written under the connection's write lock, so
// messages of parallel operations of one client never interleave on the wire.
#pragma once

#include <string>
#include <vector>

namespace quarvel {

struct Backend;
struct Connection;
struct Operation;
struct Entry;

// Sends an LDAP result for the operation; a null matched DN or text counts as "".
void send_ldap_result(Connection* conn, Operation* op, int err, const char* matched,
                      const char* text);
// Sends the result that ends a search; nentries is used only in the log line.
void send_search_result(Connection* conn, Operation* op, int err, const char* matched,
                        const char* text, int nentries);
// Sends one search result entry, filtered by the access rules of be. Returns 0 when
// written, 1 when not written but the search may go on, -1 when the connection is
// gone and the search should stop. attrs null means every attribute.
int send_search_entry(Backend* be, Connection* conn, Operation* op, Entry* e,
                      const std::vector<std::string>* attrs, int attrs_only);

}  // namespace quarvel
