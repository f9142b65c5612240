// The check of a database folder for "quarvel -check" (see ldbm_check.h).
#include "backend/ldbm/ldbm_check.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "backend/backend.h"
#include "backend/ldbm/dbenv.h"
#include "backend/ldbm/ldbm_private.h"

namespace quarvel {

namespace {

// The length test comes first because s.size() - n would wrap around for a name shorter than the
// suffix. With "cn.db2" and ".db2", n is 4 and the comparison starts at position 2.
bool ends_with(const std::string& s, const char* suffix) {
  const size_t n = strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// The pid written in the folder's lock file when that process still runs; "" otherwise.
std::string holder_of(const std::string& lock_path) {
  const int fd = open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char text[32] = {0};
  // Reading at most 31 bytes leaves the last zero of the buffer in place, so strtol finds an end.
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return "";
  const long pid = strtol(text, nullptr, 10);
  // Signal 0 delivers nothing and only asks whether the process exists; EPERM means it does, under
  // another user. Text without a number gives 0, which must not reach kill, where 0 and negative
  // values address process groups.
  if (pid <= 0 || (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM)) return "";
  return std::to_string(pid);
}

}  // namespace

int ldbm_check_folder(const Backend* be, std::string* error, std::string* note) {
  const auto* li = static_cast<const LdbmPrivate*>(be->private_data);
  // The final return value is judged by whether *error is empty, so old text must go first.
  error->clear();
  note->clear();
  if (li == nullptr) return 0;
  const std::string& folder = li->directory;
  if (ldbm_folder_usable(folder, error) != 0) return -1;
  auto add = [&](const std::string& line) {
    if (!error->empty()) *error += "\n";
    *error += line;
  };
  if (access((folder + "/" + LDBM_UNFINISHED_FILE).c_str(), F_OK) == 0) {
    add("database folder " + folder + " holds an import that did not finish (" +
        LDBM_UNFINISHED_FILE + ")");
  }
  if (DIR* dir = opendir(folder.c_str()); dir != nullptr) {
    while (const dirent* d = readdir(dir)) {
      const std::string name = d->d_name;
      if (!ends_with(name, ".db2") && name != "NEXTID" && name != LDBM_LOCK_FILE) continue;
      const std::string path = folder + "/" + name;
      if (access(path.c_str(), R_OK | W_OK) != 0) {
        add("cannot use database file " + path + ": " + strerror(errno));
      }
    }
    closedir(dir);
  }
  // A holder goes into *note alone, so it leaves the result unchanged.
  if (const std::string pid = holder_of(folder + "/" + LDBM_LOCK_FILE); !pid.empty()) {
    *note = "database folder " + folder + " may be in use by a running server (pid " + pid +
            ", from its lock file)";
  }
  return error->empty() ? 0 : -1;
}

}  // namespace quarvel
