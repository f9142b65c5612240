// Small socket helpers for the listener: socket options, the peer's address and host
// name, and the wake-up channel that lets any thread interrupt the listener's wait.
#pragma once

#include <string>

namespace quarvel {

// Makes the socket non-blocking. Returns 0, or -1 (errno tells why).
int socket_set_nonblocking(int fd);
// Turns off Nagle's algorithm, so small results leave at once. Returns 0 or -1.
int socket_set_nodelay(int fd);

// Reads the peer's IPv4 address of a connected socket as dotted text and looks up
// its host name (lower-case ASCII, "" when the reverse lookup fails). Returns 0, or
// -1 when the peer's address cannot be read (both texts are then left alone).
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
