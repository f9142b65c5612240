// The service manager, event log and console control in place of the Windows
// interfaces: systemd's notification socket for status reports, syslog for events,
// and control signals received on a dedicated thread.
#pragma once

#include <cstdint>
#include <string>

namespace quarvel {

// The service type of status reports: a service in a process of its own.
inline constexpr int SERVICE_OWN_PROCESS = 16;

// Service states of status reports and queries.
inline constexpr int SERVICE_STOPPED = 1;
inline constexpr int SERVICE_START_PENDING = 2;
inline constexpr int SERVICE_STOP_PENDING = 3;
inline constexpr int SERVICE_RUNNING = 4;

// The notification that tells systemd about one status report: StartPending gives a
// STATUS= line with the checkpoint and EXTEND_TIMEOUT_USEC= from the wait hint (none for a
// hint of 0), Running READY=1, StopPending STOPPING=1, Stopped a STATUS= line and ERRNO=
// with the exit code.
std::string service_status_notification(int state, uint32_t checkpoint, int wait_hint_ms,
                                        int exit_code);

// True when the process was started by a service manager that listens for status
// notifications (NOTIFY_SOCKET is set and not empty).
bool service_manager_present();

// Sends one notification datagram ("READY=1", "STOPPING=1", "STATUS=...", lines
// separated by '\n') to the socket named by NOTIFY_SOCKET. A name starting with '@'
// is an abstract socket. Returns 1 when the datagram was sent, 0 otherwise (errno
// tells why; ENOTCONN when there is no notification socket).
int service_notify(const std::string& text);

// Event types: a failure, or a notice that something went as it should (a start, a stop).
inline constexpr int EVENT_ERROR = 1;
inline constexpr int EVENT_INFORMATION = 4;

// Writes one line "<first> - <second>" to the system log under the identity ident, at
// priority err for EVENT_ERROR and info for EVENT_INFORMATION. Never fails visibly.
void event_log_write(const char* ident, const char* first, const char* second,
                     int type = EVENT_ERROR);

// Control events delivered to a control handler.
inline constexpr int CONTROL_EVENT_INTERRUPT = 0;  // SIGINT (Ctrl-C)
inline constexpr int CONTROL_EVENT_BREAK = 1;      // SIGQUIT (Ctrl-Break)
inline constexpr int CONTROL_EVENT_TERMINATE = 2;  // SIGTERM (a stop request)
inline constexpr int CONTROL_EVENT_HANGUP = 3;     // SIGHUP (reopen the log), when asked for

// Blocks SIGINT, SIGQUIT and SIGTERM (and SIGHUP with hangup) in the calling thread (threads
// started later inherit this) and starts a detached thread that waits for them with sigwait and
// calls handler(event) for each, so the handler never runs inside a signal handler and may take
// locks. Their dispositions are reset to the default first (an inherited "ignore" would discard
// them). Also ignores SIGPIPE. Call before any other thread is started. Returns 0, or -1 when the
// thread cannot be started (the signals are then unblocked again).
int control_signals_start(void (*handler)(int event), bool hangup = false);

// Ends the thread started by control_signals_start (if any) and waits for it, so that
// a process whose main thread ends with thread_exit can end. The control signals stay
// blocked; one arriving later is not handled.
void control_signals_stop();

// Runs a service the way a service control dispatcher does: when a service manager
// started the process, starts the control-signal thread with control (SIGHUP included), runs
// service_main(argc, argv) on a thread of its own, waits for that thread to end and
// returns 1. Without a service manager returns 0 at once with errno ENOTSUP.
int service_dispatcher_run(void (*service_main)(int, char**), void (*control)(int event), int argc,
                           char** argv);

}  // namespace quarvel
