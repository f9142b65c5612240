// The program entry, service and console control, and the main control sequence.
//
// Service mode maps onto systemd: the dispatcher runs only when the service manager
// started the process (NOTIFY_SOCKET), status reports become notification datagrams,
// the Stop control is SIGTERM, events go to syslog. Console mode takes SIGINT as
// Ctrl-C, SIGQUIT as Ctrl-Break and SIGTERM as a stop request, all received on a
// dedicated thread.
#include "service/server_main.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>

#include "backend/backend.h"
#include "backend/ldbm/ldbm.h"
#include "backend/ldbm/ldbm_check.h"
#include "backend/replog.h"
#include "config/config.h"
#include "config/tls_config.h"
#include "frontend/listener.h"
#include "model/alloc.h"
#include "model/settings.h"
#include "platform/clock.h"
#include "platform/debug_log.h"
#include "platform/fatal_exit.h"
#include "platform/program_folders.h"
#include "platform/program_names.h"
#include "platform/program_path.h"
#include "platform/service_manager.h"
#include "platform/thread.h"
#include "platform/worker_pool.h"
#include "service/service_commands.h"

namespace quarvel {

namespace {

// The service thread and the control thread both report the status.
Mutex service_status_lock;
ServiceStatus service_status;
uint32_t checkpoint_counter GUARDED_BY(service_status_lock) = 1;
// Written by whichever thread reports an event (the log writer reports a log file it
// cannot open), read when the service stops.
std::atomic<int> last_error{0};
ThreadHandle listener_handle;

bool keyword_is(const char* word, const char* keyword) { return strcasecmp(word, keyword) == 0; }

void control_event(int event) { console_control_handler(event); }

// SIGHUP starts the next log file; every other control signal of a service is its Stop
// control.
void service_control_event(int event) {
  if (event == CONTROL_EVENT_HANGUP) {
    debug_log_rotate();
    return;
  }
  service_control_handler(SERVICE_CONTROL_STOP);
}

}  // namespace

int program_entry(int argc, char** argv) {
  install_memory_handler();
  if (argc > 1 && (argv[1][0] == '-' || argv[1][0] == '/')) {
    const char* word = argv[1] + 1;
    if (keyword_is(word, "install")) exit(install_service());
    if (keyword_is(word, "remove") || keyword_is(word, "erase")) exit(remove_service());
    if (keyword_is(word, "check")) exit(check_configuration());
    if (keyword_is(word, "debug")) {
      console_mode = true;
      run_in_console(argc, argv);
    }
    if (keyword_is(word, "start")) exit(start_service());
    if (keyword_is(word, "stop")) exit(stop_service());
  }
  // Started by the service manager, the process runs the service and its standard
  // output goes to the journal: the usage is for an administrator at a console.
  bool by_manager = service_manager_present();
  if (!by_manager) {
    printf("%s -install          to install the service\n", PROGRAM_NAME);
    printf("%s -remove           to remove the service\n", PROGRAM_NAME);
    printf("%s -start            to start the service\n", PROGRAM_NAME);
    printf("%s -stop             to stop the service\n", PROGRAM_NAME);
    printf("%s -debug <params>   to run as a console app for debugging\n", PROGRAM_NAME);
    printf("%s -check            to check the configuration and the database folders\n",
           PROGRAM_NAME);
    fflush(stdout);
  }
  int rc = service_dispatcher_run(service_main, service_control_event, argc, argv);
  if (rc == 0) {
    report_event("StartServiceCtrlDispatcher failed.");
    if (!by_manager) {
      printf(
          "\nNot started by the service manager, so there is no service to run: exit status "
          "1.\n");
    }
    return 1;  // the process ends with a failure status, not as if it had served
  }
  return 0;
}

void service_main(int argc, char** argv) {
  // Registration of the control handler is done by the dispatcher (the signal thread).
  service_status.service_type = SERVICE_OWN_PROCESS;
  service_status.service_specific_exit_code = 0;
  if (report_service_status(SERVICE_START_PENDING, 0, 3000)) server_main(argc, argv);
  report_service_status(SERVICE_STOPPED, last_error.load(), 0);
}

void service_control_handler(int control) {
  if (control == SERVICE_CONTROL_STOP) {
    report_service_status(SERVICE_STOP_PENDING, 0, 0);
    request_shutdown();
    return;
  }
  int state;
  {
    MutexGuard guard(service_status_lock);
    state = service_status.current_state;
  }
  report_service_status(state, 0, 0);
}

int report_service_status(int state, int exit_code, int wait_hint_ms) {
  if (console_mode) return 1;
  MutexGuard guard(service_status_lock);
  service_status.controls_accepted = state == SERVICE_START_PENDING ? 0 : SERVICE_CONTROL_STOP;
  service_status.current_state = state;
  service_status.exit_code = exit_code;
  service_status.wait_hint = wait_hint_ms;
  if (state == SERVICE_RUNNING || state == SERVICE_STOPPED) {
    service_status.checkpoint = 0;
  } else {
    service_status.checkpoint = checkpoint_counter++;
  }
  int rc = service_notify(
      service_status_notification(state, service_status.checkpoint, wait_hint_ms, exit_code));
  if (!rc) report_event("SetServiceStatus");
  return rc;
}

void report_event(const char* message, int type) {
  if (console_mode) return;
  const int error = errno;
  last_error.store(error);
  char first[64];
  snprintf(first, sizeof first, "%s error: %d", SERVICE_NAME, error);
  event_log_write(SERVICE_NAME, first, message, type);
}

const ServiceStatus& service_status_current() { return service_status; }

void listener_set_up(int error) {
  if (error != 0) {
    errno = error;
    char text[sizeof error_text];
    format_last_error(text, sizeof text);
    std::string message = "Could not listen on port " + std::to_string(LDAP_PORT) + " - " + text;
    errno = error;
    report_event(message.c_str());
    return;
  }
  // A stop request during the start has been reported as StopPending already.
  if (shutdown_requested) return;
  if (report_service_status(SERVICE_RUNNING, 0, 0)) {
    report_event("Kovara Directory Service Started", EVENT_INFORMATION);
  }
}

void run_in_console(int argc, char** argv) {
  printf("Debugging %s.\n", SERVICE_DISPLAY_NAME);
  fflush(stdout);
  if (control_signals_start(control_event) != 0) {
    debug_log(LOG_ANY, "Could not install the console control handler.\n");
  }
  server_main(argc, argv);
}

int console_control_handler(int event) {
  switch (event) {
    case CONTROL_EVENT_INTERRUPT:
    case CONTROL_EVENT_BREAK:
    case CONTROL_EVENT_TERMINATE:
      printf("Stopping %s.\n", SERVICE_DISPLAY_NAME);
      fflush(stdout);
      request_shutdown();
      return 1;
    default:
      return 0;
  }
}

void server_main(int, char**) {
  if (report_service_status(SERVICE_START_PENDING, 0, 3000)) {
    if (std::string reason; locate_configuration(&reason) != 0) {
      std::string text = "Could not find config file in current directory " + program_folder;
      report_event(text.c_str());
      debug_log(LOG_ANY, "%s\n", reason.c_str());
      fflush(nullptr);
      exit(1);
    }
    if (set_current_directory(program_folder) != 0) {
      debug_log(LOG_ANY, "Could not set current directory - %d.\n", errno);
    }
    ldbm_register_type();
    if (const int errors = config_read(config_path); errors > 0) {
      // Nothing of a configuration with an error is served: a dropped access rule would
      // open what it protects.
      const std::string text = configuration_errors_text(errors);
      debug_log(LOG_ANY, "%s\n", text.c_str());
      report_event(text.c_str());
      backend_table_clear();
      fflush(nullptr);
      exit(1);
    }
    config_tls_finish();
    log_mask = configured_log_level;
    // From here on the request threads buffer their lines and one thread writes them.
    debug_log_start_writer();
    debug_log(LOG_TRACE, "%s", VERSION_BANNER);
    if (std::string error; backend_open_all(&error) != 0) {
      // Said once: in the log (standard error in console mode), or on standard error
      // when "loglevel" silenced a console's log; and as an event.
      if (debug_log_enabled(LOG_ANY)) {
        debug_log(LOG_ANY, "%s\n", error.c_str());
      } else if (console_mode) {
        std::fprintf(stderr, "%s\n", error.c_str());
      }
      report_event(error.c_str());
      backend_table_clear();
      fflush(nullptr);
      exit(1);
    }
    // A server that acknowledged changes its replication log cannot take would leave
    // the replicas behind for good.
    if (std::string error; replog_open_all(&error) != 0) {
      std::fprintf(stderr, "%s\n", error.c_str());
      report_event(error.c_str());
      backend_table_clear();
      fflush(nullptr);
      exit(1);
    }
    if (report_service_status(SERVICE_START_PENDING, 0, 3000)) {
      start_time = time(nullptr);
      // Running is reported by the listener once its socket listens (listener_set_up).
      listener_setup_hook = listener_set_up;
      if (thread_create(listener_handle, listener_thread,
                        reinterpret_cast<void*>(static_cast<intptr_t>(LDAP_PORT))) != 0) {
        debug_log(LOG_ANY, "listener pthread_create failed\n");
        fflush(nullptr);
        exit(1);
      }
    }
  }
  thread_join(listener_handle);
  // Every request thread has ended and the databases are synced: free them.
  backend_table_clear();
  report_service_status(SERVICE_STOPPED, 0, 0);
  report_event("Kovara Directory Service Stopped", EVENT_INFORMATION);
  // Let the process end once this thread is gone: the control thread would otherwise
  // keep it alive.
  control_signals_stop();
  worker_pool_stop();
  // Every line of the run, the shutdown's included, is written before the end.
  debug_log_stop_writer();
  fflush(nullptr);
#ifdef QUARVEL_THREAD_SANITIZER
  // The sanitizer's own helper thread would keep the process alive after the last of
  // ours has ended: end it here, with the status that end gives. Not with exit, whose
  // handlers (the crypto library's clean-up) would run while idle workers still end.
  _exit(0);
#endif
  thread_exit();
}

namespace {

// Without a log file every message of the run would be lost without a word: say so
// in the event log.
void report_log_open_failure(const char* path, int error) {
  errno = error;
  char text[sizeof error_text];
  format_last_error(text, sizeof text);
  std::string message = std::string("Could not open log file ") + path + " - " + text;
  report_event(message.c_str());
}

}  // namespace

int locate_configuration(std::string* reason) {
  debug_log_set_open_failure_reporter(report_log_open_failure);
  std::string path;
  if (program_file_path(&path) == 0) {
    size_t slash = path.rfind('/');
    program_folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    config_path = program_folder + CONFIG_FILE_NAME;
  }
  if (program_folder.empty() || program_folder.back() != '/') program_folder += '/';
  if (log_folder.empty()) log_folder = program_folder + LOG_FOLDER_NAME;
  if (log_folder.back() != '/') log_folder += '/';
  std::string why;
  struct stat st;
  FILE* f = nullptr;
  if (stat(config_path.c_str(), &st) != 0) {
    why = errno == ENOENT
              ? std::string("Could not find configuration file. No ") + CONFIG_FILE_NAME + " in " +
                    program_folder + "."
              : "Could not find configuration file. " + config_path + ": " + strerror(errno) + ".";
  } else if (!S_ISREG(st.st_mode)) {
    why = "Could not read configuration file " + config_path + ": " +
          (S_ISDIR(st.st_mode) ? "a folder, not a file." : "not a regular file.");
  } else if ((f = fopen(config_path.c_str(), "r")) == nullptr) {
    why = "Could not read configuration file " + config_path + ": " + strerror(errno) + ".";
  } else {
    fclose(f);
    return 0;
  }
  if (reason != nullptr) *reason = why;
  return -1;
}

std::string configuration_errors_text(int errors) {
  return config_path + ": " + std::to_string(errors) + (errors == 1 ? " error" : " errors") +
         " in the configuration; the server does not start (\"" + PROGRAM_NAME +
         " -check\" lists every error)";
}

namespace {

// 0 when a replication log could be appended to: the file can be written, or it does
// not exist and its folder takes new files; -1 with the reason otherwise.
int replog_file_usable(const std::string& file, std::string* error) {
  if (access(file.c_str(), F_OK) == 0) {
    if (access(file.c_str(), W_OK) == 0) return 0;
    *error = "cannot write the replication log " + file + ": " + strerror(errno);
    return -1;
  }
  const size_t slash = file.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : file.substr(0, slash + 1);
  if (access(folder.c_str(), W_OK | X_OK) == 0) return 0;
  *error = "cannot make the replication log " + file + " in " + folder + ": " + strerror(errno);
  return -1;
}

}  // namespace

int check_configuration() {
  console_mode = true;
  if (std::string reason; locate_configuration(&reason) != 0) {
    fprintf(stderr, "%s\n", reason.c_str());
    return 1;
  }
  if (set_current_directory(program_folder) != 0) {
    fprintf(stderr, "Could not set current directory %s: %s\n", program_folder.c_str(),
            strerror(errno));
    return 1;
  }
  ldbm_register_type();
  int errors = config_read(config_path);
  if (errors == 0) {
    // The certificate, key and cipher settings, as the start checks them (the first
    // fault ends that check).
    struct TlsCheckFailed {};
    const FatalExitHook previous = set_fatal_exit_hook([](int) { throw TlsCheckFailed{}; });
    try {
      config_tls_finish();
    } catch (const TlsCheckFailed&) {
      ++errors;
    }
    set_fatal_exit_hook(previous);
  }
  for (const Backend& be : backend_table) {
    if (be.type != "ldbm") continue;
    std::string error, note;
    if (ldbm_check_folder(&be, &error, &note) != 0) {
      fprintf(stderr, "%s\n", error.c_str());
      ++errors;
    }
    if (!note.empty()) printf("%s\n", note.c_str());
  }
  // The replication logs: the start appends to each (and makes a missing one); here only
  // whether it could, without making or locking anything.
  std::set<std::string> logs;
  for (const Backend& be : backend_table) {
    const std::optional<std::string>& file = be.replog_file ? be.replog_file : global_replog_file;
    if (!file || !logs.insert(*file).second) continue;
    if (std::string error; replog_file_usable(*file, &error) != 0) {
      fprintf(stderr, "%s\n", error.c_str());
      ++errors;
    }
  }
  const int databases = backend_count();
  backend_table_clear();
  if (errors > 0) {
    fprintf(stderr, "%s: %d %s\n", config_path.c_str(), errors, errors == 1 ? "error" : "errors");
    fflush(nullptr);
    return 1;
  }
  printf("%s: configuration OK (%d %s)\n", config_path.c_str(), databases,
         databases == 1 ? "database" : "databases");
  fflush(nullptr);
  return 0;
}

}  // namespace quarvel
