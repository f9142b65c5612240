// The program entry and the main control sequence, in both run modes: as a service
// under the service manager, or in a console with "-debug".
#pragma once

#include <cstdint>
#include <string>

#include "platform/service_manager.h"  // the service states

namespace quarvel {

// Service controls.
inline constexpr int SERVICE_CONTROL_STOP = 1;

// The service status record: what the last status report said.
struct ServiceStatus {
  int service_type = SERVICE_OWN_PROCESS;
  int current_state = SERVICE_STOPPED;
  int controls_accepted = 0;
  int exit_code = 0;
  int service_specific_exit_code = 0;
  uint32_t checkpoint = 0;
  int wait_hint = 0;
};

// The status record as the last report left it.
const ServiceStatus& service_status_current();

// The program entry: a command keyword ("-install", "/DEBUG", ... in any case) runs
// its action and ends the process with its status (1 after a failure); anything else
// runs the service dispatcher, reporting "StartServiceCtrlDispatcher failed." when
// there is no service manager. Not started by a service manager, it first prints the
// usage lines, and after the dispatcher's failure why it ends. Returns the process's
// exit status: 0 after the service ran, 1 when the dispatcher failed.
int program_entry(int argc, char** argv);

// The service's entry, run by the dispatcher on the service thread.
void service_main(int argc, char** argv);
// Stop requests a shutdown; every other control reports the current state again.
void service_control_handler(int control);

// Reports a state to the service manager (nothing in console mode). Returns nonzero on
// success; a failure is written as the event "SetServiceStatus".
int report_service_status(int state, int exit_code, int wait_hint_ms);
// Writes one event-log entry (nothing in console mode): a failure (EVENT_ERROR, the
// syslog priority err) or, for a start or stop that went as it should,
// EVENT_INFORMATION (info).
void report_event(const char* message, int type = EVENT_ERROR);

// Called by the listener once its socket listens (error 0): reports Running and writes
// the "Started" event, unless a stop request came first. Called with the error code when
// the listener cannot set up its sockets, just before the process ends with status 1:
// writes an event with the system's text of that error.
void listener_set_up(int error);

// Console mode: installs the console control handler and runs server_main. Does not
// return.
[[noreturn]] void run_in_console(int argc, char** argv);
// Ctrl-C (SIGINT), Ctrl-Break (SIGQUIT) and SIGTERM: prints the stop line and requests
// a shutdown; returns nonzero when it handled the event.
int console_control_handler(int event);

// The main control sequence: configuration, locks, listener, wait, stop report. Ends
// the calling thread; does not return.
[[noreturn]] void server_main(int argc, char** argv);

// Finds the program folder, the configuration path beside it and the log folder.
// Returns 0 when the configuration file is a regular file that can be opened for
// reading, -1 otherwise with the message that says why (the path, the folder looked in
// and the system's reason) in *reason.
int locate_configuration(std::string* reason = nullptr);

// The line logged when the configuration has errors.
std::string configuration_errors_text(int errors);

// "quarvel -check": reads the configuration, checks the TLS settings as the start does,
// every database folder (without opening a database or taking its lock) and that each
// replication log could be written (without making or locking it), reports every error
// on standard error, and returns the exit status: 0 when there is none, 1 otherwise.
int check_configuration();

}  // namespace quarvel
