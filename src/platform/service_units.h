// Installing, removing, starting, stopping and querying a service under systemd: the
// unit file in the unit folder, and systemctl for everything the manager does.
//
// The unit folder is /etc/systemd/system, or the folder QUARVEL_UNIT_DIR names. The
// systemctl command is "systemctl" from the PATH, or the command line QUARVEL_SYSTEMCTL
// gives (words separated by spaces, e.g. "systemctl --user"). Each operation returns 0
// on success and -1 with errno set on failure, unless it says otherwise.
#pragma once

#include <string>
#include <vector>

namespace quarvel {

// One service: the unit's name without ".service", its description and the program it
// runs (a full path, started without arguments).
struct ServiceDefinition {
  std::string name;
  std::string description;
  std::string program;
};

// The unit folder and the path of a service's unit file in it.
std::string service_unit_folder();
std::string service_unit_path(const std::string& name);

// The unit file of a service: Type=notify (the program reports its start and stop),
// started at boot through multi-user.target, as root by default; one "User=" line turns
// it into an unprivileged service that may still bind low ports.
std::string service_unit_text(const ServiceDefinition& def);

// The systemctl command line, split into words.
std::vector<std::string> systemctl_command();

// Runs the systemctl command with args appended; its standard output goes into out
// (when given), its standard error is discarded. Returns its exit status, or -1 with
// errno when it could not be run.
int systemctl_run(const std::vector<std::string>& args, std::string* out = nullptr);

// Whether the service manager can be talked to: the systemctl command exists (errno
// ENOENT otherwise) and, with running, the manager answers it (errno ECONNREFUSED
// otherwise). Installing and removing work on the unit files without a running manager.
int service_manager_open(bool running = false);

// Makes the unit folder and the folders above it when they are missing (a user
// manager's folder usually is), writes the unit file (errno EEXIST when it exists
// already), then reloads the manager and enables the unit. Returns 0 when all went
// through, -1 when the file was not written, 1 when the file was written but the manager
// did not reload or enable it (a later "systemctl enable" does it). On -1, failed (when
// given) names the folder or file that could not be made, or is empty when the unit
// file exists already.
int service_create(const ServiceDefinition& def, std::string* failed = nullptr);

// Makes folder and every missing folder above it (mode 0755). Returns 0 when folder is a
// folder afterwards, else -1 with errno and the path that could not be made in failed.
int make_folders(const std::string& folder, std::string* failed);

// Succeeds when the service's unit file exists (errno ENOENT otherwise).
int service_open(const std::string& name);

// Disables the unit, deletes its file and reloads the manager. Fails only when the file
// cannot be deleted.
int service_delete(const std::string& name);

// Asks the manager to start the service without waiting for it. Refused (-1) when the
// service is not stopped or the manager refuses.
int service_start(const std::string& name);

// Asks the manager to stop the service without waiting for it. Refused (-1) when the
// service is stopped already or the manager refuses.
int service_stop(const std::string& name);

// The service's state (SERVICE_STOPPED ... SERVICE_RUNNING) through state.
int service_query(const std::string& name, int* state);

// The state of a unit: activating is StartPending, active Running, deactivating
// StopPending, inactive and failed Stopped. A unit that is still inactive or failed
// while a job is queued for it is StartPending, an active one with a queued job
// StopPending: that is the moment between a start or stop request and its first effect.
// Any other text is Stopped.
int service_state_from_unit(const std::string& active_state, bool job_queued);

}  // namespace quarvel
