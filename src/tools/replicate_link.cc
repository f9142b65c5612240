// The feeder's client of one replica (see tools/replicate_link.h).
#include "tools/replicate_link.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ber/ber.h"
#include "model/result_codes.h"
#include "tools/replicate.h"
#include "tools/replicate_stop.h"

namespace quarvel {

namespace {

constexpr uint32_t kBindRequest = 0x60;
constexpr uint32_t kUnbindRequest = 0x42;
constexpr uint32_t kSimpleAuth = 0x80;
// How long a connect may take.
constexpr double kConnectTimeoutSeconds = 5;
// Waits for the socket are cut into slices of this length, so that a stop request is
// seen within one slice even while a replica says nothing.
constexpr int kWaitSliceMs = 100;
// The longest answer the feeder reads: an LDAPResult with its texts. A replica that
// announces a longer one is taken as broken (the connection is closed, nothing is
// reserved for it).
constexpr uint32_t kMaxAnswerLength = 64 * 1024;

// Waits until fd is ready for events (kAnswered), the deadline passes (kIdle) or a
// stop is requested.
LinkStatus wait_for(int fd, short events, double deadline) {
  while (!replicate_stop_requested) {
    double left = deadline - replicate_now();
    if (left <= 0) return LinkStatus::kIdle;
    pollfd p{fd, events, 0};
    int ms = std::min(kWaitSliceMs, static_cast<int>(left * 1000) + 1);
    int n = poll(&p, 1, ms);
    if (n < 0 && errno != EINTR) return LinkStatus::kLost;
    if (n > 0) return LinkStatus::kAnswered;
  }
  return LinkStatus::kStopped;
}

}  // namespace

void ReplicaLink::close_link() {
  if (fd_ >= 0) {
    auto ber = ber_alloc();
    ber_printf(ber.get(), "{itn}", take_id(), kUnbindRequest);
    std::string_view bytes = ber_encoded(*ber);
    ssize_t ignored = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)ignored;
    close(fd_);
    fd_ = -1;
  }
}

