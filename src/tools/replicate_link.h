// The feeder's client of one replica: an LDAP version 2 connection, non-blocking
// underneath, every wait bounded in time and cut short by a stop request. Changes are
// sent one after the other without waiting (send_request), and answers are read as
// they come (read_answer), in whatever order the replica sends them; the caller
// matches them to its requests by message id.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ber/ber_buffer.h"

namespace quarvel {

struct ReplicaTarget;

// How long one send or one answer may take before the connection counts as lost.
inline constexpr double kReplicaIoTimeoutSeconds = 30;

// How an exchange with a replica ended.
enum class LinkStatus {
  kAnswered,  // the answer arrived (or the request was sent whole)
  kLost,      // the connection failed, timed out or answered something unreadable
  kStopped,   // a stop was requested while waiting
  kIdle,      // nothing arrived by the deadline (read_answer only; the link is fine)
};

class ReplicaLink {
 public:
  // next_id: the message ids, shared by every link of one replica (so that an id names
  // one request of the replica's whatever link carried it); null: the link's own.
  explicit ReplicaLink(int32_t* next_id = nullptr) : next_id_(next_id ? next_id : &own_id_) {}
  ~ReplicaLink() { close_link(); }
  ReplicaLink(const ReplicaLink&) = delete;
  ReplicaLink& operator=(const ReplicaLink&) = delete;

  // Waits until wait_until for an answer to begin on any of the connected links.
  // kAnswered with *which set to the link that has one; kIdle, kStopped, or kLost
  // (the wait itself failed).
  static LinkStatus wait_any(ReplicaLink* const* links, size_t n, double wait_until, size_t* which);

  bool connected() const { return fd_ >= 0; }

  // Says goodbye (without waiting for the socket) and closes.
  void close_link();

  // Connects and binds. Returns kAnswered (bound), or kLost / kStopped with *why set.
  LinkStatus open_link(const ReplicaTarget& t, std::string* why);

  // Sends one encoded request whole. kAnswered when it went out; otherwise the
  // connection is closed (why_lost() says why).
  LinkStatus send_request(const BerBuffer& request);

  // Waits until wait_until for an answer to begin, then reads it whole (bounded by
  // kReplicaIoTimeoutSeconds). kAnswered with *msgid, *code and *text set; kIdle when
  // nothing came by wait_until; otherwise the connection is closed (why_lost()).
  LinkStatus read_answer(double wait_until, int32_t* msgid, int* code, std::string* text);

  // Closes the connection for the reason given (an answer the caller cannot take).
  LinkStatus drop(const std::string& why);

  // The message id the next request must carry.
  int32_t take_id() {
    int32_t id = (*next_id_)++;
    if (*next_id_ == INT32_MAX) *next_id_ = 1;
    return id;
  }

  const std::string& why_lost() const { return lost_why_; }

  // True when the last loss was the replica's own close: the end of the stream, or a
  // reset (what a close with requests still unread becomes).
  bool closed_by_replica() const { return closed_by_replica_; }

 private:
  LinkStatus lost(const std::string& why);
  LinkStatus send_all(std::string_view bytes, double deadline);
  LinkStatus recv_all(char* buf, size_t n, double deadline);
  LinkStatus read_message(std::string* msg, double deadline);

  int fd_ = -1;
  int32_t own_id_ = 1;
  int32_t* next_id_;
  std::string lost_why_;
  bool closed_by_replica_ = false;
};

}  // namespace quarvel
