// The listener thread, the reading threads and the process-wide state they share: the shutdown
// flag, the count of running request threads, the wake-up channel.
//
// One listener thread waits (poll) on the listening socket, the wake-up channel and
// the sockets of clients whose writers wait for them to drain; it accepts clients into
// free slots, wakes those writers, closes connections that break a time limit and runs
// the shutdown sequence. Requests are read by a set of reading threads (about one per
// core) that take turns waiting for readable clients; the thread that reads a whole
// request runs it and writes its answer itself (see listener.cc). Any thread that needs
// the listener to look at the table again notifies the wake-up channel.
#pragma once

#include <atomic>

#include "frontend/connection.h"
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

// Hands the connection (connid in conn's slot), left unread with a held request, back
// to the reading threads: one of them serves it at once. Must come from the one that
// has the client in hand (its reader, or whoever took its held_for).
void connection_make_ready(Connection* conn, int connid);

// Arms the client's socket for the reading threads again (they see it when it is
// readable), while the slot still holds connid. The same rule as connection_make_ready.
void connection_arm(Connection* conn, int connid);

// Puts a newly accepted client's socket into the reading threads' epoll set.
void connection_watch(Connection* conn);

// When the client was left unread with a held request, takes it (held_for) and hands
// it back to the reading threads, which start the request once it may start. Called by
// whatever ends a state that holds requests: a writer woken, an operation ended.
void connection_resume_held(Connection* conn);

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
