// Limits that keep a few clients from taking the server away from the others: the
// time a request may take to arrive, the time an answer may wait for a client that
// does not read it, which connection a full table hands to a new client and after how
// long, the idle time limit of the `idletimeout` directive, and the number of
// operations one connection may have running.
//
// The listener keeps one SlotActivity per slot and asks the functions below what to
// do with it; they hold no state of their own, so that they can be tested alone.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarvel {

// A request whose first bytes have arrived must be whole within this many seconds,
// or its connection is closed.
inline constexpr int REQUEST_TIME_LIMIT = 30;

// An answer that cannot be written because the client takes no more must be able to
// go on within this many seconds: a client whose output has not drained for this long
// is closed, and its operations abandoned.
inline constexpr int OUTPUT_TIME_LIMIT = 30;

// A new client's host name (for the access rules' domain patterns) is looked up off
// every thread that serves other clients; the client's first request waits for it at
// most this many seconds, after which its host name is unknown.
inline constexpr int HOST_LOOKUP_TIME_LIMIT = 5;

// When every slot is taken, a new client gets the slot of a connection that gives the
// others nothing: see slot_to_reclaim. A client that has completed a request keeps its
// slot while it has been idle less than this many seconds.
inline constexpr int RECLAIM_IDLE_TIME = 5;

// The slots the clients of one address may hold at once: a new client from an address
// that holds this many takes one of that address's own slots by the reclaim rule, or
// is refused, so one address never takes the slots of all others. Two slots stay for
// other addresses; one application host may still keep a pool of 16 connections.
inline constexpr int MAX_SLOTS_PER_ADDRESS = 16;

// Operations of one connection running at the same time. At this many (and while a
// writer waits for the client to read) no new operation of the client starts: the
// listener still reads its requests, and runs abandons at once, up to the first other
// request, which is held until one of the operations ends (or the client reads);
// what comes behind that one, an abandon included, waits in the socket.
inline constexpr int MAX_CONNECTION_OPERATIONS = 16;

// The bytes the requests of one connection's running operations may hold: at this
// many no new operation of the client starts (as at MAX_CONNECTION_OPERATIONS), so a
// client's memory is its running requests, one held request and the one being read,
// each at most BER_MAX_ELEMENT_LENGTH, and the answers being written.
inline constexpr size_t CONNECTION_REQUEST_BYTES = 4u * 1024 * 1024;

// The time limits in milliseconds as the listener uses them.
struct ConnectionLimits {
  int64_t request_ms = REQUEST_TIME_LIMIT * 1000LL;
  int64_t reclaim_idle_ms = RECLAIM_IDLE_TIME * 1000LL;
  int64_t output_ms = OUTPUT_TIME_LIMIT * 1000LL;
  int64_t lookup_ms = HOST_LOOKUP_TIME_LIMIT * 1000LL;
};

// For tests only: QUARVEL_TEST_CONNECTION_LIMITS="<request ms>,<reclaim ms>" or
// "<request ms>,<reclaim ms>,<output ms>" replaces those time limits (read once, at
// the first call). Anything else in it, or no such variable, leaves the named
// constants above in force.
const ConnectionLimits& connection_limits();

// Parses the test setting's text into *limits; false (and *limits unchanged) when
// it is not two or three positive numbers separated by commas.
bool connection_limits_parse(const char* text, ConnectionLimits* limits);

// What the listener knows of one slot at one moment.
struct SlotActivity {
  bool open = false;  // a client is connected
  bool busy = false;  // an operation of it is running (or writing)
  // The accept, or the end of a request that counts: not an abandon, nor a request
  // refused as malformed (see Operation::renews_slot). Bytes alone renew nothing.
  int64_t last_activity_ms = 0;
  int64_t request_start_ms = -1;   // first byte of a request not yet whole; -1 none
  bool served = false;             // it has completed a request that counts
  bool bound = false;              // it is bound as a DN (not anonymous)
  int64_t output_stalled_ms = -1;  // since when an answer has waited for it; -1 none
  int64_t lookup_start_ms = -1;    // since when its host name is looked up; -1 none
};

enum class SlotVerdict {
  kKeep,
  kRequestTooSlow,  // a request has been arriving longer than the request limit
  kIdleTimeout,     // idle longer than the idletimeout directive allows
  kOutputTooSlow,   // an answer has waited for the client longer than the output limit
};

// The verdict for one slot at now. idle_timeout_ms 0 means no idle limit. A busy
// connection is never closed for being idle, but a request of it that is still
// arriving, and an answer waiting for it, are held to their limits all the same.
SlotVerdict slot_verdict(const SlotActivity& slot, int64_t now_ms, const ConnectionLimits& limits,
                         int64_t idle_timeout_ms);

// True when the slot's host lookup has run out of time: the client is read without
// its host name.
bool slot_lookup_overdue(const SlotActivity& slot, int64_t now_ms, const ConnectionLimits& limits);

// The earliest moment at which slot_verdict or slot_lookup_overdue of some slot can
// change, or -1 when none can without new activity.
int64_t slot_next_deadline(const SlotActivity* slots, int count, const ConnectionLimits& limits,
                           int64_t idle_timeout_ms);

// The slot to hand to a new client when every slot is taken, or -1 to refuse the new
// client. A connection that gives the others nothing goes first: one that has not
// completed a request that counts (plain connects, abandons of nothing, malformed
// requests), or one whose answers have waited for it at least the reclaim time; such
// a slot may be taken at once. Then a served, anonymous connection idle at least the
// reclaim time; a bound one idle that long is the last to go. A busy connection
// (unless its output is stalled as above) is never taken. Within one kind, the one
// without activity longest goes first.
int slot_to_reclaim(const SlotActivity* slots, int count, int64_t now_ms,
                    const ConnectionLimits& limits);

// Milliseconds of a monotonic clock.
int64_t monotonic_ms();

}  // namespace quarvel
