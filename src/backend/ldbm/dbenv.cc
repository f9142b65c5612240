// The transactional environment of an ldbm database folder (see dbenv.h): the folder's
// lock file, the environment's open with recovery, the background checkpoints, and the
// transactions of update threads.
#include "backend/ldbm/dbenv.h"

#include <db.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backend/backend.h"
#include "backend/ldbm/dbcache.h"
#include "backend/ldbm/dbfile.h"
#include "backend/ldbm/entry_cache.h"
#include "backend/ldbm/entry_store.h"
#include "backend/ldbm/ldbm_private.h"
#include "backend/ldbm/ldbm_txn.h"
#include "backend/ldbm/outbox.h"
#include "backend/replog.h"
#include "model/result_codes.h"
#include "platform/debug_log.h"
#include "platform/program_folders.h"
#include "platform/program_names.h"
#include "platform/service_manager.h"
#include "platform/thread.h"

#if defined(__SANITIZE_ADDRESS__)
#define QUARVEL_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUARVEL_LSAN 1
#endif
#endif
#ifdef QUARVEL_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace quarvel {

struct LdbmEnv {
  DB_ENV* env = nullptr;
  int lock_fd = -1;
  std::string folder;
  std::thread checkpointer;
  Mutex stop_lock;
  CondVar stop_signal;
  bool stopping GUARDED_BY(stop_lock) = false;
  // Set once when the library reports a failure it cannot recover from (a panic): from
  // then on no update is begun, until a restart recovers the folder.
  std::atomic<bool> broken{false};
  // Set while a write of the log to disk has failed and none has succeeded since: the
  // next update first tries the write again and is refused when it fails.
  std::atomic<bool> log_unwritten{false};
  bool opened = false;           // the library's open succeeded
  LdbmPrivate* owner = nullptr;  // the database whose environment this is
  // The records of committed changes on their way to the replication log (outbox.h).
  LdbmOutbox outbox;

  // Stops the checkpointer, checkpoints, closes the environment and gives up the
  // folder's lock: the environment's last user is gone.
  ~LdbmEnv();
};

