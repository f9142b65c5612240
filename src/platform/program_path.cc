// The program file's path from /proc/self/exe, and the current directory.
#include "platform/program_path.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>

namespace quarvel {

int program_file_path(std::string* out, size_t max_length) {
  char buf[PATH_MAX + 1];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0 || static_cast<size_t>(n) > max_length) {
    if (n > 0) errno = ENAMETOOLONG;
    return -1;
  }
  out->assign(buf, static_cast<size_t>(n));
  return 0;
}

int set_current_directory(const std::string& folder) { return chdir(folder.c_str()) == 0 ? 0 : -1; }

}  // namespace quarvel
