// Small socket helpers for the listener: socket options, the peer's address and host
// name, and the wake-up channel that lets any thread interrupt the listener's wait.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

namespace quarvel {

// Makes the socket non-blocking. Returns 0, or -1 (errno tells why).
int socket_set_nonblocking(int fd);
// Turns off Nagle's algorithm, so small results leave at once. Returns 0 or -1.
int socket_set_nodelay(int fd);

// The usual text of an IPv4 or IPv6 socket address (no port): dotted IPv4, or
// RFC 5952 IPv6; an IPv4-mapped IPv6 address as plain dotted IPv4. "" for any other
// family.
std::string socket_address_text(const sockaddr* addr);

// The IPv4 or IPv6 address of a socket's peer, as socket_peer_address reads it.
struct PeerAddress {
  sockaddr_storage addr{};
  socklen_t addr_len = 0;
  std::string dotted;  // socket_address_text of addr
};

// Reads the peer's address of a connected socket (no lookup: it never waits).
// Returns 0, or -1 when it cannot be read or is neither IPv4 nor IPv6 (*peer is then
// left alone).
int socket_peer_address(int fd, PeerAddress* peer);

// The host name of the address by a reverse lookup, lower-case ASCII (bytes from
// 0x80 up as they are), or "" when the lookup fails. It may wait for the resolver.
std::string peer_host_name(const PeerAddress& peer);

// Both at once: the dotted address and the host name. Returns 0, or -1 when the
// peer's address cannot be read (both texts are then left alone).
int socket_peer_name(int fd, std::string* dotted, std::string* host);

// Makes a non-blocking listening socket on a numeric IPv4 or IPv6 address and port;
// "" or "*" means every address, on one dual-stack IPv6 socket that also takes IPv4
// clients (an IPv4 socket where the system has no IPv6). A specific IPv6 address
// takes IPv6 clients only. Returns 0 with *fd; or -1 with errno and *step telling
// which call failed: 0 socket, 1 bind, 2 listen.
int socket_listen_address(const std::string& address, int port, int* fd, int* step);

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