namespace {

// How often the background thread looks, and what makes it checkpoint: this much log
// written, or this many minutes, since the last checkpoint.
constexpr auto kCheckpointPoll = std::chrono::seconds(2);
constexpr u_int32_t kCheckpointKbytes = 64 * 1024;
constexpr u_int32_t kCheckpointMinutes = 1;
// The old per-file page caches together: dbcachesize was given to each of ten files.
constexpr long kLegacyFilesCached = 10;
constexpr u_int32_t kMinCacheBytes = 512 * 1024;
// Of the entry file's pages the cache keeps room for one in this many: the entry cache
// holds the entries themselves, so these pages serve its misses and the updates.
constexpr long kEntryFilePageShare = 8;
constexpr u_int32_t kLogBufferBytes = 2 * 1024 * 1024;
constexpr u_int32_t kLogFileBytes = 32 * 1024 * 1024;

// The library's own messages for the call being made on this thread (plain storage:
// thread_local objects with destructors are not wanted on the request threads).
thread_local char library_messages[1024];
thread_local size_t library_messages_len = 0;

// The size of the folder's page cache. The files' budget is ten times dbcachesize (the
// ten per-file caches it used to size), but no more than the files need: the index
// files (every file but the entry file) in full, and of
// the entry file, whose entries the entry cache holds decoded, one page in
// kEntryFilePageShare, at most dbcachesize. An import (bulk load) starts from an empty
// folder and gets the whole budget.
long environment_cache_bytes(const LdbmPrivate* li) {
  long budget = std::clamp<long>(static_cast<long>(li->db_cache_bytes) * kLegacyFilesCached,
                                 kMinCacheBytes, 0x7fffffffL);
  if (li->bulk_load) return budget;
  namespace fs = std::filesystem;
  std::error_code ec;
  long index_bytes = 0, entry_bytes = 0;
  const std::string entry_file = std::string(ID2ENTRY_FILE) + DB_FILE_SUFFIX;
  for (const fs::directory_entry& f : fs::directory_iterator(li->directory, ec)) {
    if (f.path().extension() != DB_FILE_SUFFIX) continue;
    std::error_code size_ec;
    auto size = static_cast<long>(f.file_size(size_ec));
    if (size_ec) continue;
    if (f.path().filename() == entry_file) {
      entry_bytes += size;
    } else {
      index_bytes += size;
    }
  }
  if (ec) return budget;
  long need = index_bytes + std::min<long>(entry_bytes / kEntryFilePageShare, li->db_cache_bytes);
  return std::clamp<long>(need, kMinCacheBytes, budget);
}

void library_message(const DB_ENV*, const char*, const char* msg) {
  size_t room = sizeof library_messages - library_messages_len;
  int n = std::snprintf(library_messages + library_messages_len, room, "%s%s",
                        library_messages_len > 0 ? "; " : "", msg);
  if (n > 0) library_messages_len += std::min(static_cast<size_t>(n), room - 1);
}

void clear_library_messages() { library_messages_len = 0; }

std::string library_text(int rc) {
  std::string text = db_strerror(rc);
  if (library_messages_len > 0) {
    text += " (" + std::string(library_messages, library_messages_len) + ")";
  }
  clear_library_messages();
  return text;
}

std::string system_text(int err) { return std::strerror(err); }

std::string folder_path(const LdbmPrivate* li, const char* name) {
  return li->directory + "/" + name;
}

// A line for the system's event log (not in console mode); the log line is written by
// the caller.
void database_event(const std::string& text) {
  if (console_mode) return;
  char first[64];
  std::snprintf(first, sizeof first, "%s database", SERVICE_NAME);
  event_log_write(SERVICE_NAME, first, text.c_str());
}

// Stops the update path of the environment for good (until a restart): the library
// cannot go on writing the folder. Logged, and an event, once.
void mark_broken(LdbmEnv* e, const std::string& why) {
  if (e->broken.exchange(true)) return;
  std::string text = "the database in folder " + e->folder + " cannot be written any more (" + why +
                     "): updates are refused until the server is restarted, which " +
                     "recovers the folder";
  debug_log(LOG_ANY, "ldbm: %s\n", text.c_str());
  database_event(text);
}

// Notes a library result: one that says the environment must be recovered stops the
// update path.
void note_library_result(LdbmEnv* e, int rc, const std::string& text) {
  if (rc == DB_RUNRECOVERY) mark_broken(e, text);
}

void library_event(DB_ENV* env, u_int32_t event, void*) {
  if (event != DB_EVENT_PANIC) return;
  auto* e = static_cast<LdbmEnv*>(env->app_private);
  // A panic of the open itself is its failure, reported with the library's messages.
  if (e != nullptr && e->opened) mark_broken(e, library_text(DB_RUNRECOVERY));
}

// Gives the log files their blocks (an older version made them with holes), so that
// recovery, which zeroes the tail of the last one, needs no room on the disk. A failure
// is logged: recovery may still succeed.
void allocate_log_files(const LdbmPrivate* li) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const fs::directory_entry& f : fs::directory_iterator(li->directory, ec)) {
    if (f.path().filename().string().rfind("log.", 0) != 0) continue;
    int fd = open(f.path().c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size > 0 &&
        static_cast<off_t>(st.st_blocks) * 512 < st.st_size &&
        fallocate(fd, 0, 0, st.st_size) != 0 && errno != EOPNOTSUPP) {
      debug_log(LOG_ANY, "ldbm: cannot allocate the blocks of %s: %s\n", f.path().c_str(),
                system_text(errno).c_str());
    }
    close(fd);
  }
}

// The library's region files (__db.001 ..., __db.register) left in the folder by an
// earlier version, or by a process that died. The environment's regions are kept in
// the process's memory: nothing of them is mapped from the folder's file system, so a
// full disk cannot fault a region page, and a power loss cannot leave regions that
// refuse the next start. Called while the folder's lock is held, so no live process
// uses them.
void remove_stale_regions(const LdbmPrivate* li) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::string removed;
  for (const fs::directory_entry& f : fs::directory_iterator(li->directory, ec)) {
    const std::string name = f.path().filename().string();
    if (name.rfind("__db.", 0) != 0) continue;
    std::error_code rm_ec;
    if (fs::remove(f.path(), rm_ec)) {
      removed += (removed.empty() ? "" : ", ") + name;
    } else if (rm_ec) {
      debug_log(LOG_ANY, "ldbm: cannot remove %s: %s\n", f.path().c_str(), rm_ec.message().c_str());
    }
  }
  if (!removed.empty()) {
    debug_log(LOG_ANY, "ldbm: removed the library's old region files of %s (%s)\n",
              li->directory.c_str(), removed.c_str());
  }
}

