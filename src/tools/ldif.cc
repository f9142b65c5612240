// The program quarvel-ldif: its command line, the database it works on, standard input
// mapped for an import, and the messages of a run (see ldif.h).
#include "tools/ldif.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "backend/backend.h"
#include "backend/ldbm/ldbm.h"
#include "backend/ldbm/ldbm_tool.h"
#include "config/config.h"
#include "model/dn.h"
#include "model/settings.h"
#include "platform/debug_log.h"
#include "platform/program_folders.h"
#include "tools/ldif_progress.h"

namespace quarvel {

namespace {

// Limits raised for a bulk import or export: the entry cache (recently stored parents
// are looked up again for their children) and the environment's page cache (ten times
// this; a cache that holds the B-trees' working set keeps the writes off the disk
// until the final checkpoint).
constexpr int kToolEntryCache = 20000;
constexpr int kToolDbCacheBytes = 16 << 20;  // the environment gets ten times this

int usage() {
  std::fprintf(stderr,
               "usage: %s import [%s] CONFIG [SUFFIX]   < entries.ldif\n"
               "       %s export CONFIG [SUFFIX]   > entries.ldif\n"
               "       %s backup CONFIG FOLDER [SUFFIX]\n"
               "Reads or writes the entries of the first database of the configuration\n"
               "file CONFIG, or of the one serving SUFFIX, as LDIF. Run it only while the\n"
               "server is not running on that database. With schemacheck on, the import\n"
               "refuses the input when an entry violates the schema, unless %s\n"
               "is given. The backup copies the database's files into the new FOLDER,\n"
               "also while the server runs (updates wait for the copy, reads go on).\n",
               LDIF_TOOL, LDIF_NO_SCHEMA_CHECK, LDIF_TOOL, LDIF_TOOL, LDIF_NO_SCHEMA_CHECK);
  return 2;
}

// The database to work on: the one serving the suffix, or the first; null (with a
// message) when there is none.
Backend* choose_database(const char* suffix, const std::string& config) {
  if (suffix == nullptr) {
    if (backend_table.empty()) {
      std::fprintf(stderr, "%s: %s defines no database\n", LDIF_TOOL, config.c_str());
      return nullptr;
    }
    return &backend_table.front();
  }
  std::string dn = suffix;
  dn_normalize(dn);
  Backend* be = backend_select(dn);
  if (be == nullptr)
    std::fprintf(stderr, "%s: no database of %s serves \"%s\"\n", LDIF_TOOL, config.c_str(),
                 suffix);
  return be;
}

// Makes sure the database folder exists; an import creates a missing one.
bool database_folder_ready(const std::string& folder, bool create) {
  struct stat st;
  if (stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    std::fprintf(stderr, "%s: the database directory \"%s\" is not a folder\n", LDIF_TOOL,
                 folder.c_str());
    return false;
  }
  if (create && errno == ENOENT && mkdir(folder.c_str(), 0700) == 0) return true;
  std::fprintf(stderr, "%s: the database directory \"%s\": %s\n", LDIF_TOOL, folder.c_str(),
               std::strerror(errno));
  return false;
}

// Standard input as one read-only view that is not held in the process's memory: a
// regular file is mapped as it is, anything else (a pipe) is first copied into an
// unlinked temporary file, which is then mapped. The pages are read as the passes
// over the input reach them and can be dropped again by the system.
class MappedInput {
 public:
  ~MappedInput() {
    if (data_ != nullptr) munmap(data_, size_);
  }

