// Tests of the status reports of service mode: states, checkpoints, accepted controls
// and the notifications a service manager receives for them.
#include "service/server_main.h"

#include <gtest/gtest.h>

#include "platform/notify_test_support.h"
#include "platform/program_folders.h"

namespace quarvel {
namespace {

TEST(ReportServiceStatus, FollowsTheStartAndStopSequence) {
  console_mode = false;
  NotifyTestSocket manager(false);
  // Entering the service, starting the main sequence, after the configuration: three
  // StartPending reports with rising checkpoints; Running and Stopped have none.
  ASSERT_NE(report_service_status(SERVICE_START_PENDING, 0, 3000), 0);
  const ServiceStatus& status = service_status_current();
  uint32_t first = status.checkpoint;
  EXPECT_GE(first, 1u);
  EXPECT_EQ(status.controls_accepted, 0);  // nothing is accepted while starting
  EXPECT_EQ(manager.receive(), "STATUS=Starting (checkpoint " + std::to_string(first) +
                                   ")\nEXTEND_TIMEOUT_USEC=3000000");
  ASSERT_NE(report_service_status(SERVICE_START_PENDING, 0, 3000), 0);
  EXPECT_EQ(status.checkpoint, first + 1);
  EXPECT_NE(manager.receive().find("(checkpoint " + std::to_string(first + 1) + ")"),
            std::string::npos);

  ASSERT_NE(report_service_status(SERVICE_RUNNING, 0, 0), 0);
  EXPECT_EQ(status.checkpoint, 0u);
  EXPECT_EQ(status.controls_accepted, SERVICE_CONTROL_STOP);
  EXPECT_EQ(manager.receive(), "READY=1\nSTATUS=Running");

  // A control other than Stop reports the current state again.
  service_control_handler(4);
  EXPECT_EQ(status.current_state, SERVICE_RUNNING);
  EXPECT_EQ(manager.receive(), "READY=1\nSTATUS=Running");

  ASSERT_NE(report_service_status(SERVICE_STOP_PENDING, 0, 0), 0);
  EXPECT_EQ(status.checkpoint, first + 2);  // the counter is never reset
  EXPECT_EQ(manager.receive(), "STOPPING=1\nSTATUS=Stopping");
  ASSERT_NE(report_service_status(SERVICE_STOPPED, 0, 0), 0);
  EXPECT_EQ(status.checkpoint, 0u);
  EXPECT_EQ(manager.receive(), "STATUS=Stopped\nERRNO=0");
}

TEST(ReportServiceStatus, ReportsNothingInConsoleMode) {
  NotifyTestSocket manager(false);
  console_mode = true;
  EXPECT_NE(report_service_status(SERVICE_RUNNING, 0, 0), 0);
  console_mode = false;
  EXPECT_FALSE(manager.pending());
}

TEST(ReportServiceStatus, FailsWhenTheManagerCannotBeReached) {
  console_mode = false;
  unsetenv("NOTIFY_SOCKET");
  EXPECT_EQ(report_service_status(SERVICE_START_PENDING, 0, 3000), 0);
}

}  // namespace
}  // namespace quarvel
