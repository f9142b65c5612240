// The service installation and control commands, on the service operations of the
// platform layer (a systemd unit and systemctl).
#include "service/service_commands.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/program_names.h"
#include "platform/program_path.h"
#include "platform/service_manager.h"
#include "platform/service_units.h"

namespace quarvel {

char error_text[256];

namespace {

const char* last_error_text() { return format_last_error(error_text, sizeof error_text); }

// Opens the manager (one that runs, when the command needs it to act) and the service,
// printing the failure. Returns false on failure.
bool open_service(bool running) {
  if (service_manager_open(running) != 0) {
    printf("OpenSCManager failed - %s\n", last_error_text());
    return false;
  }
  if (service_open(SERVICE_NAME) != 0) {
    printf("OpenService failed - %s\n", last_error_text());
    return false;
  }
  return true;
}

// Waits a second at a time while the service is in the pending state, printing a dot
// for each second, for at most SERVICE_WAIT_LIMIT_SECONDS. Returns the last state seen:
// the pending state when the limit ran out or the status could no longer be queried.
int wait_while_pending(int pending) {
  int state = pending;
  for (int waited = 0; waited < SERVICE_WAIT_LIMIT_SECONDS; ++waited) {
    sleep(1);
    int now = 0;
    if (service_query(SERVICE_NAME, &now) != 0) return state;
    state = now;
    if (state != pending) return state;
    printf(".");
    fflush(stdout);
  }
  return state;
}

// Sends the Stop control and, when it is accepted, prints the progress until the
// service has stopped. A service that is stopped already refuses the control, and
// nothing is printed; a refusal for any other reason is printed. Returns 0 when the
// service is stopped, 1 otherwise.
int stop_opened_service() {
  if (service_stop(SERVICE_NAME) != 0) {
    if (errno == ESRCH) return 0;
    printf("ControlService failed - %s\n", last_error_text());
    return 1;
  }
  printf("Stopping %s.", SERVICE_DISPLAY_NAME);
  fflush(stdout);
  int state = wait_while_pending(SERVICE_STOP_PENDING);
  printf(state == SERVICE_STOPPED ? "\n%s stopped.\n" : "\n%s failed to stop.\n",
         SERVICE_DISPLAY_NAME);
  return state == SERVICE_STOPPED ? 0 : 1;
}

}  // namespace

int install_service() {
  std::string program;
  if (program_file_path(&program, 512) != 0) {
    printf("Unable to install %s - %s\n", SERVICE_DISPLAY_NAME, last_error_text());
    return 1;
  }
  if (service_manager_open() != 0) {
    printf("OpenSCManager failed - %s\n", last_error_text());
    return 1;
  }
  std::string failed;
  int rc = service_create({SERVICE_NAME, SERVICE_DISPLAY_NAME, program}, &failed);
  if (rc < 0) {
    const char* text = last_error_text();
    if (failed.empty()) {
      printf("CreateService failed - %s\n", text);
    } else if (failed == service_unit_path(SERVICE_NAME)) {
      printf("CreateService failed - cannot write %s: %s\n", failed.c_str(), text);
    } else {
      printf("CreateService failed - cannot make the unit folder %s: %s\n", failed.c_str(), text);
    }
    return 1;
  }
  printf("%s installed.\n", SERVICE_DISPLAY_NAME);
  if (rc > 0) {
    std::string command;
    for (const std::string& word : systemctl_command()) command += word + " ";
    printf("The service manager did not enable it; \"%senable %s\" does.\n", command.c_str(),
           SERVICE_NAME);
  }
  return 0;
}

int remove_service() {
  if (!open_service(false)) return 1;
  // Without a manager that answers nothing runs the service: there is nothing to stop.
  int status = service_manager_open(true) == 0 ? stop_opened_service() : 0;
  if (service_delete(SERVICE_NAME) == 0) {
    printf("%s removed.\n", SERVICE_DISPLAY_NAME);
  } else {
    printf("DeleteService failed - %s\n", last_error_text());
    status = 1;
  }
  return status;
}

int stop_service() {
  if (!open_service(true)) return 1;
  return stop_opened_service();
}

int start_service() {
  if (!open_service(true)) return 1;
  if (service_start(SERVICE_NAME) != 0) {
    // Running already (or on its way): nothing to do.
    if (errno == EALREADY) return 0;
    printf("StartService failed - %s\n", last_error_text());
    return 1;
  }
  printf("Starting %s.", SERVICE_DISPLAY_NAME);
  fflush(stdout);
  int state = wait_while_pending(SERVICE_START_PENDING);
  printf(state == SERVICE_RUNNING ? "\n%s started.\n" : "\n%s failed to start.\n",
         SERVICE_DISPLAY_NAME);
  return state == SERVICE_RUNNING ? 0 : 1;
}

char* format_last_error(char* buffer, size_t size) {
  int code = errno;
  char text[256];
  const char* message = strerror_r(code, text, sizeof text);
  return format_error_text(buffer, size, message, code);
}

char* format_error_text(char* buffer, size_t size, const char* text, int code) {
  size_t length = text != nullptr ? strlen(text) : 0;
  if (length == 0 || size < length + 14) {
    if (size > 0) buffer[0] = '\0';
    return buffer;
  }
  if (text[length - 1] == '\n') {
    --length;
    if (length > 0 && text[length - 1] == '\r') --length;
  }
  snprintf(buffer, size, "%.*s (0x%x)", static_cast<int>(length), text,
           static_cast<unsigned>(code));
  return buffer;
}

}  // namespace quarvel
