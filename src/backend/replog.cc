// The replication log: records of successful updates appended to the configured file
// under its companion lock (format in replog.h).
#include "backend/replog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "backend/backend.h"
#include "model/settings.h"
#include "model/entry.h"
#include "model/entry_text.h"
#include "model/modification.h"
#include "platform/debug_log.h"
#include "platform/startup_state.h"
#include "platform/thread.h"

namespace quarvel {

namespace {

// Sets (F_WRLCK, waiting) or clears (F_UNLCK) the record lock on the first byte.
int lock_first_byte(FILE* fp, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  int rc;
  do {
    rc = fcntl(fileno(fp), type == F_UNLCK ? F_SETLK : F_SETLKW, &fl);
  } while (rc == -1 && errno == EINTR);
  return rc;
}

}  // namespace

bool replog_configured(const Backend* be) {
  return be->replog_file.has_value() || global_replog_file.has_value();
}

std::string replog_delete_lines() { return "changetype: delete\n"; }

std::string replog_add_lines(const Entry& entry) {
  std::string lines = "changetype: add\n";
  std::string text = entry_to_text(entry, false);
  size_t start = 0;
  if (!entry.dn.empty()) {
    // Skip the entry's own DN line with its continuation lines: the text starts after
    // the first line feed that is not followed by white space.
    start = text.size();
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n' &&
          (i + 1 == text.size() || (text[i + 1] != ' ' && text[i + 1] != '\t'))) {
        start = i + 1;
        break;
      }
    }
  }
  lines.append(text, start, std::string::npos);
  return lines;
}

std::string replog_modify_lines(const std::vector<Modification>& mods) {
  std::string lines = "changetype: modify\n";
  for (const Modification& m : mods) {
    const char* name = modification_op_name(m.op & ~0x80);
    if (name != nullptr) {
      lines += name;
      lines += ": ";
      lines += m.type;
      lines += '\n';
    }
    if (m.values) {
      for (const OctetString& v : *m.values) write_text_line(&lines, m.type, v);
    }
    lines += "-\n";
  }
  return lines;
}

std::string replog_modrdn_lines(const std::string& new_rdn, int delete_old_rdn,
                                const std::string* new_superior) {
  std::string lines = "changetype: modrdn\nnewrdn: " + new_rdn +
                      "\ndeleteoldrdn: " + (delete_old_rdn != 0 ? "1" : "0") + "\n";
  if (new_superior != nullptr) lines += "newsuperior: " + *new_superior + "\n";
  return lines;
}

namespace {

// Writes the record under replog_lock and the companion lock, without syncing it.
// Returns a descriptor of the log for the caller's sync (to close), or -1.
int write_record(Backend* be, const std::string& file, const std::string& dn,
                 const std::string& change_lines) {
  MutexGuard guard(replog_lock);
  FILE* lock_file = nullptr;
  FILE* fp = open_locked(file, "a", &lock_file);
  if (fp == nullptr) return -1;
  for (const std::string& host : be->replicas) fprintf(fp, "replica: %s\n", host.c_str());
  fprintf(fp, "time: %ld\n", static_cast<long>(current_time_get()));
  fprintf(fp, "dn: %s\n", dn.c_str());
  fwrite(change_lines.data(), 1, change_lines.size(), fp);
  fputs("\n", fp);
  if (fflush(fp) != 0) debug_log(LOG_ANY, "could not write \"%s\"\n", file.c_str());
  int sync_fd = dup(fileno(fp));
  close_locked(fp, lock_file);
  return sync_fd;
}

// The sync runs outside the locks, so that the records of concurrent updates share
// syncs.
void sync_record(const std::string& file, int sync_fd) {
  if (sync_fd < 0) return;  // no record written (already logged)
  if (fdatasync(sync_fd) != 0) debug_log(LOG_ANY, "could not sync \"%s\"\n", file.c_str());
  close(sync_fd);
}

const std::optional<std::string>& log_file_of(const Backend* be) {
  return be->replog_file ? be->replog_file : global_replog_file;
}

struct PendingRecord {
  Backend* be = nullptr;  // null: nothing pending
  std::string dn;
  std::string change_lines;
  bool has_turn = false;
  uint64_t turn = 0;
};

// Each update runs on a thread of its own, which also sends its answer.
thread_local PendingRecord pending;

// Turns hand out the order in which the database applied its changes, so that the
// records follow it even when the answers race for the log afterwards.
Mutex turn_mutex;
CondVar turn_done;
uint64_t next_turn GUARDED_BY(turn_mutex) = 0;
uint64_t serving_turn GUARDED_BY(turn_mutex) = 0;

}  // namespace

