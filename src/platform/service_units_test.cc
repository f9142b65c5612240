// Tests of the systemd side of the service operations: unit states, the unit file and
// the systemctl command line.
#include "platform/service_units.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/service_manager.h"

namespace quarvel {
namespace {

// Each row gives the unit's text, whether a job is queued, and the expected state. A queued job
// changes the result for inactive, failed and active, while activating stays StartPending with or
// without one, and reloading is expected to be Running even with a job queued.
TEST(ServiceStateFromUnit, MapsActiveStateAndQueuedJobs) {
  struct Case {
    const char* active_state;
    bool job;
    int state;
  } cases[] = {
      {"activating", false, SERVICE_START_PENDING},
      {"activating", true, SERVICE_START_PENDING},
      {"active", false, SERVICE_RUNNING},
      {"reloading", true, SERVICE_RUNNING},
      {"deactivating", false, SERVICE_STOP_PENDING},
      {"inactive", false, SERVICE_STOPPED},
      {"failed", false, SERVICE_STOPPED},
      // A request that the manager has queued but not yet begun.
      {"inactive", true, SERVICE_START_PENDING},
      {"failed", true, SERVICE_START_PENDING},
      {"active", true, SERVICE_STOP_PENDING},
      {"", false, SERVICE_STOPPED},
  };
  for (const Case& c : cases) {
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, so the streamed text
    // is needed to tell which row failed.
    EXPECT_EQ(service_state_from_unit(c.active_state, c.job), c.state)
        << c.active_state << " job " << c.job;
  }
}

TEST(ServiceUnitText, RunsTheProgramAsANotifyingServiceStartedAtBoot) {
  std::string text = service_unit_text(
      {"KOVARA.IDS", "Kovara Silvabel Directory Service", "/opt/quarvel/quarvel"});
  std::istringstream in(text);
  std::string line, section;
  std::vector<std::string> settings;
  while (std::getline(in, line)) {
    // Commented-out lines are dropped here, so a setting that is present only behind a # cannot
    // satisfy the search below.
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') section = line;
    // Each line is stored with its section in front, so Type=notify under [Service] becomes
    // "[Service]Type=notify" and the same key under a wrong section would not match.
    settings.push_back(section + line);
  }
  for (const char* want : {"[Unit]Description=Kovara Silvabel Directory Service",
                           "[Service]Type=notify", "[Service]ExecStart=/opt/quarvel/quarvel",
                           "[Service]AmbientCapabilities=CAP_NET_BIND_SERVICE",
                           "[Install]WantedBy=multi-user.target"}) {
    EXPECT_NE(std::find(settings.begin(), settings.end(), want), settings.end()) << want;
  }
  // As root unless the administrator uncomments the one line.
  EXPECT_NE(text.find("\n#User="), std::string::npos);
  // The leading newline ties the match to the start of a line, so the commented "#User=" line does
  // not count as an active one.
  EXPECT_EQ(text.find("\nUser="), std::string::npos);
}

TEST(ServiceUnitFolder, IsTheSystemFolderUnlessTheEnvironmentNamesOne) {
  // Cleared first, because a value inherited from the shell that runs the tests would hide the
  // default folder.
  unsetenv("QUARVEL_UNIT_DIR");
  EXPECT_EQ(service_unit_path("KOVARA.IDS"), "/etc/systemd/system/KOVARA.IDS.service");
  // The folder has to be looked up on each call: the same process expects the new path right after
  // the variable changes.
  setenv("QUARVEL_UNIT_DIR", "/tmp/units", 1);
  EXPECT_EQ(service_unit_path("KOVARA.IDS"), "/tmp/units/KOVARA.IDS.service");
  unsetenv("QUARVEL_UNIT_DIR");
}

TEST(SystemctlCommand, IsSplitIntoWords) {
  unsetenv("QUARVEL_SYSTEMCTL");
  EXPECT_EQ(systemctl_command(), std::vector<std::string>{"systemctl"});
  // Leading, doubled and trailing spaces must not produce empty words, which would reach the
  // command as empty arguments.
  setenv("QUARVEL_SYSTEMCTL", "  systemctl   --user ", 1);
  EXPECT_EQ(systemctl_command(), (std::vector<std::string>{"systemctl", "--user"}));
  setenv("QUARVEL_SYSTEMCTL", "/nonexistent/systemctl", 1);
  EXPECT_NE(service_manager_open(), 0);
  EXPECT_EQ(errno, ENOENT);
  unsetenv("QUARVEL_SYSTEMCTL");
}

TEST(SystemctlRun, GivesTheOutputAndTheExitStatus) {
  std::string out;
  // Here echo takes the place of systemctl and prints its own arguments, so the output shows that
  // the words of the variable come first and the passed arguments follow in order.
  setenv("QUARVEL_SYSTEMCTL", "echo show", 1);
  EXPECT_EQ(systemctl_run({"--property=ActiveState", "x.service"}, &out), 0);
  EXPECT_EQ(out, "show --property=ActiveState x.service\n");
  // The false command exits with 1 whatever its arguments, which shows that the exit status is
  // handed through; -1 is kept for a command that could not be run.
  setenv("QUARVEL_SYSTEMCTL", "false", 1);
  EXPECT_EQ(systemctl_run({"start"}), 1);
  setenv("QUARVEL_SYSTEMCTL", "/nonexistent/systemctl", 1);
  EXPECT_EQ(systemctl_run({"start"}, &out), -1);
  EXPECT_EQ(errno, ENOENT);
  unsetenv("QUARVEL_SYSTEMCTL");
}

// A user manager's unit folder usually does not exist until something is installed:
// the install makes it and the folders above it, or names the one it cannot make.
TEST(ServiceCreate, MakesAMissingUnitFolderOrNamesIt) {
  // mkdtemp replaces the X characters in place, so this must be a writable array and not a pointer
  // to a literal.
  char pattern[] = "/tmp/quarvel-units-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::filesystem::path root = pattern;
  setenv("QUARVEL_SYSTEMCTL", "false", 1);  // no manager: the file is written, not enabled
  const ServiceDefinition def{"KOVARA.IDS", "Kovara Silvabel Directory Service", "/opt/q/quarvel"};
  std::string failed;

  std::filesystem::path folder = root / "home" / ".config" / "systemd" / "user";
  setenv("QUARVEL_UNIT_DIR", folder.c_str(), 1);
  // The result is 1 and not -1 because the unit file was written and only the manager's part
  // failed.
  EXPECT_EQ(service_create(def, &failed), 1);
  EXPECT_EQ(failed, "");
  EXPECT_TRUE(std::filesystem::is_regular_file(folder / "KOVARA.IDS.service"));
  EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms(0755));
  EXPECT_EQ(service_create(def, &failed), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(failed, "") << "an existing unit needs no name";

  std::filesystem::path plain = root / "plain";
  // The temporary stream is closed at the end of this statement, so the file is complete on disk
  // before the cases use it as a folder.
  std::ofstream(plain) << "not a folder\n";
  // One row uses a regular file as the unit folder itself, the other a folder below that file.
  // Both must fail with ENOTDIR and name the path that could not be made, which in the second row
  // is the child and not the file above it.
  struct Case {
    std::filesystem::path unit_folder;
    std::filesystem::path named;
    int error;
  } cases[] = {
      {plain, plain, ENOTDIR},
      {plain / "below", plain / "below", ENOTDIR},
  };
  for (const Case& c : cases) {
    setenv("QUARVEL_UNIT_DIR", c.unit_folder.c_str(), 1);
    // Reset for each row, so that a path or error left by the previous one cannot pass for this
    // row's result.
    failed.clear();
    errno = 0;
    EXPECT_EQ(service_create(def, &failed), -1) << c.unit_folder;
    EXPECT_EQ(errno, c.error) << c.unit_folder;
    EXPECT_EQ(failed, c.named.string());
  }
  if (geteuid() != 0) {  // root writes into any folder
    std::filesystem::path closed = root / "closed";
    std::filesystem::create_directory(closed);
    // Without write permission the folder still exists and can be entered, so making folders
    // succeeds and the failure comes from creating the unit file; that is why the file's path is
    // expected below.
    std::filesystem::permissions(
        closed, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    setenv("QUARVEL_UNIT_DIR", closed.c_str(), 1);
    EXPECT_EQ(service_create(def, &failed), -1);
    EXPECT_EQ(failed, (closed / "KOVARA.IDS.service").string());
    std::filesystem::permissions(closed, std::filesystem::perms::owner_all);
  }
  unsetenv("QUARVEL_UNIT_DIR");
  unsetenv("QUARVEL_SYSTEMCTL");
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace quarvel
