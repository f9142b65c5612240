// Tests of the status notifications: their texts, and their datagrams as a service
// manager's notification socket receives them.
#include "platform/service_manager.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/notify_test_support.h"

namespace quarvel {
namespace {

// Checks the notification texts first, then their delivery through a real datagram socket. The
// text test walks a table of states and compares whole strings, so line order counts too. The
// delivery tests let NotifyTestSocket set NOTIFY_SOCKET, send on the same thread and then read
// back what was queued. The last test manages the variable itself.
TEST(ServiceStatusNotification, EachStateSaysWhatTheManagerNeeds) {
  struct Case {
    int state;
    uint32_t checkpoint;
    int wait_hint;
    int exit_code;
    std::string text;
  } cases[] = {
      {SERVICE_START_PENDING, 1, 3000, 0,
       "STATUS=Starting (checkpoint 1)\nEXTEND_TIMEOUT_USEC=3000000"},
      {SERVICE_START_PENDING, 7, 0, 0, "STATUS=Starting (checkpoint 7)"},  // no zero extension
      {SERVICE_RUNNING, 0, 0, 0, "READY=1\nSTATUS=Running"},
      {SERVICE_STOP_PENDING, 4, 0, 0, "STOPPING=1\nSTATUS=Stopping"},
      {SERVICE_STOPPED, 0, 0, 5, "STATUS=Stopped\nERRNO=5"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(service_status_notification(c.state, c.checkpoint, c.wait_hint, c.exit_code), c.text)
        << c.state;
  }
}

TEST(ServiceNotify, SendsOneDatagramToThePathSocket) {
  // False selects a socket file in a temporary folder; the second send shows that each call is its
  // own datagram.
  NotifyTestSocket manager(false);
  ASSERT_EQ(service_notify("READY=1\nSTATUS=Running"), 1);
  EXPECT_EQ(manager.receive(), "READY=1\nSTATUS=Running");
  ASSERT_EQ(service_notify("STOPPING=1"), 1);
  EXPECT_EQ(manager.receive(), "STOPPING=1");
}

TEST(ServiceNotify, ReachesAnAbstractSocket) {
  NotifyTestSocket manager(true);
  ASSERT_EQ(service_notify("READY=1"), 1);
  EXPECT_EQ(manager.receive(), "READY=1");
}

TEST(ServiceNotify, FailsWithoutAManager) {
  unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(service_manager_present());
  // Cleared so that ENOTCONN below can only come from this call.
  errno = 0;
  EXPECT_EQ(service_notify("READY=1"), 0);
  EXPECT_EQ(errno, ENOTCONN);
  // Presence looks at the variable alone, so it holds here although nothing listens and the send
  // fails.
  setenv("NOTIFY_SOCKET", "/nonexistent/notify", 1);
  EXPECT_TRUE(service_manager_present());
  EXPECT_EQ(service_notify("READY=1"), 0);
  unsetenv("NOTIFY_SOCKET");
}

}  // namespace
}  // namespace quarvel