// A backup request or answer left from a process that used the folder before: a
// request is for the process that has the folder now only.
void remove_stale_backup_files(const LdbmPrivate* li) {
  for (const char* name : {LDBM_BACKUP_REQUEST_FILE, LDBM_BACKUP_RESULT_FILE}) {
    std::remove(folder_path(li, name).c_str());
  }
}

// Takes the folder's lock file for the life of the process (or until the environment
// is closed). Returns the descriptor, or -1 with the message in *error.
int take_folder_lock(LdbmPrivate* li, std::string* error) {
  const std::string& folder = li->directory;
  if (ldbm_folder_usable(folder, error) != 0) return -1;
  const std::string path = folder_path(li, LDBM_LOCK_FILE);
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, li->file_mode | 0400);
  if (fd < 0) {
    *error = "cannot create lock file " + path + ": " + system_text(errno);
    return -1;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    char holder[32] = {0};
    ssize_t n = pread(fd, holder, sizeof holder - 1, 0);
    close(fd);
    std::string pid = n > 0 ? std::string(holder, static_cast<size_t>(n)) : "";
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    if (err == EWOULDBLOCK) {
      *error = "database folder " + folder + " is in use by another process" +
               (pid.empty() ? std::string() : " (pid " + pid + ")");
    } else {
      *error = "cannot lock database folder " + folder + ": " + system_text(err);
    }
    return -1;
  }
  char text[32];
  int len = std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
  if (ftruncate(fd, 0) != 0 || pwrite(fd, text, static_cast<size_t>(len), 0) != len) {
    *error = "cannot write lock file " + path + ": " + system_text(errno);
    close(fd);
    return -1;
  }
  return fd;
}

// Copies one file and syncs the copy. Returns 0, or -1 with *error.
int copy_synced(const std::filesystem::path& from, const std::filesystem::path& to,
                std::string* error) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    *error = "cannot read " + from.string() + ": " + system_text(errno);
    return -1;
  }
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    *error = "cannot create " + to.string() + ": " + system_text(errno);
    close(in);
    return -1;
  }
  char buffer[256 * 1024];
  int rc = 0;
  for (;;) {
    ssize_t n = read(in, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = "cannot read " + from.string() + ": " + system_text(errno);
      rc = -1;
      break;
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        *error = "cannot write " + to.string() + ": " + system_text(w < 0 ? errno : ENOSPC);
        rc = -1;
        break;
      }
      done += w;
    }
    if (rc != 0) break;
  }
  if (rc == 0 && fsync(out) != 0) {
    *error = "cannot write " + to.string() + " to disk: " + system_text(errno);
    rc = -1;
  }
  close(out);
  close(in);
  return rc;
}

int sync_folder(const std::filesystem::path& folder, std::string* error) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || fsync(fd) != 0) {
    *error = "cannot write the folder " + folder.string() + " to disk: " + system_text(errno);
    if (fd >= 0) close(fd);
    return -1;
  }
  close(fd);
  return 0;
}

// The files a copy of the folder holds: the B-tree files, NEXTID and the log.
bool backup_file(const std::string& name) {
  return name == "NEXTID" || name.rfind("log.", 0) == 0 ||
         (name.size() > std::strlen(DB_FILE_SUFFIX) &&
          name.compare(name.size() - std::strlen(DB_FILE_SUFFIX), std::string::npos,
                       DB_FILE_SUFFIX) == 0);
}

