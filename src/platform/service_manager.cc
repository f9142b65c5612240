// Status notifications to systemd (our own few lines of the sd_notify datagram
// protocol), events into syslog, and the control-signal thread.
#include "platform/service_manager.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/thread.h"

namespace quarvel {

namespace {

// Connects a service to systemd: status reports go out as datagrams, and control signals come in
// through one thread that sits in sigwait and calls the handler. control_signals_start stores the
// handler and the hangup choice in variables here before it creates that thread, which reads them
// without a lock. service_dispatcher_run joins the parts: it starts the signal thread, then runs
// the service body on a second thread and waits for it.
bool control_hangup = false;  // SIGHUP is one of the control signals

// Signals the control thread waits for. SIGUSR2 only ever comes from
// control_signals_stop and tells the thread to end.
sigset_t control_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGQUIT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR2);
  // The mask set in control_signals_start and the set given to sigwait both come from here, so
  // control_hangup must have its value before either is built.
  if (control_hangup) sigaddset(&set, SIGHUP);
  return set;
}

void (*control_handler)(int) = nullptr;
ThreadHandle control_thread;

void* control_thread_main(void*) {
  sigset_t set = control_signal_set();
  for (;;) {
    int signo = 0;
    if (sigwait(&set, &signo) != 0) continue;
    switch (signo) {
      case SIGINT:
        control_handler(CONTROL_EVENT_INTERRUPT);
        break;
      case SIGQUIT:
        control_handler(CONTROL_EVENT_BREAK);
        break;
      case SIGTERM:
        control_handler(CONTROL_EVENT_TERMINATE);
        break;
      case SIGHUP:
        control_handler(CONTROL_EVENT_HANGUP);
        break;
      default:  // SIGUSR2: asked to end
        return nullptr;
    }
  }
}

struct ServiceThreadArgs {
  void (*service_main)(int, char**);
  int argc;
  char** argv;
};

void* service_thread_main(void* arg) {
  auto* args = static_cast<ServiceThreadArgs*>(arg);
  args->service_main(args->argc, args->argv);
  return nullptr;
}

}  // namespace

std::string service_status_notification(int state, uint32_t checkpoint, int wait_hint_ms,
                                        int exit_code) {
  switch (state) {
    case SERVICE_START_PENDING: {
      std::string text = "STATUS=Starting (checkpoint " + std::to_string(checkpoint) + ")";
      if (wait_hint_ms > 0) {
        // Milliseconds to microseconds: a hint of 3000 gives 3000000. The product is taken as long
        // long because an int would overflow above 2147483 ms.
        text +=
            "\nEXTEND_TIMEOUT_USEC=" + std::to_string(static_cast<long long>(wait_hint_ms) * 1000);
      }
      return text;
    }
    case SERVICE_RUNNING:
      return "READY=1\nSTATUS=Running";
    case SERVICE_STOP_PENDING:
      return "STOPPING=1\nSTATUS=Stopping";
    default:
      return "STATUS=Stopped\nERRNO=" + std::to_string(exit_code);
  }
}

bool service_manager_present() {
  const char* name = getenv("NOTIFY_SOCKET");
  return name != nullptr && name[0] != '\0';
}

int service_notify(const std::string& text) {
  const char* name = getenv("NOTIFY_SOCKET");
  if (name == nullptr || name[0] == '\0') {
    errno = ENOTCONN;
    return 0;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  size_t name_len = strlen(name);
  // A name as long as sun_path is refused too, so a path keeps a terminating zero from the cleared
  // addr.
  if (name_len >= sizeof addr.sun_path || (name[0] != '/' && name[0] != '@')) {
    errno = EINVAL;
    return 0;
  }
  memcpy(addr.sun_path, name, name_len);
  if (name[0] == '@') addr.sun_path[0] = '\0';  // abstract namespace
  // Every byte within the length belongs to an abstract name, so it must be exact: "@ab" counts 3
  // bytes, a zero, a and b.
  socklen_t addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_len);
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  ssize_t sent = sendto(fd, text.data(), text.size(), MSG_NOSIGNAL,
                        reinterpret_cast<sockaddr*>(&addr), addr_len);
  // close may change errno, and the caller is to see the result of sendto.
  int saved = errno;
  close(fd);
  errno = saved;
  return sent == static_cast<ssize_t>(text.size()) ? 1 : 0;
}

void event_log_write(const char* ident, const char* first, const char* second, int type) {
  openlog(ident, LOG_PID | LOG_NDELAY, LOG_DAEMON);
  // The texts are passed as arguments, so a percent sign in them is printed as it stands.
  syslog(type == EVENT_INFORMATION ? LOG_INFO : LOG_ERR, "%s - %s", first, second);
  closelog();
}

int control_signals_start(void (*handler)(int event), bool hangup) {
  signal(SIGPIPE, SIG_IGN);
  // A second call while the thread runs keeps the first handler and hangup choice.
  if (control_thread.started) return 0;
  control_handler = handler;
  control_hangup = hangup;
  sigset_t set = control_signal_set();
  // Blocked before the dispositions are reset below: a signal arriving in between would otherwise
  // end the process by its default action.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // An ignored signal is discarded even while blocked, so one inherited as ignored
  // (a background job of a shell) would never reach sigwait.
  for (int signo : {SIGINT, SIGQUIT, SIGTERM, SIGUSR2}) signal(signo, SIG_DFL);
  if (hangup) signal(SIGHUP, SIG_DFL);
  if (thread_create(control_thread, control_thread_main, nullptr) != 0) {
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return -1;
  }
  return 0;
}

void control_signals_stop() {
  if (!control_thread.started) return;
  // The signal stays pending until the thread is back in sigwait, so a handler call in progress
  // finishes first.
  pthread_kill(control_thread.id, SIGUSR2);
  thread_join(control_thread);
}

int service_dispatcher_run(void (*service_main)(int, char**), void (*control)(int event), int argc,
                           char** argv) {
  if (!service_manager_present()) {
    errno = ENOTSUP;
    return 0;
  }
  if (control_signals_start(control, true) != 0) return 0;
  // args lives on this stack; the join below keeps it there until service_main has returned.
  ServiceThreadArgs args{service_main, argc, argv};
  ThreadHandle service_thread;
  if (thread_create(service_thread, service_thread_main, &args) != 0) return 0;
  thread_join(service_thread);
  return 1;
}

}  // namespace quarvel
