// The listener thread (the acceptor) and the process-wide state the front end shares:
// the shutdown flag, the count of running request threads, the wake-up channel.
//
// The listener thread waits (poll) on the listening sockets and the wake-up channel; it
// accepts clients into free slots and hands each to its owner thread for its whole life
// (frontend/owner.h), closes connections that break a time limit and runs the shutdown
// sequence. Any thread that needs the listener to look at the table again (a new time
// limit, a slot given back) notifies the wake-up channel.
#pragma once

#include <atomic>

#include "frontend/connection.h"
#include "frontend/connection_limits.h"
#include "platform/process_locks.h"
#include "platform/thread.h"

namespace quarvel {

// The TCP port the server always listens on.
inline constexpr int LDAP_PORT = 389;

// 1 once a shutdown has been requested; set only by request_shutdown.
extern std::atomic<int> shutdown_requested;

// Request threads counted as running, guarded by active_threads_lock. A writer that
// waits for its client to take more output is not counted while it waits.
extern int active_threads GUARDED_BY(active_threads_lock);
// Set whenever active_threads drops to 0; the shutdown sequence sleeps on it.
extern AutoResetEvent active_threads_idle;

// Connections accepted so far, and so the id of the next one.
extern std::atomic<int> total_connections;

// What the slot rules see of the connection now (frontend/connection_limits.h).
// Takes the connection's socket_lock, ops_lock and dn_lock, one at a time.
void connection_activity(Connection& c, SlotActivity* activity);

// The moment (monotonic_ms) at which a time limit of the connection may be broken next,
// or -1 when none can without new activity: for its owner's waits.
int64_t connection_next_deadline(Connection* conn);

// The connection's time limits, as its owner keeps them at a deadline: a host lookup
// out of time is given up (the client is served without its host name); a request
// arriving too slowly, an answer its client has not taken, or (with idletimeout) an
// idle client closes the connection with its log line (an answer not taken abandons
// the client's operations too). Nothing when the slot no longer holds connid.
void connection_check_limits(Connection* conn, int connid) EXCLUDES(connections_lock);

// Adds one to active_threads (under its lock).
void active_threads_enter() EXCLUDES(active_threads_lock);
// Subtracts one from active_threads and sets active_threads_idle when it reaches 0.
// REQUIRES: active_threads_lock held.
void active_threads_leave_locked() REQUIRES(active_threads_lock);
// The same, taking the lock.
void active_threads_leave();
// Adds one to active_threads unless a shutdown has been requested; false then. The
// shutdown sequence waits only for threads counted before it looked.
bool active_threads_enter_unless_shutdown();

// Set when memory worth giving back to the system was freed (a connection closed, a
// large request ended); the listener then trims the heap (at most once a second).
extern std::atomic<bool> memory_return_wanted;

// Makes the listener's wait return. Returns 0, or the error code when the wake-up
// channel could not be notified (for instance before the listener made it).
int wake_listener();

// Sets the shutdown flag and wakes the listener, which then leaves its loop, closes
// every client, waits until no request thread is running, closes the databases and
// ends. Callable from any thread (never from a signal handler). Returns 0, or the
// error code of the wake-up (callers ignore it).
int request_shutdown();

// When set, called by the listener thread once the listening socket listens and the
// wake-up channel exists (error 0), or with the error code just before a failure to set
// up either ends the process. Set before the listener starts.
extern void (*listener_setup_hook)(int error);

// The listener: sets up the listening socket on port and the wake-up channel, serves
// until a shutdown is requested, then runs the shutdown sequence and returns. A failure
// to set up a socket ends the process with status 1.
void listener_main(int port);

// Thread routine for listener_main; arg is the port as an intptr_t.
void* listener_thread(void* arg);

}  // namespace quarvel