int backup_locked(LdbmPrivate* li, DB_ENV* env, const std::string& target, std::string* error)
    REQUIRES(li->update_lock) {
  namespace fs = std::filesystem;
  const fs::path to(target);
  if (!to.is_absolute()) {
    *error = "the backup folder " + target + " is not an absolute path";
    return -1;
  }
  std::error_code ec;
  if (fs::symlink_status(to, ec).type() != fs::file_type::not_found) {
    *error = "the backup folder " + target + " exists already";
    return -1;
  }
  // The records of updates that have committed and not yet answered go into the live
  // log in a moment: a copy taken before they are let go would put them into the log
  // again when it is opened (so a copy waits for them, a short while).
  if (li->env) {
    for (int i = 0; i < 200 && li->env->outbox.held() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Every committed update into the files, the log on disk: with no update running
  // (the caller holds the update lock) nothing changes the files while they are copied.
  if (int rc = env->txn_checkpoint(env, 0, 0, DB_FORCE); rc != 0) {
    *error = "the checkpoint before the copy failed: " + library_text(rc);
    return -1;
  }
  const fs::path partial = target + ".partial";
  if (fs::symlink_status(partial, ec).type() != fs::file_type::not_found) {
    *error = partial.string() + " exists already (a copy that did not finish?): remove it";
    return -1;
  }
  if (!fs::create_directory(partial, ec)) {
    *error = "cannot create " + partial.string() + ": " + ec.message();
    return -1;
  }
  // A copy that fails is removed: it would only take room.
  auto fail = [&] {
    std::error_code rm_ec;
    fs::remove_all(partial, rm_ec);
    return -1;
  };
  std::vector<std::string> names;
  for (const fs::directory_entry& f : fs::directory_iterator(li->directory, ec)) {
    std::string name = f.path().filename().string();
    if (f.is_regular_file() && backup_file(name)) names.push_back(std::move(name));
  }
  if (ec) {
    *error = "cannot list " + li->directory + ": " + ec.message();
    return fail();
  }
  // The log files last, as a copy while updates run would need.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return std::make_pair(a.rfind("log.", 0) == 0, a) < std::make_pair(b.rfind("log.", 0) == 0, b);
  });
  for (const std::string& name : names) {
    if (copy_synced(fs::path(li->directory) / name, partial / name, error) != 0) return fail();
  }
  if (sync_folder(partial, error) != 0) return fail();
  fs::rename(partial, to, ec);
  if (ec) {
    *error = "cannot rename " + partial.string() + " to " + target + ": " + ec.message();
    return fail();
  }
  return sync_folder(to.parent_path(), error);
}

// The backup of ldbm_env_backup on the given environment: updates wait, reads go on.
int backup_environment(LdbmPrivate* li, DB_ENV* env, const std::string& target,
                       std::string* error) {
  ExclusiveGuard guard(li->update_lock);
  return backup_locked(li, env, target, error);
}

// Reads the folder's backup request, if there is one, carries it out and writes the
// answer (see ldbm_env_backup).
void serve_backup_request(LdbmEnv* e) {
  const std::string request = e->folder + "/" + LDBM_BACKUP_REQUEST_FILE;
  FILE* f = std::fopen(request.c_str(), "r");
  if (f == nullptr) return;
  char line[4096];
  std::string target;
  if (std::fgets(line, sizeof line, f) != nullptr) target = line;
  std::fclose(f);
  std::remove(request.c_str());
  while (!target.empty() && (target.back() == '\n' || target.back() == '\r')) target.pop_back();
  std::string error;
  // Through the environment this thread serves (the owner's pointer to it is set by
  // the thread that opened it, without a lock).
  int rc = backup_environment(e->owner, e->env, target, &error);
  std::string answer = rc == 0 ? "ok " + target + "\n" : "failed " + error + "\n";
  if (rc == 0) {
    debug_log(LOG_ANY, "ldbm: backup of %s written to %s\n", e->folder.c_str(), target.c_str());
  } else {
    debug_log(LOG_ANY, "ldbm: backup of %s failed: %s\n", e->folder.c_str(), error.c_str());
  }
  const std::string result = e->folder + "/" + LDBM_BACKUP_RESULT_FILE;
  const std::string temporary = result + ".new";
  FILE* out = std::fopen(temporary.c_str(), "w");
  if (out == nullptr || std::fputs(answer.c_str(), out) < 0 || std::fclose(out) != 0 ||
      std::rename(temporary.c_str(), result.c_str()) != 0) {
    debug_log(LOG_ANY, "ldbm: cannot write %s: %s\n", result.c_str(), system_text(errno).c_str());
  }
}

void checkpoint_loop(LdbmEnv* e) {
  UniqueLock guard(e->stop_lock);
  while (!e->stopping) {
    e->stop_signal.wait_for(guard, kCheckpointPoll);
    if (e->stopping) break;
    guard.unlock();
    if (int rc = e->env->txn_checkpoint(e->env, kCheckpointKbytes, kCheckpointMinutes, 0);
        rc != 0) {
      std::string text = library_text(rc);
      debug_log(LOG_ANY, "ldbm: checkpoint of %s failed: %s\n", e->folder.c_str(), text.c_str());
      note_library_result(e, rc, text);
    }
    serve_backup_request(e);
    guard.lock();
  }
}

