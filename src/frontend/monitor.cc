// The cn=monitor entry (version, threads, connections, counters, times) and the
// cn=config entry (the database definitions), made afresh for each request and sent
// through the access rules of the first database.
#include "frontend/monitor.h"

#include <ctime>
#include <string>

#include "backend/backend.h"
#include "frontend/connection.h"
#include "frontend/listener.h"
#include "frontend/operations.h"
#include "frontend/result.h"
#include "frontend/tls_transport.h"
#include "model/attr.h"
#include "model/entry.h"
#include "model/result_codes.h"
#include "model/settings.h"
#include "platform/clock.h"
#include "platform/process_locks.h"
#include "platform/program_names.h"

namespace quarvel {

namespace {

// Local time as "%y%m%d%H%M%SZ" (the Z is part of the text although the time is local).
std::string time_text(time_t t) {
  struct tm local;
  char buf[32];
  if (localtime_r(&t, &local) == nullptr) return "";
  strftime(buf, sizeof buf, "%y%m%d%H%M%SZ", &local);
  return buf;
}

void add_value(Entry* e, const char* type, std::string value) {
  ValueArray values;
  values.push_back(std::move(value));
  attr_merge(e, type, values);
}

void add_number(Entry* e, const char* type, long n) { add_value(e, type, std::to_string(n)); }

void send_pseudo_entry(Connection* conn, Operation* op, Entry* e) {
  Backend* be = backend_table.empty() ? nullptr : &backend_table.front();
  send_search_entry(be, conn, op, e, nullptr, 0);
  send_search_result(conn, op, LDAP_SUCCESS, nullptr, nullptr, 1);
}

}  // namespace

std::unique_ptr<Entry> monitor_entry_build() {
  auto e = std::make_unique<Entry>();
  e->dn = "cn=monitor";
  std::string banner = VERSION_BANNER;
  if (!banner.empty() && banner.back() == '\n') banner.pop_back();
  add_value(e.get(), "version", banner);
  {
    MutexGuard guard(active_threads_lock);
    add_number(e.get(), "threads", active_threads);
  }

  // Each counter is read on its own (under its own lock, or as one atomic value), and
  // no two of these locks are held at once: the entry is a snapshot, not one instant.
  int in_use = 0;
  int write_waiters = 0;
  for (int i = 0; i < CONNECTION_TABLE_SIZE; ++i) {
    Connection& c = connection_table[i];
    {
      MutexGuard guard(c.socket_lock);
      if (c.sb.socket == -1) continue;
    }
    ++in_use;
    bool waiter;
    {
      MutexGuard guard(active_threads_lock);
      waiter = c.write_waiter != 0 || c.owner_write_wait.load();
    }
    if (waiter) ++write_waiters;
    int initiated, completed;
    {
      MutexGuard guard(c.ops_lock);
      initiated = c.ops_initiated;
      completed = c.ops_completed;
    }
    // "slot : start : initiated : completed : dn : " and "w" for a write waiter.
    std::string value = std::to_string(i) + " : " + time_text(c.start_time.load()) + " : " +
                        std::to_string(initiated) + " : " + std::to_string(completed) + " : ";
    {
      MutexGuard guard(c.dn_lock);
      value += c.bound_dn ? *c.bound_dn : "NULLDN";
    }
    value += " : ";
    if (waiter) value += "w";
    add_value(e.get(), "connection", std::move(value));
  }
  add_number(e.get(), "currentconnections", in_use);
  add_number(e.get(), "totalconnections", total_connections.load(std::memory_order_relaxed));
  add_number(e.get(), "dtablesize", CONNECTION_TABLE_SIZE);
  add_number(e.get(), "writewaiters", write_waiters);
  add_number(e.get(), "readwaiters", 0);
  add_number(e.get(), "opsinitiated", ops_initiated.load(std::memory_order_relaxed));
  add_number(e.get(), "opscompleted", ops_completed.load(std::memory_order_relaxed));
  add_number(e.get(), "entriessent", entries_sent.load(std::memory_order_relaxed));
  add_number(e.get(), "bytessent", bytes_sent.load(std::memory_order_relaxed));
  add_value(e.get(), "currenttime", time_text(current_time_get()));
  add_value(e.get(), "starttime", time_text(start_time));
  add_number(e.get(), "nbackends", backend_count());
  // Connections that completed a TLS handshake (StartTLS or LDAPS), and handshakes that
  // failed or were cut off, since the start.
  add_number(e.get(), "tlsconnections", tls_handshakes_completed.load());
  add_number(e.get(), "tlshandshakefailures", tls_handshakes_failed.load());
  // Who each open slot serves: "slot : client address : plain|tls" (the address in its
  // usual text form, IPv6 included).
  for (int i = 0; i < CONNECTION_TABLE_SIZE; ++i) {
    Connection& c = connection_table[i];
    std::string address;
    {
      MutexGuard guard(connections_lock);  // the address is written under it
      if (c.sb.socket == -1) continue;
      address = c.client_addr;
    }
    add_value(e.get(), "connectionclient",
              std::to_string(i) + " : " + (address.empty() ? "unknown" : address) + " : " +
                  (c.tls_active ? "tls" : "plain"));
  }
  return e;
}

std::unique_ptr<Entry> config_entry_build() {
  auto e = std::make_unique<Entry>();
  e->dn = "cn=config";
  ValueArray values;
  for (const Backend& be : backend_table) {
    std::string v = be.type;
    for (const std::string& suffix : be.suffixes) v += " : " + suffix;
    values.push_back(std::move(v));
  }
  if (default_referral) values.push_back(*default_referral);
  if (!values.empty()) attr_merge(e.get(), "database", values);
  return e;
}

void send_monitor_entry(Connection* conn, Operation* op) {
  std::unique_ptr<Entry> e = monitor_entry_build();
  send_pseudo_entry(conn, op, e.get());
}

void send_config_entry(Connection* conn, Operation* op) {
  std::unique_ptr<Entry> e = config_entry_build();
  send_pseudo_entry(conn, op, e.get());
}

}  // namespace quarvel
