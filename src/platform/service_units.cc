// The service operations on systemd: unit files and systemctl.
#include "platform/service_units.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "platform/service_manager.h"

// Installs, removes, starts, stops and queries a systemd service by writing its unit file and
// running systemctl as a child process. The unit folder and the command can be replaced through
// QUARVEL_UNIT_DIR and QUARVEL_SYSTEMCTL, which are read anew at each use. service_start and
// service_stop first ask service_query, which maps the output of "systemctl show" to a state, and
// refuse when that state rules the request out. Where systemctl runs but fails, these three put an
// errno of their own in place of its exit status.
extern char** environ;

namespace quarvel {

namespace {

std::string unit_name(const std::string& name) { return name + ".service"; }

// Writes all of text to fd. Returns 0, or -1 with errno.
int write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    // write may take only part of the text; done marks where the next call goes on.
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

// Whether word names a program that can be run: a path, or a name found on the PATH.
bool command_found(const std::string& word) {
  // A word with a slash is not looked up on the PATH, which is also how posix_spawnp treats it.
  if (word.find('/') != std::string::npos) return access(word.c_str(), X_OK) == 0;
  const char* path = getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty PATH entry stands for the current directory.
    if (dir.empty()) dir = ".";
    if (access((dir + "/" + word).c_str(), X_OK) == 0) return true;
  }
  errno = ENOENT;
  return false;
}

// The ActiveState and whether a job is queued, from "systemctl show".
int unit_status(const std::string& name, std::string* active_state, bool* job_queued) {
  std::string out;
  int rc =
      systemctl_run({"show", "--property=ActiveState", "--property=Job", unit_name(name)}, &out);
  if (rc != 0) {
    // A positive rc is the exit status of a systemctl that ran, which leaves no errno to report.
    if (rc > 0) errno = EIO;
    return -1;
  }
  active_state->clear();
  *job_queued = false;
  std::stringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("ActiveState=", 0) == 0) *active_state = line.substr(12);
    // A bare "Job=" has 4 characters and means no job; "Job=123" has 7, so one is queued.
    if (line.rfind("Job=", 0) == 0) *job_queued = line.size() > 4;
  }
  return 0;
}

}  // namespace

std::string service_unit_folder() {
  const char* dir = getenv("QUARVEL_UNIT_DIR");
  return dir != nullptr && dir[0] != '\0' ? dir : "/etc/systemd/system";
}

std::string service_unit_path(const std::string& name) {
  std::string folder = service_unit_folder();
  // back() needs a non-empty string: service_unit_folder falls back to its default when the
  // variable is unset or empty.
  if (folder.back() != '/') folder += '/';
  return folder + unit_name(name);
}