void txn_end(LdbmTxn* txn, bool drop_entries) {
  Backend* be = txn->be;
  if (drop_entries) {
    EntryCache* cache = &ldbm_private(be)->entry_cache;
    for (int i = 0; i < txn->entry_count; i++) {
      if (CachedEntry e(cache, entry_cache_find_id(cache, txn->entries[i])); e) {
        entry_cache_remove(cache, e.get());
      }
    }
  }
  for (int i = 0; i < txn->pinned_count; i++) dbcache_release(be, txn->pinned[i]);
  txn->handle = nullptr;
  txn->pinned_count = 0;
  txn->entry_count = 0;
}
}  // namespace

LdbmEnv::~LdbmEnv() {
  if (checkpointer.joinable()) {
    {
      MutexGuard guard(stop_lock);
      stopping = true;
    }
    stop_signal.notify_all();
    checkpointer.join();
  }
  if (env != nullptr && !opened) {
    // An open that failed (recovery refused the log, say) left nothing to write: the
    // panic it may have raised is cleared so that the close frees the regions.
    env->set_flags(env, DB_PANIC_ENVIRONMENT, 0);
    env->close(env, 0);
  } else if (env != nullptr) {
    outbox.close();
    int rc = env->txn_checkpoint(env, 0, 0, DB_FORCE);
    if (rc != 0) {
      debug_log(LOG_ANY, "ldbm: checkpoint of %s failed: %s\n", folder.c_str(),
                library_text(rc).c_str());
    }
    env->close(env, 0);
  }
  if (lock_fd >= 0) close(lock_fd);  // gives up the folder's lock
}

int ldbm_env_open_private(LdbmPrivate* li, std::string* error) {
  if (li->env) return 0;
  auto e = std::make_unique<LdbmEnv>();
  e->folder = li->directory;
  e->owner = li;
  e->lock_fd = take_folder_lock(li, error);
  if (e->lock_fd < 0) return -1;
  if (access(folder_path(li, LDBM_UNFINISHED_FILE).c_str(), F_OK) == 0) {
    *error = "database folder " + li->directory +
             " holds an import that did not finish; to start over, remove the files of the "
             "folder (*.db2, NEXTID, log.*, __db.*, " +
             LDBM_UNFINISHED_FILE + ") and run the import again";
    return -1;
  }
  remove_stale_regions(li);
  remove_stale_backup_files(li);
  allocate_log_files(li);
  clear_library_messages();
  DB_ENV* env = nullptr;
  if (int rc = db_env_create(&env, 0); rc != 0) {
    *error = "cannot open the database environment in " + li->directory + ": " + library_text(rc);
    return -1;
  }
  e->env = env;
  env->app_private = e.get();
  env->set_errcall(env, library_message);
  env->set_event_notify(env, library_event);
  long cache = environment_cache_bytes(li);
  debug_log(LOG_TRACE, "ldbm: page cache of %s: %ld bytes\n", li->directory.c_str(), cache);
  env->set_cachesize(env, 0, static_cast<u_int32_t>(cache), 1);
  env->set_lk_detect(env, DB_LOCK_MINWRITE);
  // Room for every request thread's reads and one update at a time.
  env->set_lk_max_lockers(env, 4000);
  env->set_lk_max_locks(env, 10000);
  env->set_lk_max_objects(env, 10000);
  env->set_tx_max(env, 500);
  env->set_lg_bsize(env, kLogBufferBytes);
  env->set_lg_max(env, kLogFileBytes);
  // No commit waits for the disk by itself: updates flush the log before they answer
  // (ldbm_log_flush), the import tool checkpoints at its end.
  env->set_flags(env, DB_TXN_NOSYNC, 1);
  env->log_set_config(env, DB_LOG_AUTO_REMOVE, 1);
  // Every log file is written whole when it is made (and an older one allocated whole
  // above): writes into the log, the flush of a commit and the zeroing of the log's
  // tail by recovery then never need a block the file system does not have, and only
  // the start of a new log file, inside a transaction that is then undone, can meet a
  // full disk.
  env->log_set_config(env, DB_LOG_ZERO, 1);
  // Regions in the process's memory (see remove_stale_regions); recovery at every open,
  // as the folder's lock says no other process uses it.
  const u_int32_t flags = DB_CREATE | DB_INIT_LOCK | DB_INIT_LOG | DB_INIT_MPOOL | DB_INIT_TXN |
                          DB_THREAD | DB_RECOVER | DB_PRIVATE;
#ifdef QUARVEL_LSAN
  // A recovery that fails panics the environment, and the library then keeps part of
  // what it allocated for the regions (the process ends on the failure): not a leak
  // of ours.
  __lsan_disable();
#endif
  int open_rc = env->open(env, li->directory.c_str(), flags, li->file_mode);
#ifdef QUARVEL_LSAN
  __lsan_enable();
#endif
  if (int rc = open_rc; rc != 0) {
    *error =
        "cannot open or recover the database in folder " + li->directory + ": " + library_text(rc);
    return -1;
  }
  clear_library_messages();
  e->opened = true;
  LdbmEnv* raw = e.get();
  e->checkpointer = std::thread([raw] { checkpoint_loop(raw); });
  li->env = std::move(e);
  return 0;
}

