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

int socket_set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return -1;
  return fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 ? 0 : -1;
}

int socket_set_nodelay(int fd) {
  int on = 1;
  return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0 ? 0 : -1;
}

int socket_peer_address(int fd, PeerAddress* peer) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      addr.sin_family != AF_INET) {
    return -1;
  }
  char text[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text) == nullptr) return -1;
  peer->addr = addr;
  peer->dotted.assign(text);
  return 0;
}

std::string peer_host_name(const PeerAddress& peer) {
  char name[NI_MAXHOST];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&peer.addr), sizeof peer.addr, name,
                  sizeof name, nullptr, 0, NI_NAMEREQD) != 0) {
    return "";
  }
  std::string host(name);
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return host;
}

int socket_peer_name(int fd, std::string* dotted, std::string* host) {
  PeerAddress peer;
  if (socket_peer_address(fd, &peer) != 0) return -1;
  *dotted = peer.dotted;
  *host = peer_host_name(peer);
  return 0;
}

int wake_channel_open() { return eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

int wake_channel_notify(int fd) {
  if (fd < 0) return EBADF;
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
  while (read(fd, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

}  // namespace quarvel