// With Type=notify systemd counts the service as started only when READY=1 arrives, the text
// service_status_notification gives for SERVICE_RUNNING.
std::string service_unit_text(const ServiceDefinition& def) {
  return "# " + unit_name(def.name) + ": written by \"" + def.program + " -install\".\n" +
         "[Unit]\n"
         "Description=" +
         def.description + "\n" +
         "After=network.target\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "ExecStart=" +
         def.program + "\n" +
         "# The service runs as root. To run it as another user, uncomment the User= line\n"
         "# (the capability below lets it bind its privileged port); the database, log and\n"
         "# replication log folders must then be writable by that user.\n"
         "#User=quarvel\n"
         "AmbientCapabilities=CAP_NET_BIND_SERVICE\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

std::vector<std::string> systemctl_command() {
  const char* line = getenv("QUARVEL_SYSTEMCTL");
  std::vector<std::string> words;
  // Splits at white space only, without quoting: "sudo -n systemctl" becomes three words, to which
  // systemctl_run appends its arguments.
  std::stringstream in(line != nullptr ? line : "");
  std::string word;
  while (in >> word) words.push_back(word);
  if (words.empty()) words.push_back("systemctl");
  return words;
}

int systemctl_run(const std::vector<std::string>& args, std::string* out) {
  std::vector<std::string> words = systemctl_command();
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of words, so words must not change before the spawn.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  int pipe_fds[2] = {-1, -1};
  // With O_CLOEXEC the child loses both pipe ends at exec, while the copy that dup2 makes as its
  // standard output stays open.
  if (out != nullptr && pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out != nullptr) {
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While this process held a write end, the read loop below would never see the end of the
  // output.
  if (out != nullptr) close(pipe_fds[1]);
  if (rc != 0) {
    if (out != nullptr) close(pipe_fds[0]);
    // posix_spawnp returns the error number instead of setting errno.
    errno = rc;
    return -1;
  }
  // The pipe is read to its end before waitpid: a child with more output than the pipe holds would
  // block, and neither side would go on.
  if (out != nullptr) {
    out->clear();
    char buf[4096];
    for (;;) {
      ssize_t n = read(pipe_fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out->append(buf, static_cast<size_t>(n));
    }
    close(pipe_fds[0]);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by a signal gives 128 plus its number, so SIGTERM (15) gives 143.
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

int service_manager_open(bool running) {
  // Only the first word is looked up; with a wrapper command that is the wrapper, not systemctl.
  if (!command_found(systemctl_command().front())) return -1;
  if (running && systemctl_run({"show", "--property=Version"}) != 0) {
    errno = ECONNREFUSED;
    return -1;
  }
  return 0;
}

int make_folders(const std::string& folder, std::string* failed) {
  struct stat st;
  if (stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return 0;
    *failed = folder;
    errno = ENOTDIR;
    return -1;
  }
  // Each missing folder from the top down, as "mkdir -p" makes them.
  for (size_t end = folder.find('/', 1);; end = folder.find('/', end + 1)) {
    // For "/a/b" end is 2 and then npos, so the parts are "/a" and "/a/b"; starting the search at
    // 1 skips the root.
    std::string part = folder.substr(0, end);
    if (!part.empty() && mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      *failed = part;
      return -1;
    }
    if (end == std::string::npos) break;
  }
  if (stat(folder.c_str(), &st) != 0) {
    *failed = folder;
    return -1;
  }
  if (!S_ISDIR(st.st_mode)) {
    *failed = folder;
    errno = ENOTDIR;
    return -1;
  }
  return 0;
}

int service_create(const ServiceDefinition& def, std::string* failed) {
  std::string unused;
  if (failed == nullptr) failed = &unused;
  failed->clear();
  if (make_folders(service_unit_folder(), failed) != 0) return -1;
  std::string path = service_unit_path(def.name);
  // O_EXCL makes an existing unit fail with EEXIST, so an administrator's edits are not
  // overwritten.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    // An existing unit is the one the last install wrote: saying its name adds nothing.
    if (errno != EEXIST) *failed = path;
    return -1;
  }
  const bool written = write_all(fd, service_unit_text(def)) == 0 && fsync(fd) == 0;
  // Saved before close can change it; it counts only when writing failed.
  int error = errno;
  const bool closed = close(fd) == 0;
  if (!written || !closed) {
    // No half-written unit stays behind; errno is the first failure's.
    if (written) error = errno;
    unlink(path.c_str());
    *failed = path;
    errno = error;
    return -1;
  }
  // From here on the unit file is in place, so a systemctl failure returns 1 rather than -1 and
  // leaves the file.
  if (systemctl_run({"daemon-reload"}) != 0) return 1;
  if (systemctl_run({"enable", unit_name(def.name)}) != 0) return 1;
  return 0;
}

int service_open(const std::string& name) {
  struct stat st;
  return stat(service_unit_path(name).c_str(), &st) == 0 ? 0 : -1;
}

int service_delete(const std::string& name) {
  // Disabling removes the links that start it at boot; it is done while the file is
  // still there to say which links those are.
  systemctl_run({"disable", unit_name(name)});
  if (unlink(service_unit_path(name).c_str()) != 0) return -1;
  systemctl_run({"daemon-reload"});
  return 0;
}

int service_start(const std::string& name) {
  int state = 0;
  if (service_query(name, &state) != 0) return -1;
  // A start or stop still under way is refused as well, not only a running service.
  if (state != SERVICE_STOPPED) {
    errno = EALREADY;
    return -1;
  }
  // With --no-block systemctl returns once the job is queued, so a service that fails while
  // starting shows up only in a later service_query.
  int rc = systemctl_run({"start", "--no-block", unit_name(name)});
  if (rc != 0) {
    if (rc > 0) errno = EPERM;
    return -1;
  }
  return 0;
}

int service_stop(const std::string& name) {
  int state = 0;
  if (service_query(name, &state) != 0) return -1;
  if (state == SERVICE_STOPPED) {
    errno = ESRCH;
    return -1;
  }
  int rc = systemctl_run({"stop", "--no-block", unit_name(name)});
  if (rc != 0) {
    if (rc > 0) errno = EPERM;
    return -1;
  }
  return 0;
}

int service_query(const std::string& name, int* state) {
  std::string active_state;
  bool job_queued = false;
  if (unit_status(name, &active_state, &job_queued) != 0) return -1;
  *state = service_state_from_unit(active_state, job_queued);
  return 0;
}

int service_state_from_unit(const std::string& active_state, bool job_queued) {
  if (active_state == "activating") return SERVICE_START_PENDING;
  if (active_state == "deactivating") return SERVICE_STOP_PENDING;
  if (active_state == "reloading") return SERVICE_RUNNING;
  // A job queued on an active unit is read as a stop to come, and on an inactive one, below, as a
  // start. "failed" without a job counts as stopped, so service_start accepts it.
  if (active_state == "active") return job_queued ? SERVICE_STOP_PENDING : SERVICE_RUNNING;
  return job_queued ? SERVICE_START_PENDING : SERVICE_STOPPED;
}

}  // namespace quarvel
