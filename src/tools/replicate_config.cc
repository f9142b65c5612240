// What the feeder takes from the server's configuration: read by the server's own
// reader (config/), so that "database", "replogfile", "include" and "replica" mean
// here what they mean to the server; the feeder then picks, per log, the replicas it
// sends to and checks that their lines carry what it binds with.
#include <strings.h>

#include <algorithm>
#include <cstdlib>

#include "backend/backend.h"
#include "backend/ldbm/ldbm.h"
#include "config/config.h"
#include "model/settings.h"
#include "tools/replicate.h"

namespace quarvel {

namespace {

int parse_host(const std::string& text, ReplicaTarget* t) {
  t->name = text;
  size_t colon = text.rfind(':');
  t->host = text.substr(0, colon);
  t->port = 389;
  if (colon != std::string::npos) {
    char* end = nullptr;
    long port = strtol(text.c_str() + colon + 1, &end, 10);
    if (end == nullptr || *end != '\0' || port <= 0 || port > 65535) return -1;
    t->port = static_cast<int>(port);
  }
  return t->host.empty() ? -1 : 0;
}

int take_replicas(std::vector<FeedLog>* logs, std::string* error) {
  for (const Backend& be : backend_table) {
    if (be.replica_lines.empty()) continue;
    const std::optional<std::string>& file = be.replog_file ? be.replog_file : global_replog_file;
    if (!file || file->empty()) continue;
    auto it =
        std::find_if(logs->begin(), logs->end(), [&](const FeedLog& l) { return l.path == *file; });
    if (it == logs->end()) {
      logs->push_back(FeedLog{*file, {}});
      it = logs->end() - 1;
    }
    for (const ReplicaLine& line : be.replica_lines) {
      const std::string where = line.fname + ": line " + std::to_string(line.line) + ": ";
      ReplicaTarget t;
      if (parse_host(line.host, &t) != 0) {
        *error = where + "bad host in \"replica\" line";
        return -1;
      }
      if (!line.bind_dn || !line.credentials) {
        *error = where + "\"replica\" line needs host=, binddn= and credentials=";
        return -1;
      }
      t.bind_dn = *line.bind_dn;
      t.credentials = *line.credentials;
      bool known = std::any_of(it->replicas.begin(), it->replicas.end(),
                               [&](const ReplicaTarget& o) { return o.name == t.name; });
      if (!known) it->replicas.push_back(std::move(t));
    }
  }
  return 0;
}

}  // namespace

int replicate_read_config(const std::string& file, std::vector<FeedLog>* logs, std::string* error) {
  logs->clear();
  config_reset_defaults();
  ldbm_register_type();
  const int errors = config_read(file);
  int rc = 0;
  if (errors > 0) {
    *error = file + ": " + std::to_string(errors) + (errors == 1 ? " error" : " errors") +
             " in the configuration";
    rc = -1;
  } else {
    rc = take_replicas(logs, error);
  }
  config_reset_defaults();  // the feeder keeps nothing else of it
  return rc;
}

}  // namespace quarvel
