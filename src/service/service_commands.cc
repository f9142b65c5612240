// The service installation and control commands. Installing and controlling a
// system service is the job of the host's service manager here (a unit file and
// systemctl), so each command says so and does nothing.
#include "service/service_commands.h"

#include <cstdio>

namespace quarvel {

void install_service() { std::printf("-install is not supported here: install a service unit instead.\n"); }
void remove_service() { std::printf("-remove is not supported here: remove the service unit instead.\n"); }
void start_service() { std::printf("-start is not supported here: use the service manager.\n"); }
void stop_service() { std::printf("-stop is not supported here: use the service manager.\n"); }

}  // namespace quarvel
