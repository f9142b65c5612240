// Where the program runs and writes, set once at start: the run mode, the program's
// folder, its configuration file and its log folder.
#pragma once

#include <string>

namespace quarvel {

inline constexpr const char* CONFIG_FILE_NAME = "quarvel.conf";
inline constexpr const char* LOG_FOLDER_NAME = "log/";

// Set by the "debug" keyword: no service reports or events, log to standard error.
extern bool console_mode;
// The program's folder (ends with '/'), the configuration file path, and the log
// folder (ends with '/').
extern std::string program_folder;
extern std::string config_path;
extern std::string log_folder;

}  // namespace quarvel
