// For tests: a datagram socket in the place of a service manager's notification socket.
// It binds a socket (a file in a fresh temporary folder, or an abstract name), points
// NOTIFY_SOCKET at it, and hands back each datagram it receives.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace quarvel {

class NotifyTestSocket {
 public:
  explicit NotifyTestSocket(bool abstract) {
    static int serial = 0;
    std::string tag = "qnotify" + std::to_string(getpid()) + "_" + std::to_string(++serial);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string name;
    if (abstract) {
      name = "@" + tag;
      memcpy(addr.sun_path + 1, tag.data(), tag.size());
    } else {
      folder_ = std::filesystem::temp_directory_path() / tag;
      std::filesystem::create_directories(folder_);
      name = (folder_ / "notify").string();
      memcpy(addr.sun_path, name.data(), name.size());
    }
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd_, 0);
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0) << strerror(errno);
    timeval limit{30, 0};  // a safety bound: the datagram is sent before receive is called
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setenv("NOTIFY_SOCKET", name.c_str(), 1);
  }
  ~NotifyTestSocket() {
    unsetenv("NOTIFY_SOCKET");
    close(fd_);
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }
  NotifyTestSocket(const NotifyTestSocket&) = delete;
  NotifyTestSocket& operator=(const NotifyTestSocket&) = delete;

  // The next datagram, or "" when none arrived.
  std::string receive() {
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

  // Whether a datagram is waiting, without waiting for one.
  bool pending() {
    char c;
    return recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
  }

 private:
  int fd_ = -1;
  std::filesystem::path folder_;
};

}  // namespace quarvel