int ldbm_folder_usable(const std::string& folder, std::string* error) {
  struct stat st;
  if (stat(folder.c_str(), &st) != 0) {
    *error = "cannot open database folder " + folder + ": " + system_text(errno);
    return -1;
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = "cannot open database folder " + folder + ": " + system_text(ENOTDIR);
    return -1;
  }
  if (access(folder.c_str(), R_OK | W_OK | X_OK) != 0) {
    *error = "cannot use database folder " + folder + ": " + system_text(errno);
    return -1;
  }
  return 0;
}

int ldbm_env_open(Backend* be, std::string* error) {
  LdbmPrivate* li = ldbm_private(be);
  {
    MutexGuard guard(li->db_slots_lock);
    if (li->env) return 0;
    if (ldbm_env_open_private(li, error) != 0) return -1;
  }
  // Before the first update: the next id above every stored one (the file cache's
  // lock is not held, as reading id2entry opens it).
  if (nextid_repair(be, error) != 0) {
    ldbm_env_close(li);
    return -1;
  }
  // Before the first update too: the replication outbox, made for a database with a
  // replication log, and the records of changes committed by the last run that it did
  // not put into the log. A database without a log and without the file has none.
  const std::string outbox_path = folder_path(li, LDBM_OUTBOX_FILE) + DB_FILE_SUFFIX;
  if (replog_configured(be) || access(outbox_path.c_str(), F_OK) == 0) {
    if (li->env->outbox.open(li->env->env, li->file_mode, error) != 0) {
      *error = "cannot open the database in folder " + li->directory + ": " + *error;
      ldbm_env_close(li);
      return -1;
    }
    if (ldbm_outbox_recover(be, &li->env->outbox, error) != 0) {
      ldbm_env_close(li);
      return -1;
    }
  }
  return 0;
}

int ldbm_env_backup(LdbmPrivate* li, const std::string& target, std::string* error) {
  if (!li->env) {
    *error = "the database in " + li->directory + " is not open";
    return -1;
  }
  return backup_environment(li, li->env->env, target, error);
}

bool ldbm_folder_in_use(const std::string& folder) {
  const std::string path = folder + "/" + LDBM_LOCK_FILE;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool in_use = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);  // gives up a lock taken just now
  return in_use;
}

LdbmOutbox* ldbm_env_outbox(LdbmPrivate* li) {
  return li->env && li->env->outbox.is_open() ? &li->env->outbox : nullptr;
}

void* ldbm_env_handle(LdbmPrivate* li) { return li->env ? li->env->env : nullptr; }

int ldbm_env_checkpoint(LdbmPrivate* li) {
  if (!li->env) return 0;
  DB_ENV* env = li->env->env;
  if (int rc = env->txn_checkpoint(env, 0, 0, DB_FORCE); rc != 0) {
    debug_log(LOG_ANY, "ldbm: checkpoint of %s failed: %s\n", li->directory.c_str(),
              library_text(rc).c_str());
    return -1;
  }
  return 0;
}

void ldbm_env_close(LdbmPrivate* li) { li->env.reset(); }

int ldbm_txn_begin(Backend* be, LdbmTxn* txn, int attempt) {
  LdbmPrivate* li = ldbm_private(be);
  if (!li->env) {
    std::string error;
    if (ldbm_env_open(be, &error) != 0) {
      debug_log(LOG_ANY, "ldbm: %s\n", error.c_str());
      return -1;
    }
  }
  DB_ENV* env = li->env->env;
  DB_TXN* handle = nullptr;
  if (int rc = env->txn_begin(env, nullptr, &handle, 0); rc != 0) {
    std::string text = library_text(rc);
    debug_log(LOG_ANY, "ldbm: cannot begin a transaction in %s: %s\n", li->directory.c_str(),
              text.c_str());
    note_library_result(li->env.get(), rc, text);
    return -1;
  }
  if (attempt > 1) {
    // Above the library's default priority (100) by the runs this update has lost.
    handle->set_priority(handle, 100 + static_cast<u_int32_t>(attempt - 1) * 100);
  }
  txn->be = be;
  txn->handle = handle;
  txn->failed = false;
  txn->deadlocked = false;
  txn->last_error = 0;
  txn->committed = false;
  txn->pinned_count = 0;
  txn->entry_count = 0;
  return 0;
}

