// The program file's own path and the process's current directory.
#pragma once

#include <string>

namespace quarvel {

// Stores the full path of the running program file (from /proc/self/exe) through out.
// Returns 0, or -1 when it cannot be read or is longer than max_length characters.
int program_file_path(std::string* out, size_t max_length = 511);

// Makes folder the current directory. Returns 0, or -1 (errno tells why).
int set_current_directory(const std::string& folder);

}  // namespace quarvel
