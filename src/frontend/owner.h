// The owner of a connection: the one thread that serves a client for its whole life.
//
// The acceptor (frontend/listener.cc) puts a new client into a slot and starts its
// owner. The owner waits for the client's host lookup, then reads and splits the
// client's requests, runs those that cannot wait long itself (a bind, a compare, a
// base-scope search, an abandon, an unbind) and hands the others (searches over many
// entries, updates, extended requests) to the bounded worker pool, one at a time: the
// client's requests run one after another in the order read, while the owner goes on
// reading, so an abandon reaches a request that runs on the pool at once. The owner
// alone wakes a writer of its client that waits for the socket to drain. When the
// connection is closed (by the owner itself, by an operation, or by the acceptor's
// time limits and reclaim rule) the owner waits for the operation still running on the
// pool, removes the requests that never started, closes the descriptor and gives the
// slot back (Connection::owned).
#pragma once

namespace quarvel {

struct Connection;

// Starts the owner thread of the client connid just accepted into conn's slot (owned
// already set by the acceptor). False when no thread could be started: the caller
// closes the client.
bool owner_start(Connection* conn, int connid);

// Owner threads running now (for the shutdown, which waits for them, and the tests).
int owner_threads_running();

// One reading pass of the owner over conn (its client connid): reads and splits what
// the client sent until the socket has no more, there is no room for another request,
// or a request that may change the transport was read; records each request (an
// abandon runs at once, the others wait their turn) and returns false when the
// connection was found closed. The owner's loop and the request fuzz target call it.
bool owner_read_requests(Connection* conn, int connid);

// Starts the requests of conn (client connid) waiting their turn: those the owner runs
// itself run now, one after another, until one goes to the pool or none is left.
void owner_run_queued(Connection* conn, int connid);

}  // namespace quarvel