int ldbm_txn_commit(LdbmTxn* txn) {
  if (!txn->active()) return 0;
  LdbmPrivate* li = ldbm_private(txn->be);
  if (txn->failed) {
    if (!txn->deadlocked) {
      std::string text = dbfile_error_text(txn->last_error);
      debug_log(LOG_ANY, "ldbm: an update of %s failed: %s\n", li->directory.c_str(), text.c_str());
      note_library_result(li->env.get(), txn->last_error, text);
      txn->failed = false;  // said here: the abort says nothing more
    }
    ldbm_txn_abort(txn);
    return -1;
  }
  auto* handle = static_cast<DB_TXN*>(txn->handle);
  // The update's replication record goes into the outbox with the commit, so that the
  // change and its record reach the disk together (outbox.h). Made before the lock.
  ReplogPending* record = txn->record;
  LdbmOutbox* outbox =
      record != nullptr && record->be != nullptr && !record->has_turn && li->env->outbox.is_open()
          ? &li->env->outbox
          : nullptr;
  std::string text = outbox != nullptr ? replog_pending_text(*record) : std::string();
  int rc = 0;
  bool kept = true;
  {
    // The commit, its record's key in the outbox, its place in the replication log and
    // its number for the log flush are one step: the records follow the order in which
    // the commits made the changes visible in the files, and a flush covers every
    // commit numbered before it. The log is flushed by ldbm_log_flush outside, for many
    // commits.
    MutexGuard publish(li->publish_lock);
    std::uint64_t key = 0;
    if (outbox != nullptr && outbox->put(txn, text, &key) != 0) {
      kept = false;
    } else {
      rc = handle->commit(handle, DB_TXN_NOSYNC);
    }
    if (kept && rc == 0) {
      if (outbox != nullptr) {
        outbox->committed(key);
        record->text = std::move(text);
        record->outbox = outbox;
        record->outbox_key = key;
      }
      if (record != nullptr) replog_take_turn(record);
      if (txn->wants_flush) txn->flush_seq = li->commit_flush.note_change();
      txn->committed = true;
      if (txn->on_commit != nullptr) std::exchange(txn->on_commit, nullptr)(txn->on_commit_arg);
    }
  }
  if (!kept) {
    // The record could not be written beside the change (a deadlock is run again; any
    // other failure is said by the abort): the change is undone with it.
    ldbm_txn_abort(txn);
    return -1;
  }
  txn_end(txn, rc != 0);
  if (rc != 0) {
    std::string text = library_text(rc);
    debug_log(LOG_ANY, "ldbm: commit of an update of %s failed: %s\n", li->directory.c_str(),
              text.c_str());
    note_library_result(li->env.get(), rc, text);
    return -1;
  }
  return 0;
}

void ldbm_txn_abort(LdbmTxn* txn) {
  if (!txn->active()) return;
  auto* handle = static_cast<DB_TXN*>(txn->handle);
  LdbmPrivate* li = ldbm_private(txn->be);
  if (txn->failed && txn->last_error != 0 && !txn->deadlocked) {
    // A write of the update failed (a full disk, say): said with the library's text,
    // which names the file.
    std::string text = library_text(txn->last_error);
    debug_log(LOG_ANY, "ldbm: an update of %s failed and is undone: %s\n", li->directory.c_str(),
              text.c_str());
    if (li->env) note_library_result(li->env.get(), txn->last_error, text);
  }
  if (int rc = handle->abort(handle); rc != 0) {
    std::string text = library_text(rc);
    debug_log(LOG_ANY, "ldbm: abort of an update of %s failed: %s\n", li->directory.c_str(),
              text.c_str());
    // What the update wrote may not be undone: nothing more may be written on it.
    if (li->env) mark_broken(li->env.get(), "an update could not be undone: " + text);
  }
  txn_end(txn, true);
}

