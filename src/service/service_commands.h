// The service installation and control commands (-install, -remove, -start, -stop).
// Each prints its progress and errors on standard output.
#pragma once

namespace quarvel {

void install_service();
void remove_service();
void start_service();
void stop_service();

}  // namespace quarvel
