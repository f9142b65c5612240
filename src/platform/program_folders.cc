// Definitions of the run mode and the folders.
#include "platform/program_folders.h"

namespace quarvel {

bool console_mode = false;
std::string program_folder;
std::string config_path;
std::string log_folder;

}  // namespace quarvel
