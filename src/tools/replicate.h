// quarvel-replicate, the replication feeder: follows the replication logs of a master's
// configuration and sends every change to the replicas named in its records.
//
// The configuration is read by the server's own reader (config/), so that "database",
// "replogfile", "include" and "replica" mean what they mean to the server; a
// configuration the server would refuse, the feeder refuses too. Its "replica" lines
// must carry, for the feeder, all of
//   replica host=<host[:port]> binddn="<update DN of the replica>" credentials=<password>
// Each log with at least one replica is followed on its own; each replica of a log has
// a thread of its own, so a replica that is down or slow holds up no other.
//
// Up to kMaxChangesInFlight changes are in flight to a replica at once, over up to
// kLinksPerReplica connections (a further one only while those in use are full; the
// answers matched by message id in whatever order they come); a change that
// touches what an earlier change in flight touches (the same entry, its parent, or the
// subtree a delete or a rename takes away) waits for that one's answer first, and adds
// go one at a time among themselves, so that a replica numbers its entries in the
// master's order (tools/replicate_window.h). After a lost connection or an answer that asks for a
// retry, every connection to the replica is closed and changes go one at a time, on
// one connection, until one is answered again.
//
// Per log the feeder keeps, beside it:
//   <log>.state          how far each replica has been sent (fixed-width lines,
//                        rewritten in place): the end of the longest run of records
//                        from the log's start that the replica has; synced before the
//                        feeder waits for answers or for new records
//                        (tools/replicate_positions.h)
//   <log>.<host[:port]>.rej  the records a replica did not get, each after a line
//                        "ERROR: <code> <text>" (the replica's refusal) or
//                        "ERROR: feeder: <reason>" (a record the feeder cannot read, a
//                        request too long to send, a change on which the replica
//                        closed the connection again and again)
//   <log>.<host[:port]>.status  whether the replica may serve reads, for a load
//                        balancer's health check: "ready <time> 0" or
//                        "out <time> <seconds behind> <why>", rewritten every quarter
//                        second (a stale file means no feeder runs); out as soon as a
//                        change cannot be sent or the oldest change lacking is a few
//                        seconds old, ready again only once the replica has every record
// Every wait on a replica is bounded and cut short by SIGTERM or SIGINT. A replica
// that is down is tried again after at most a second.
// A record sent again after a crash (acknowledged, position not yet synced, or
// acknowledged after an earlier change still unanswered) is recognised by the
// replica's answer and counted as done: entryAlreadyExists for an add, noSuchObject
// for a delete or a rename, attributeOrValueExists or noSuchAttribute for a modify.
// When every replica has everything (and the log has grown to 64 KiB or been idle for
// two seconds, or the feeder stops), the log is truncated under its lock and the
// positions start again at 0 (positions first, so that a crash in between only sends
// records again).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quarvel {

struct ReplicaTarget {
  std::string name;  // host[:port] as written, and as the log's "replica:" lines name it
  std::string host;
  int port = 389;
  std::string bind_dn;
  std::string credentials;
};

struct FeedLog {
  std::string path;
  std::vector<ReplicaTarget> replicas;
};

// Reads the configuration file with the server's reader (and its includes; relative
// names as the server reads them, from the current directory). Returns 0 with *logs
// filled, or -1 with *error set to "<file>: line <n>: <what>" (a replica line the
// feeder cannot use) or "<file>: <n> error(s) in the configuration" (what the server's
// reader refused, each logged with its file and line).
int replicate_read_config(const std::string& file, std::vector<FeedLog>* logs, std::string* error);

// What the feeder does with a replica's answer to a change.
enum class ReplicaVerdict {
  kApplied,   // done (also: it was done before, by an earlier send)
  kRejected,  // refused for a reason retrying will not cure: to the reject file
  kRetry,     // try the same change again later
};
ReplicaVerdict replicate_verdict(const std::string& changetype, int result_code);

// The program: "quarvel-replicate CONFIG". Returns the exit status.
int replicate_main(int argc, char** argv);

}  // namespace quarvel
