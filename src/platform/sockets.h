// Small socket helpers for the listener: socket options, the peer's address and host
// name, and the wake-up channel that lets any thread interrupt the listener's wait.
#pragma once

#include <netinet/in.h>

#include <string>

namespace quarvel {

// Makes the socket non-blocking. Returns 0, or -1 (errno tells why).
int socket_set_nonblocking(int fd);
// Turns off Nagle's algorithm, so small results leave at once. Returns 0 or -1.
int socket_set_nodelay(int fd);

// The IPv4 address of a socket's peer, as socket_peer_address reads it.
struct PeerAddress {
  sockaddr_in addr{};
  std::string dotted;
};

// Reads the peer's IPv4 address of a connected socket (no lookup: it never waits).
// Returns 0, or -1 when it cannot be read or is not IPv4 (*peer is then left alone).
int socket_peer_address(int fd, PeerAddress* peer);

// The host name of the address by a reverse lookup, lower-case ASCII (bytes from
// 0x80 up as they are), or "" when the lookup fails. It may wait for the resolver.
std::string peer_host_name(const PeerAddress& peer);

// Both at once: the dotted address and the host name. Returns 0, or -1 when the
// peer's address cannot be read (both texts are then left alone).
int socket_peer_name(int fd, std::string* dotted, std::string* host);

// The wake-up channel: one eventfd. A notification made while nobody waits is kept
// until the channel is drained, so no wake-up is lost while the listener is busy.
// Returns the readable descriptor, or -1 (errno tells why).
int wake_channel_open();
// Makes the channel readable. Returns 0, or errno when it could not (for instance
// because the channel is not open yet, fd < 0: EBADF). Safe from any thread.
int wake_channel_notify(int fd);
// Consumes every pending notification; errors are ignored.
void wake_channel_drain(int fd);

}  // namespace quarvel
