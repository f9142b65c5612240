// Socket options, peer names and the eventfd wake-up channel.
#include "platform/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace quarvel {

// F_SETFL replaces the whole set of status flags, so the current ones are read first and
// O_NONBLOCK is added to them.
int socket_set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return -1;
  return fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 ? 0 : -1;
}

int socket_set_nodelay(int fd) {
  int on = 1;
  return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0 ? 0 : -1;
}

std::string socket_address_text(const sockaddr* addr) {
  // INET6_ADDRSTRLEN has room for the longest IPv6 text and its terminating zero, so the shorter
  // IPv4 text fits too.
  char text[INET6_ADDRSTRLEN];
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) return "";
    return text;
  }
  if (addr->sa_family != AF_INET6) return "";
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
  // A mapped address carries its IPv4 address in the last four of its sixteen bytes, hence the
  // start at index 12 below.
  if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
    // An IPv4 client of a dual-stack socket: shown as plain IPv4.
    if (inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof text) == nullptr) return "";
    return text;
  }
  if (inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text) == nullptr) return "";
  return text;
}

int socket_peer_address(int fd, PeerAddress* peer) {
  sockaddr_storage addr{};
  // Goes in as the room available and comes back as the size of the address, which peer_host_name
  // later passes to getnameinfo.
  socklen_t len = sizeof addr;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  std::string text = socket_address_text(reinterpret_cast<const sockaddr*>(&addr));
  // An empty text means a family other than IPv4 or IPv6. Both checks come before the first write
  // to peer, so a failure leaves the caller's value as it was.
  if (text.empty()) return -1;
  peer->addr = addr;
  peer->addr_len = len;
  peer->dotted = std::move(text);
  return 0;
}

std::string peer_host_name(const PeerAddress& peer) {
  char name[NI_MAXHOST];
  // With NI_NAMEREQD the call fails when the address has no name; without it the numeric address
  // would come back and pass for a host name.
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&peer.addr), peer.addr_len, name, sizeof name,
                  nullptr, 0, NI_NAMEREQD) != 0) {
    return "";
  }
  std::string host(name);
  for (char& c : host) {
    // Only A to Z are changed, by arithmetic instead of tolower, so the result does not depend on
    // the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return host;
}

// Only an unreadable address is a failure: when the reverse lookup finds nothing, the result is
// still 0 and host is empty.
int socket_peer_name(int fd, std::string* dotted, std::string* host) {
  PeerAddress peer;
  if (socket_peer_address(fd, &peer) != 0) return -1;
  *dotted = peer.dotted;
  *host = peer_host_name(peer);
  return 0;
}

int socket_listen_address(const std::string& address, int port, int* fd_out, int* step) {
  // "" or "*": every address, IPv6 and IPv4 on one dual-stack socket (IPv4 alone
  // where the system has no IPv6).
  const bool any = address.empty() || address == "*";
  sockaddr_storage ss{};
  socklen_t len = 0;
  bool v6_only = false;
  // Both pointers view the same storage; the family set in it decides which layout applies.
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  auto* in = reinterpret_cast<sockaddr_in*>(&ss);
  // IPv6 is tried first, then IPv4. Both parsers take numeric text only, so a host name matches
  // neither and ends in EINVAL without a lookup.
  if (any || inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    if (any) in6->sin6_addr = in6addr_any;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *in6;
    v6_only = !any;
  } else if (inet_pton(AF_INET, address.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *in;
  } else {
    *step = 0;
    errno = EINVAL;
    return -1;
  }
  // Every IPv4 address instead of every address, for a system without IPv6.
  auto every_ipv4_address = [&] {
    // The storage still holds the IPv6 wildcard, so it is cleared before the IPv4 fields are
    // filled. ss and len change along with the new socket, and the later bind relies on that.
    ss = sockaddr_storage{};
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_ANY);
    in->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *in;
    return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  };
  int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Only the wildcard may fall back; a specific IPv6 address must fail here instead of listening
  // somewhere else.
  if (fd < 0 && any && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
    fd = every_ipv4_address();
  }
  if (fd < 0) {
    *step = 0;
    return -1;
  }
  int on = 1;
  // Has to precede bind to have an effect: it lets a restarted listener take the port while old
  // connections linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (ss.ss_family == AF_INET6) {
    // Set explicitly either way, because the default is a system setting: 0 lets the wildcard
    // socket take IPv4 clients, 1 keeps a specific address to IPv6.
    int only = v6_only ? 1 : 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
  }
  int bound = bind(fd, reinterpret_cast<sockaddr*>(&ss), len);
  // Other errors, such as EADDRINUSE, skip the fallback and are reported as a failed bind.
  if (bound != 0 && any && ss.ss_family == AF_INET6 &&
      (errno == EADDRNOTAVAIL || errno == EAFNOSUPPORT)) {
    // IPv6 turned off on this system: every IPv4 address instead.
    close(fd);
    fd = every_ipv4_address();
    if (fd < 0) {
      *step = 0;
      return -1;
    }
    // The replacement is a new descriptor, so the option set on the closed one must be set again.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    bound = bind(fd, reinterpret_cast<sockaddr*>(&ss), len);
  }
  if (bound != 0) {
    // close may overwrite errno, so the bind error is kept across it for the caller.
    int err = errno;
    close(fd);
    errno = err;
    *step = 1;
    return -1;
  }
  if (listen(fd, 5) != 0) {
    int err = errno;
    close(fd);
    errno = err;
    *step = 2;
    return -1;
  }
  socket_set_nonblocking(fd);
  *fd_out = fd;
  return 0;
}

int wake_channel_open() { return eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

// The error number is the return value itself, not -1 with errno.
int wake_channel_notify(int fd) {
  if (fd < 0) return EBADF;
  // An eventfd write takes exactly eight bytes and adds them to the counter, so repeated
  // notifications add up.
  uint64_t one = 1;
  ssize_t n;
  do {
    n = write(fd, &one, sizeof one);
  } while (n < 0 && errno == EINTR);
  // EAGAIN means the counter is full, so the channel is readable anyway.
  if (n < 0 && errno != EAGAIN) return errno;
  return 0;
}

void wake_channel_drain(int fd) {
  uint64_t count;
  // One read returns the whole counter and resets it to zero, so three notifications are consumed
  // at once. On an empty channel the non-blocking read fails with EAGAIN, which ends the loop;
  // only an interrupted read is repeated.
  while (read(fd, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

}  // namespace quarvel
