// Shared set-up of the fuzz targets (see fuzz_support.h).
#include "fuzz_support.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "access/acl.h"
#include "backend/ldbm/ldbm.h"
#include "config/config.h"
#include "model/attr.h"
#include "model/schema.h"
#include "model/settings.h"
#include "model/syntax.h"
#include "platform/debug_log.h"
#include "platform/fatal_exit.h"
#include "platform/program_folders.h"
#include "service/server_main.h"

namespace quarvel::fuzz {

namespace {

// Function-local static, so the list exists from the first call on, whichever caller comes first.
std::vector<std::string>& temp_folders() {
  static std::vector<std::string> folders;
  return folders;
}

// Runs at exit, so it uses the overload that reports through an error code: a folder that can't be
// removed neither throws nor keeps the later ones from being tried.
void remove_temp_folders() {
  std::error_code ignored;
  for (const std::string& f : temp_folders()) std::filesystem::remove_all(f, ignored);
}

// Thrown by the fatal-exit hook; caught by read_configuration only.
struct FatalLine {
  int status;
};

// Leaves the hook by exception, which unwinds the configuration reader up to the catch in
// read_configuration.
void throw_fatal_line(int status) { throw FatalLine{status}; }

}  // namespace

void init_process() {
  static bool done = false;
  if (done) return;
  done = true;
  console_mode = true;
  log_mask = fuzz_log_mask();
  temp_folders();  // made before the handler is registered, so it outlives it
  atexit(remove_temp_folders);
}

int fuzz_log_mask() {
  const char* mask = getenv("QUARVEL_FUZZ_LOG");
  // Text that does not start with a number gives 0, the same as an unset variable.
  return mask != nullptr ? atoi(mask) : 0;
}

std::string make_temp_folder(const char* tag) {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                        "/quarvel-fuzz-" + tag + "-XXXXXX";
  // mkdtemp replaces the X characters in place, so pattern holds the real folder name from here
  // on.
  if (mkdtemp(pattern.data()) == nullptr) {
    perror("mkdtemp");
    abort();
  }
  temp_folders().push_back(pattern);
  return pattern;
}

bool write_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

void reset_configuration() { config_reset_defaults(); }

bool read_configuration(const std::string& path, Backend** current) {
  // The hook is in place only during the read; both the normal and the fatal path reach the line
  // that clears it.
  set_fatal_exit_hook(throw_fatal_line);
  ldbm_register_type();
  bool complete = true;
  try {
    complete = config_read(path) == 0;
  } catch (const FatalLine&) {
    complete = false;
  }
  set_fatal_exit_hook(nullptr);
  *current = backend_table.empty() ? nullptr : &backend_table.back();
  return complete;
}

// Returns at least one piece, even for empty data, so callers may index the first unchecked. With
// max_pieces 3 and separator ',', "a,b,c,d" gives "a", "b" and "c,d". The pieces are views into
// data and are valid only as long as its bytes.
std::vector<std::string_view> split(std::string_view data, char separator, size_t max_pieces) {
  std::vector<std::string_view> pieces;
  while (pieces.size() + 1 < max_pieces) {
    size_t at = data.find(separator);
    if (at == std::string_view::npos) break;
    pieces.push_back(data.substr(0, at));
    data.remove_prefix(at + 1);
  }
  pieces.push_back(data);
  return pieces;
}

std::string example_configuration() {
  std::ifstream in(std::string(QUARVEL_SOURCE_DIR) + "/examples/instance/quarvel.conf");
  std::stringstream text;
  text << in.rdbuf();
  // Reading through rdbuf leaves the state of in as opening set it, so this catches a file that
  // did not open.
  if (!in) {
    fprintf(stderr, "cannot read the example configuration\n");
    abort();
  }
  return text.str();
}

std::unique_ptr<Entry> sample_entry() {
  auto e = std::make_unique<Entry>();
  e->dn = "cn=Test Person, ou=people, o=example";
  e->id = 7;
  attr_merge(e.get(), "objectclass", {"top", "person"});
  attr_merge(e.get(), "cn", {"Test Person", "tp"});
  attr_merge(e.get(), "sn", {"Person"});
  attr_merge(e.get(), "telephonenumber", {"+1 555 000 1234"});
  attr_merge(e.get(), "description", {"A person of the fuzz tests", ""});
  attr_merge(e.get(), "seealso", {"cn=Other, ou=people, o=example"});
  attr_merge(e.get(), "userpassword", {"{SSHA512}AAAA"});
  return e;
}

void load_example_configuration() {
  static bool loaded = false;
  if (loaded) return;
  loaded = true;
  const std::string folder = make_temp_folder("conf");
  const std::string path = folder + "/quarvel.conf";
  write_file(path, example_configuration());
  Backend* current = nullptr;
  if (!read_configuration(path, &current)) abort();
  // Exit handlers run in reverse order: after an earlier init_process, the settings are reset
  // before the folders are removed, and a static entry built after this call is destroyed before
  // the reset.
  atexit(reset_configuration);
}

std::string printable(std::string_view s) {
  std::string out;
  // Unsigned, so that byte 0xff prints as \xff and is not sign-extended. A backslash becomes \x5c,
  // which keeps input text that looks like an escape distinct from a real one.
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

}  // namespace quarvel::fuzz