  // Returns false with *error set when the input cannot be read.
  bool load(std::string* error) {
    int fd = STDIN_FILENO;
    int temp = -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || lseek(fd, 0, SEEK_CUR) != 0) {
      const char* dir = std::getenv("TMPDIR");
      std::string pattern =
          std::string(dir != nullptr && *dir ? dir : "/tmp") + "/quarvel-ldif-XXXXXX";
      temp = mkstemp(pattern.data());
      if (temp < 0) return fail(error, "cannot create a temporary file for the input");
      unlink(pattern.c_str());
      char buf[1 << 16];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) {
        if (write(temp, buf, static_cast<size_t>(n)) != n) {
          close(temp);
          return fail(error, "cannot copy the input into a temporary file");
        }
      }
      if (n < 0) {
        close(temp);
        return fail(error, "reading standard input failed");
      }
      fd = temp;
      if (fstat(fd, &st) != 0) {
        close(temp);
        return fail(error, "reading standard input failed");
      }
    }
    size_ = static_cast<size_t>(st.st_size);
    if (size_ > 0) {
      void* p = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (p == MAP_FAILED) {
        if (temp >= 0) close(temp);
        return fail(error, "cannot map the input");
      }
      data_ = p;
      madvise(data_, size_, MADV_SEQUENTIAL);
    }
    if (temp >= 0) close(temp);
    return true;
  }

  std::string_view view() const {
    return data_ == nullptr ? std::string_view()
                            : std::string_view(static_cast<const char*>(data_), size_);
  }

 private:
  static bool fail(std::string* error, const char* what) {
    *error = std::string(what) + ": " + std::strerror(errno);
    return false;
  }

  void* data_ = nullptr;
  size_t size_ = 0;
};

int run_import(Backend* be) {
  MappedInput input;
  std::string error;
  if (!input.load(&error)) {
    std::fprintf(stderr, "%s: %s\n", LDIF_TOOL, error.c_str());
    ldbm_tool_close(be);
    return 1;
  }
  LdifImportResult result;
  int rc = ldif_import(be, input.view(), stderr, &result, &error);
  bool closed = ldbm_tool_close(be);
  if (!closed) std::fprintf(stderr, "%s: writing the database files to disk failed\n", LDIF_TOOL);
  if (rc == 1) {
    std::fprintf(stderr, "%s: %s\n%s: nothing was imported\n", LDIF_TOOL, error.c_str(), LDIF_TOOL);
    return 1;
  }
  if (rc != 0) {
    std::fprintf(stderr,
                 "%s: %s\n%s: the import did not finish (%zu entries were stored); the folder "
                 "%s is marked unfinished: remove its files and run the import again\n",
                 LDIF_TOOL, error.c_str(), LDIF_TOOL, result.entries, ldbm_directory(be).c_str());
    return 1;
  }
  std::fprintf(stderr, "%s: imported %zu entries in %.2f s (%.0f entries/s)\n", LDIF_TOOL,
               result.entries, result.seconds,
               result.seconds > 0 ? static_cast<double>(result.entries) / result.seconds : 0.0);
  return closed ? 0 : 1;
}

int run_export(Backend* be) {
  static char out_buf[1 << 16];
  std::setvbuf(stdout, out_buf, _IOFBF, sizeof out_buf);
  size_t count = 0;
  std::string error;
  int rc = ldif_export(be, stdout, stderr, &count, &error);
  ldbm_tool_close(be);
  if (rc != 0) {
    std::fprintf(stderr, "%s: %s\n", LDIF_TOOL, error.c_str());
    return 1;
  }
  std::fprintf(stderr, "%s: exported %zu entries\n", LDIF_TOOL, count);
  return 0;
}

// How long a backup waits for the server using the folder to answer.
constexpr int kBackupAnswerSeconds = 3600;

int run_backup(Backend* be, const std::string& target) {
  bool online = false;
  std::string error;
  if (ldbm_backup(be, target, kBackupAnswerSeconds, &online, &error) != 0) {
    std::fprintf(stderr, "%s: backup of %s failed: %s\n", LDIF_TOOL, ldbm_directory(be).c_str(),
                 error.c_str());
    return 1;
  }
  std::fprintf(stderr, "%s: backup of %s written to %s%s\n", LDIF_TOOL, ldbm_directory(be).c_str(),
               target.c_str(), online ? " by the server using it" : "");
  return 0;
}