void replog_append_lines(Backend* be, const std::string& dn, const std::string& change_lines) {
  const std::optional<std::string>& file = log_file_of(be);
  if (!file) return;
  sync_record(*file, write_record(be, *file, dn, change_lines));
}

void replog_pending_set(Backend* be, const std::string& dn, std::string change_lines) {
  pending.be = replog_configured(be) ? be : nullptr;
  pending.has_turn = false;
  if (pending.be == nullptr) return;
  pending.dn = dn;
  pending.change_lines = std::move(change_lines);
}

void replog_take_turn() {
  if (pending.be == nullptr || pending.has_turn) return;
  MutexGuard guard(turn_mutex);
  pending.turn = next_turn++;
  pending.has_turn = true;
}

void replog_before_answer(bool succeeded) {
  if (!pending.has_turn) {
    if (succeeded) replog_before_success();
    return;
  }
  UniqueLock lock(turn_mutex);
  while (serving_turn != pending.turn) turn_done.wait(lock);
  int sync_fd = -1;
  Backend* be = pending.be;
  if (succeeded && be != nullptr)
    sync_fd = write_record(be, *log_file_of(be), pending.dn, pending.change_lines);
  pending.be = nullptr;
  pending.has_turn = false;
  ++serving_turn;
  lock.unlock();
  turn_done.notify_all();
  if (sync_fd >= 0) sync_record(*log_file_of(be), sync_fd);
}

void replog_before_success() {
  if (pending.has_turn) {
    replog_before_answer(true);
    return;
  }
  if (pending.be == nullptr) return;
  Backend* be = pending.be;
  pending.be = nullptr;
  replog_append_lines(be, pending.dn, pending.change_lines);
}

void replog_pending_finish(bool succeeded) {
  if (pending.has_turn) {
    replog_before_answer(succeeded);
  } else if (succeeded) {
    replog_before_success();
  }
  pending.be = nullptr;
  pending.dn.clear();
  pending.change_lines.clear();
}

void replog_append(Backend* be, uint32_t tag, const std::string& dn) {
  replog_append_lines(be, dn, tag == REPLOG_TAG_DELETE ? replog_delete_lines() : std::string());
}

void replog_append(Backend* be, uint32_t tag, const std::string& dn, const Entry& entry) {
  replog_append_lines(be, dn, tag == REPLOG_TAG_ADD ? replog_add_lines(entry) : std::string());
}

void replog_append(Backend* be, uint32_t tag, const std::string& dn,
                   const std::vector<Modification>& mods) {
  replog_append_lines(be, dn, tag == REPLOG_TAG_MODIFY ? replog_modify_lines(mods) : std::string());
}

void replog_append(Backend* be, uint32_t tag, const std::string& dn, const std::string& new_rdn,
                   int delete_old_rdn) {
  replog_append_lines(
      be, dn,
      tag == REPLOG_TAG_MODRDN ? replog_modrdn_lines(new_rdn, delete_old_rdn) : std::string());
}

FILE* open_locked(const std::string& path, const char* mode, FILE** lock_file) {
  *lock_file = nullptr;
  std::string lock_name = path + ".lock";
  FILE* lfp = nullptr;
  if (lock_name.size() <= REPLOG_LOCK_NAME_MAX) {
    lfp = fopen(lock_name.c_str(), "w");
  }
  if (lfp == nullptr) {
    debug_log(LOG_ANY, "could not open \"%s\"\n", lock_name.c_str());
    return nullptr;
  }
  if (lock_first_byte(lfp, F_WRLCK) != 0) {
    // The platform cannot lock this file at all; waiting would never end.
    debug_log(LOG_ANY, "could not open \"%s\"\n", lock_name.c_str());
    fclose(lfp);
    return nullptr;
  }
  FILE* fp = fopen(path.c_str(), mode);
  if (fp == nullptr) {
    debug_log(LOG_ANY, "could not open \"%s\"\n", path.c_str());
    lock_first_byte(lfp, F_UNLCK);
    fclose(lfp);
    return nullptr;
  }
  *lock_file = lfp;
  return fp;
}

void close_locked(FILE* fp, FILE* lock_file) {
  if (fp != nullptr) fclose(fp);
  if (lock_file != nullptr) {
    lock_first_byte(lock_file, F_UNLCK);
    fclose(lock_file);
  }
}

}  // namespace quarvel
