// The program entry and the main control sequence, in both run modes: as a service
// under the service manager, or in a console with "-debug".
#pragma once

namespace quarvel {

// Service states of status reports.
inline constexpr int SERVICE_STOPPED = 1;
inline constexpr int SERVICE_START_PENDING = 2;
inline constexpr int SERVICE_STOP_PENDING = 3;
inline constexpr int SERVICE_RUNNING = 4;

// Service controls.
inline constexpr int SERVICE_CONTROL_STOP = 1;

// The program entry: a command keyword ("-install", "/DEBUG", ... in any case) runs
// its action and ends the process with 0; anything else prints the usage lines and
// runs the service dispatcher, reporting "StartServiceCtrlDispatcher failed." when
// there is no service manager. Returns the process's exit status: 0 after the
// service ran, 1 when the dispatcher failed.
int program_entry(int argc, char** argv);

// The service's entry, run by the dispatcher on the service thread.
void service_main(int argc, char** argv);
// Stop requests a shutdown; every other control reports the current state again.
void service_control_handler(int control);

// Reports a state to the service manager (nothing in console mode). Returns nonzero on
// success; a failure is written as the event "SetServiceStatus".
int report_service_status(int state, int exit_code, int wait_hint_ms);
// Writes one event-log entry (nothing in console mode).
void report_event(const char* message);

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
// Returns 0 when the configuration file can be opened for reading, -1 otherwise.
int locate_configuration();

// Creates the eight process-wide locks (they exist as objects from process start).
void init_global_locks();

}  // namespace quarvel