// Runs the command on the chosen database (null: none was found, already reported),
// with the caches raised for a bulk run. Returns the exit status.
int run_command(const std::string& command, Backend* be, const std::string& target) {
  if (be == nullptr) return 1;
  if (!ldbm_is_ldbm(be)) {
    std::fprintf(stderr, "%s: the database is of type \"%s\", not ldbm\n", LDIF_TOOL,
                 be->type.c_str());
    return 1;
  }
  if (command == "backup") return run_backup(be, target);
  if (!database_folder_ready(ldbm_directory(be), command == "import")) return 1;
  LdbmToolOpen how;
  how.min_entry_cache = kToolEntryCache;
  how.min_db_cache_bytes = kToolDbCacheBytes;
  how.bulk_load = command == "import";
  // The folder's lock, a check for an unfinished import and recovery, before anything
  // is read: a server using the folder, or a broken folder, ends the run here.
  if (std::string error; ldbm_tool_open(be, how, &error) != 0) {
    std::fprintf(stderr, "%s: %s\n", LDIF_TOOL, error.c_str());
    return 1;
  }
  return command == "import" ? run_import(be) : run_export(be);
}

}  // namespace

int ldif_tool_main(int argc, char** argv) {
  if (argc < 3) return usage();
  std::string command = argv[1];
  if (command != "import" && command != "export" && command != "backup") return usage();
  // "backup CONFIG FOLDER [SUFFIX]": the folder, made absolute against the folder the
  // tool was started in, is taken out of the arguments.
  std::string target;
  if (command == "backup") {
    if (argc < 4 || argc > 5) return usage();
    std::string folder = argv[3];
    if (folder.empty()) return usage();
    if (folder[0] != '/') {
      char* here = getcwd(nullptr, 0);
      if (here == nullptr) {
        std::fprintf(stderr, "%s: %s\n", LDIF_TOOL, std::strerror(errno));
        return 1;
      }
      folder = std::string(here) + "/" + folder;
      std::free(here);
    }
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    target = folder;
    for (int i = 3; i + 1 < argc; ++i) argv[i] = argv[i + 1];
    --argc;
  }
  // "import --no-schema-check CONFIG": the option is taken out of the arguments.
  const bool skip_schema_check = command == "import" && strcmp(argv[2], LDIF_NO_SCHEMA_CHECK) == 0;
  if (skip_schema_check) {
    argv[2] = argv[1];
    ++argv;
    --argc;
  }
  if (argc < 3 || argc > 4) return usage();
  console_mode = true;

  char* real = realpath(argv[2], nullptr);
  if (real == nullptr) {
    std::fprintf(stderr, "%s: %s: %s\n", LDIF_TOOL, argv[2], std::strerror(errno));
    return 1;
  }
  std::string config = real;
  std::free(real);
  std::string folder = config.substr(0, config.rfind('/'));
  if (folder.empty()) folder = "/";
  // Relative paths of the configuration (the database directory, included files) are
  // relative to its folder, as they are for the server in its program folder.
  if (chdir(folder.c_str()) != 0) {
    std::fprintf(stderr, "%s: %s: %s\n", LDIF_TOOL, folder.c_str(), std::strerror(errno));
    return 1;
  }
  config_path = config;
  ldbm_register_type();
  if (const int errors = config_read(config); errors > 0) {
    std::fprintf(stderr, "%s: %s: %d %s in the configuration\n", LDIF_TOOL, config.c_str(), errors,
                 errors == 1 ? "error" : "errors");
    backend_table_clear();
    return 1;
  }
  log_mask = configured_log_level;
  if (skip_schema_check) {
    std::fprintf(stderr,
                 schema_check ? "%s: %s: the entries are not checked against the schema\n"
                              : "%s: %s: schemacheck is off in the configuration anyway\n",
                 LDIF_TOOL, LDIF_NO_SCHEMA_CHECK);
    schema_check = 0;
  }

  int rc = run_command(command, choose_database(argc == 4 ? argv[3] : nullptr, config), target);
  backend_table_clear();  // the database records, its files being closed by now
  return rc;
}

}  // namespace quarvel