LinkStatus ReplicaLink::open_link(const ReplicaTarget& t, std::string* why) {
  close_link();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string port = std::to_string(t.port);
  if (int rc = getaddrinfo(t.host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    *why = std::string("cannot resolve: ") + gai_strerror(rc);
    return LinkStatus::kLost;
  }
  int fd = -1;
  LinkStatus status = LinkStatus::kLost;
  for (addrinfo* a = res; a != nullptr && fd < 0 && !replicate_stop_requested; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (connect(fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
      *why = std::string("connect: ") + strerror(errno);
      close(fd);
      fd = -1;
      continue;
    }
    status = wait_for(fd, POLLOUT, replicate_now() + kConnectTimeoutSeconds);
    int err = 0;
    socklen_t len = sizeof err;
    if (status != LinkStatus::kAnswered || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 ||
        err != 0) {
      *why = std::string("connect: ") + (status == LinkStatus::kStopped ? "stopped"
                                         : err != 0                     ? strerror(err)
                                                                        : "timed out");
      if (status != LinkStatus::kStopped) status = LinkStatus::kLost;
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(res);
  if (fd < 0) return replicate_stop_requested ? LinkStatus::kStopped : status;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fd_ = fd;

  auto ber = ber_alloc();
  const int32_t id = take_id();
  ber_printf(ber.get(), "{it{isto}}", id, kBindRequest, 2, t.bind_dn.c_str(), kSimpleAuth,
             t.credentials.data(), static_cast<uint32_t>(t.credentials.size()));
  int code = -1;
  std::string text;
  status = send_request(*ber);
  // The bind is the only request on the connection yet: its answer is the next one
  // with its id (one sent twice or late by the replica is passed over).
  int32_t msgid = 0;
  while (status == LinkStatus::kAnswered) {
    status = read_answer(replicate_now() + kReplicaIoTimeoutSeconds, &msgid, &code, &text);
    if (status == LinkStatus::kIdle) status = lost("no answer in time");
    if (status != LinkStatus::kAnswered || msgid == id) break;
    if (msgid <= 0 || msgid > id) {
      status = drop("an answer with message id " + std::to_string(msgid) + " while waiting for " +
                    std::to_string(id));
    }
  }
  if (status != LinkStatus::kAnswered) {
    *why = status == LinkStatus::kStopped ? "bind: stopped" : "bind: " + lost_why_;
    close_link();
    return status;
  }
  if (code != LDAP_SUCCESS) {
    *why = "bind as \"" + t.bind_dn + "\" refused with result " + std::to_string(code) +
           (text.empty() ? "" : " (" + text + ")");
    close_link();
    return LinkStatus::kLost;
  }
  return LinkStatus::kAnswered;
}

LinkStatus ReplicaLink::wait_any(ReplicaLink* const* links, size_t n, double wait_until,
                                 size_t* which) {
  pollfd p[64];
  size_t index[64];
  size_t count = 0;
  for (size_t i = 0; i < n && count < 64; ++i) {
    if (links[i]->fd_ < 0) continue;
    p[count] = pollfd{links[i]->fd_, POLLIN, 0};
    index[count++] = i;
  }
  while (!replicate_stop_requested) {
    double left = wait_until - replicate_now();
    if (left <= 0) return LinkStatus::kIdle;
    int ms = std::min(kWaitSliceMs, static_cast<int>(left * 1000) + 1);
    int got = poll(p, count, ms);
    if (got < 0 && errno != EINTR) return LinkStatus::kLost;
    for (size_t k = 0; got > 0 && k < count; ++k) {
      if (p[k].revents != 0) {
        *which = index[k];
        return LinkStatus::kAnswered;
      }
    }
  }
  return LinkStatus::kStopped;
}

LinkStatus ReplicaLink::send_request(const BerBuffer& request) {
  LinkStatus s = send_all(ber_encoded(request), replicate_now() + kReplicaIoTimeoutSeconds);
  if (s != LinkStatus::kAnswered) close_link();
  return s;
}

LinkStatus ReplicaLink::read_answer(double wait_until, int32_t* msgid, int* code,
                                    std::string* text) {
  if (fd_ < 0) return lost("not connected");
  LinkStatus s = wait_for(fd_, POLLIN, wait_until);
  if (s == LinkStatus::kLost) s = lost(std::string("receive: ") + strerror(errno));
  if (s == LinkStatus::kAnswered) {
    std::string msg;
    s = read_message(&msg, replicate_now() + kReplicaIoTimeoutSeconds);
    if (s == LinkStatus::kAnswered) {
      auto ber = ber_alloc();
      ber_init_read(ber.get(), msg);
      int32_t result = 0;
      std::string matched;
      if (ber_scanf(ber.get(), "{i{eaa}}", msgid, &result, &matched, text) == BER_ERROR) {
        s = lost("an answer that is not an LDAP result");
      } else {
        *code = result;
      }
    }
  }
  if (s == LinkStatus::kLost) close_link();
  return s;
}

LinkStatus ReplicaLink::drop(const std::string& why) {
  close_link();
  return lost(why);
}

LinkStatus ReplicaLink::lost(const std::string& why) {
  lost_why_ = why;
  closed_by_replica_ = false;
  return LinkStatus::kLost;
}

LinkStatus ReplicaLink::send_all(std::string_view bytes, double deadline) {
  while (!bytes.empty()) {
    ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      LinkStatus s = wait_for(fd_, POLLOUT, deadline);
      if (s == LinkStatus::kIdle) return lost("send timed out");
      if (s == LinkStatus::kLost) return lost(std::string("send: ") + strerror(errno));
      if (s == LinkStatus::kStopped) return s;
      continue;
    }
    return lost(std::string("send: ") + (n < 0 ? strerror(errno) : "nothing sent"));
  }
  return LinkStatus::kAnswered;
}

LinkStatus ReplicaLink::recv_all(char* buf, size_t n, double deadline) {
  while (n > 0) {
    ssize_t got = recv(fd_, buf, n, 0);
    if (got > 0) {
      buf += got;
      n -= static_cast<size_t>(got);
      continue;
    }
    if (got == 0 || (got < 0 && errno == ECONNRESET)) {
      LinkStatus s =
          lost(got == 0 ? "closed by the replica" : std::string("receive: ") + strerror(errno));
      closed_by_replica_ = true;
      return s;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      LinkStatus s = wait_for(fd_, POLLIN, deadline);
      if (s == LinkStatus::kIdle) return lost("no answer in time");
      if (s == LinkStatus::kLost) return lost(std::string("receive: ") + strerror(errno));
      if (s == LinkStatus::kStopped) return s;
      continue;
    }
    return lost(std::string("receive: ") + strerror(errno));
  }
  return LinkStatus::kAnswered;
}

// Reads one whole LDAP message of at most kMaxAnswerLength content octets.
LinkStatus ReplicaLink::read_message(std::string* msg, double deadline) {
  unsigned char head[2];
  LinkStatus s = recv_all(reinterpret_cast<char*>(head), 2, deadline);
  if (s != LinkStatus::kAnswered) return s;
  if (head[0] != 0x30) return lost("an answer that is not an LDAP message");
  msg->assign(reinterpret_cast<char*>(head), 2);
  uint32_t len = head[1];
  if (head[1] & 0x80) {
    unsigned n = head[1] & 0x7f;
    if (n == 0 || n > 4) return lost("an answer of unreadable length");
    char more[4];
    s = recv_all(more, n, deadline);
    if (s != LinkStatus::kAnswered) return s;
    msg->append(more, n);
    len = 0;
    for (unsigned i = 0; i < n; ++i) len = (len << 8) | static_cast<unsigned char>(more[i]);
  }
  if (len > kMaxAnswerLength) {
    return lost("an answer announced as " + std::to_string(len) + " octets (at most " +
                std::to_string(kMaxAnswerLength) + " taken)");
  }
  size_t start = msg->size();
  msg->resize(start + len);
  return recv_all(msg->data() + start, len, deadline);
}

}  // namespace quarvel
