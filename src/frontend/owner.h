// The owner of a connection: the one thread that serves a client for its whole life.
//
// The acceptor (frontend/listener.cc) puts a new client into a slot and starts its
// owner. The owner waits for the client's host lookup, then reads and splits the
// client's requests, runs those that wait for no other client itself (a bind, a
// compare, a search, an abandon, an unbind) and hands the others (updates, which wait
// for the update lock, and extended requests) to the bounded worker pool, one at a
// time: the client's requests run one after another in the order read. The owner
// reads on while an update runs on the pool, and while it runs a search itself it
// looks at the socket between entries and while the client does not drain, so an
// abandon reaches a running request at once. The owner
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

// True while the owner reads the client: no request that may change the transport
// is outstanding, and there is room for one more request (or none is held).
bool owner_input_wanted(Connection* conn, int connid);

// For an operation the owner runs itself, between its entries and while it waits for
// the client to drain: a reading pass (owner_read_requests) when input is wanted, so
// an abandon is read and run at once; the other requests read wait their turn. False
// when the connection was found closed. The caller holds no lock but, in the wait,
// the connection's write_lock.
bool owner_look_at_input(Connection* conn, int connid);

// Starts the requests of conn (client connid) waiting their turn: those the owner runs
// itself run now, one after another, until one goes to the pool or none is left.
void owner_run_queued(Connection* conn, int connid);

}  // namespace quarvel
