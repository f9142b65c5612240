// The cn=monitor and cn=config pseudo-entries, built afresh for each request.
#pragma once

#include <memory>

namespace quarvel {

struct Connection;
struct Operation;
struct Entry;

// Builds the entries (for tests and the two senders below).
std::unique_ptr<Entry> monitor_entry_build();
std::unique_ptr<Entry> config_entry_build();

// Sends the entry through the access rules of the first database, then success with
// an entry count of 1.
void send_monitor_entry(Connection* conn, Operation* op);
void send_config_entry(Connection* conn, Operation* op);

}  // namespace quarvel