void ldbm_txn_note_entry(LdbmTxn* txn, EntryId id) {
  if (txn != nullptr && txn->active() && txn->entry_count < LdbmTxn::kMaxEntries) {
    txn->entries[txn->entry_count++] = id;
  }
}

void ldbm_txn_pin(LdbmTxn* txn, DbCacheSlot* slot) {
  if (txn == nullptr || !txn->active()) return;
  for (int i = 0; i < txn->pinned_count; i++) {
    if (txn->pinned[i] == slot) return;
  }
  if (txn->pinned_count == DB_CACHE_SLOTS) return;  // cannot happen: one pin per slot
  slot->ref_count++;
  txn->pinned[txn->pinned_count++] = slot;
}

int ldbm_txn_pinned_count(const LdbmTxn* txn) {
  return txn == nullptr || !txn->active() ? 0 : txn->pinned_count;
}

int ldbm_log_flush(Backend* be) {
  LdbmPrivate* li = ldbm_private(be);
  if (!li->env) return 0;
  DB_ENV* env = li->env->env;
  if (int rc = env->log_flush(env, nullptr); rc != 0) {
    std::string text = library_text(rc);
    debug_log(LOG_ANY, "ldbm: writing the log of %s to disk failed: %s\n", li->directory.c_str(),
              text.c_str());
    li->env->log_unwritten = true;
    note_library_result(li->env.get(), rc, text);
    return -1;
  }
  if (li->env->log_unwritten.exchange(false)) {
    debug_log(LOG_ANY, "ldbm: the log of %s is written to disk again: updates are accepted\n",
              li->directory.c_str());
  }
  return 0;
}

int ldbm_update_refusal(Backend* be, const char** text) {
  LdbmPrivate* li = ldbm_private(be);
  if (li->env && li->env->broken) {
    *text = "the database cannot be written until the server is restarted";
    return LDAP_OPERATIONS_ERROR;
  }
  // Space first: a full disk refuses before a write of the log is tried again.
  struct statvfs fs;
  if (li->disk_reserve_bytes > 0 && statvfs(li->directory.c_str(), &fs) == 0) {
    auto free_bytes = static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
    auto reserve = static_cast<unsigned long long>(li->disk_reserve_bytes);
    if (free_bytes < reserve) {
      if (!li->disk_full.exchange(true)) {
        std::string message = "the disk of database folder " + li->directory + " is full (" +
                              std::to_string(free_bytes) + " bytes free, below the reserve of " +
                              std::to_string(reserve) +
                              "): updates are refused until there is room, reads go on";
        debug_log(LOG_ANY, "ldbm: %s\n", message.c_str());
        database_event(message);
      }
      *text = "the database disk is full";
      return LDAP_UNWILLING_TO_PERFORM;
    }
    if (li->disk_full.exchange(false)) {
      std::string message = "the disk of database folder " + li->directory + " has room again (" +
                            std::to_string(free_bytes) + " bytes free): updates are accepted";
      debug_log(LOG_ANY, "ldbm: %s\n", message.c_str());
      database_event(message);
    }
  }
  // A log that could not be written holds commits that are not on disk: none is
  // acknowledged on top of them until it can be.
  if (li->env && li->env->log_unwritten && ldbm_log_flush(be) != 0) {
    *text = "the database log cannot be written";
    return LDAP_OPERATIONS_ERROR;
  }
  return LDAP_SUCCESS;
}

bool ldbm_log_on_disk(LdbmPrivate* li) {
  if (!li->env) return true;
  DB_ENV* env = li->env->env;
  DB_LOG_STAT* st = nullptr;
  if (env->log_stat(env, &st, 0) != 0) return false;
  bool flushed = st->st_cur_file == st->st_disk_file && st->st_cur_offset == st->st_disk_offset;
  std::free(st);
  return flushed;
}

LdbmReadTxn::LdbmReadTxn(LdbmPrivate* li) {
  if (!li->env) return;
  DB_ENV* env = li->env->env;
  DB_TXN* handle = nullptr;
  if (env->txn_begin(env, nullptr, &handle, 0) != 0) return;
  txn_.handle = handle;
}

LdbmReadTxn::~LdbmReadTxn() {
  auto* handle = static_cast<DB_TXN*>(txn_.handle);
  if (handle == nullptr) return;
  if (txn_.failed) {
    handle->abort(handle);
  } else {
    handle->commit(handle, DB_TXN_NOSYNC);
  }
}

}  // namespace quarvel
