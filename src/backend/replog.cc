// The replication log: records of successful updates appended to the configured file
// under its companion lock (format in replog.h).
#include "backend/replog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "backend/backend.h"
#include "backend/replog_test_support.h"
#include "ber/ber_encode.h"
#include "model/attr_desc.h"
#include "model/base64.h"
#include "model/entry.h"
#include "model/entry_text.h"
#include "model/modification.h"
#include "model/result_codes.h"
#include "model/settings.h"
#include "model/text_case.h"
#include "platform/clock.h"
#include "platform/debug_log.h"
#include "platform/group_flush.h"
#include "platform/log_escape.h"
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

namespace {

// Appends "<name>: <value>\n", or "<name>:: <base64>" folded when the value holds a
// byte outside printable ASCII or starts with white space or ":" (the form of the DN
// and new RDN lines).
void write_name_line(std::string* out, std::string_view name, std::string_view value) {
  bool plain = !value.empty() && !ascii_isspace(value[0]) && value[0] != ':';
  for (size_t i = 0; plain && i < value.size(); ++i) {
    unsigned char u = static_cast<unsigned char>(value[i]);
    plain = u >= 0x20 && u <= 0x7E;
  }
  if (!plain) {
    write_text_line(out, name, value);  // base64 (an empty value stays plain: unreadable)
    return;
  }
  // Unfolded, as records have always carried a plain DN.
  out->append(name);
  out->append(": ");
  out->append(value);
  out->push_back('\n');
}

}  // namespace

std::string replog_modrdn_lines(const std::string& new_rdn, int delete_old_rdn,
                                const std::string* new_superior) {
  std::string lines = "changetype: modrdn\n";
  write_name_line(&lines, "newrdn", new_rdn);
  lines += "deleteoldrdn: ";
  lines += delete_old_rdn != 0 ? "1" : "0";
  lines += '\n';
  if (new_superior != nullptr) write_name_line(&lines, "newsuperior", *new_superior);
  return lines;
}

std::string replog_record_text(const std::vector<std::string>& replicas, long time,
                               std::string_view dn, std::string_view change_lines) {
  std::string text;
  text.reserve(change_lines.size() + dn.size() + 64);
  for (const std::string& host : replicas) {
    text += "replica: ";
    text += host;
    text += '\n';
  }
  text += "time: ";
  text += std::to_string(time);
  text += '\n';
  write_name_line(&text, "dn", dn);
  text.append(change_lines);
  text += '\n';
  return text;
}

// ------------------------------------------------------------------ reading back

namespace {

// One logical line of a record, split.
struct RecordLine {
  std::string type;
  bool base64 = false;
  std::string value;
};

// Splits a logical line (folds already marked by next_text_line) as the writer makes
// it: "<type>: <value>" or "<type>:: <base64>", the type starting the line, one space
// after the colon(s), a value that does not start with white space.
bool split_record_line(char* line, RecordLine* out) {
  if (*line == '\0' || ascii_isspace(*line)) return false;
  char* colon = strchr(line, ':');
  if (colon == nullptr || colon == line) return false;
  size_t type_len = static_cast<size_t>(colon - line);
  out->base64 = colon[1] == ':';
  const char* after = colon + (out->base64 ? 2 : 1);
  if (after[0] != ' ' || after[1] == '\0' || ascii_isspace(after[1])) return false;
  out->type.assign(line, type_len);
  for (char c : out->type) {
    if (ascii_isspace(c)) return false;
  }
  char* type = nullptr;
  char* value = nullptr;
  size_t len = 0;
  if (parse_line(line, &type, &value, &len) != 0) return false;
  out->value.assign(value, len);
  return true;
}

bool all_digits(const std::string& s) {
  if (s.empty() || s.size() > 19) return false;
  for (char c : s) {
    if (!ascii_isdigit(c)) return false;
  }
  return true;
}

}  // namespace

int replog_parse_record(std::string_view text, ReplogRecord* rec, std::string* why) {
  *rec = ReplogRecord();
  std::string scratch;
  if (why == nullptr) why = &scratch;
  if (text.find('\0') != std::string_view::npos) {
    *why = "a NUL byte in the record";
    return -1;
  }
  if (text.empty() || text.back() != '\n') {
    *why = "the record does not end with a line feed";
    return -1;
  }
  std::string buf(text);
  buf.push_back('\0');
  char* pos = buf.data();
  enum class Want { kHeader, kDn, kChangetype, kBody, kNothing } want = Want::kHeader;
  Modification* mod = nullptr;
  bool have_time = false;
  bool have_newrdn = false;
  bool have_flag = false;
  int lineno = 0;
  auto refuse = [&](const std::string& what) {
    *why = "line " + std::to_string(lineno) + ": " + what;
    return -1;
  };
  while (char* line = next_text_line(&pos)) {
    ++lineno;
    if (want == Want::kNothing) return refuse("a line after the end of the change");
    if (rec->changetype == "modify" && strcmp(line, "-") == 0) {
      if (mod == nullptr) return refuse("\"-\" outside a modify item");
      if (mod->op != MOD_DELETE && !mod->values) {
        return refuse("a modify item without values");
      }
      mod = nullptr;
      continue;
    }
    RecordLine l;
    if (!split_record_line(line, &l)) return refuse("not a \"type: value\" line");
    const bool keyword = !l.base64;
    switch (want) {
      case Want::kHeader:
        if (l.type == "replica" && keyword && !have_time) {
          rec->replicas.push_back(l.value);
          continue;
        }
        if (l.type == "time" && keyword && !have_time) {
          if (!all_digits(l.value)) return refuse("a time that is not a number");
          rec->time = strtol(l.value.c_str(), nullptr, 10);
          have_time = true;
          want = Want::kDn;
          continue;
        }
        return refuse("\"" + l.type + "\" where \"replica\" or \"time\" belongs");
      case Want::kDn:
        if (l.type != "dn") return refuse("\"" + l.type + "\" where \"dn\" belongs");
        rec->dn = l.value;
        want = Want::kChangetype;
        continue;
      case Want::kChangetype:
        if (l.type != "changetype" || !keyword ||
            (l.value != "add" && l.value != "delete" && l.value != "modify" &&
             l.value != "modrdn")) {
          return refuse("not a changetype line");
        }
        rec->changetype = l.value;
        want = rec->changetype == "delete" ? Want::kNothing : Want::kBody;
        continue;
      case Want::kBody:
        break;
      case Want::kNothing:
        break;
    }
    if (rec->changetype == "add") {
      if (!attr_type_storable(l.type)) return refuse("\"" + l.type + "\" is not an attribute type");
      if (!rec->attrs.empty() && rec->attrs.back().first == l.type) {
        rec->attrs.back().second.push_back(std::move(l.value));
      } else {
        rec->attrs.emplace_back(l.type, ValueArray{std::move(l.value)});
      }
    } else if (rec->changetype == "modify") {
      if (mod == nullptr) {
        int op = l.type == "add"       ? MOD_ADD
                 : l.type == "delete"  ? MOD_DELETE
                 : l.type == "replace" ? MOD_REPLACE
                                       : -1;
        if (op < 0 || !keyword) return refuse("\"" + l.type + "\" where a modify item belongs");
        if (!attr_type_storable(l.value)) return refuse("a modify item of no attribute type");
        rec->mods.emplace_back();
        mod = &rec->mods.back();
        mod->op = op;
        mod->type = l.value;
      } else {
        if (l.type != mod->type)
          return refuse("a value of \"" + l.type + "\" in an item of \"" + mod->type + "\"");
        if (!mod->values) mod->values.emplace();
        mod->values->push_back(std::move(l.value));
      }
    } else {  // modrdn
      if (!have_newrdn) {
        if (l.type != "newrdn") return refuse("\"" + l.type + "\" where \"newrdn\" belongs");
        rec->new_rdn = l.value;
        have_newrdn = true;
      } else if (!have_flag) {
        if (l.type != "deleteoldrdn" || !keyword || (l.value != "0" && l.value != "1")) {
          return refuse("not a deleteoldrdn line");
        }
        rec->delete_old_rdn = l.value == "1";
        have_flag = true;
      } else {
        // A move: the new superior, and nothing after it.
        if (l.type != "newsuperior") return refuse("a line after the end of the change");
        rec->new_superior = l.value;
        want = Want::kNothing;
      }
    }
  }
  if (pos != nullptr && *pos != '\0') {
    ++lineno;
    return refuse("an empty line inside the record");
  }
  if (rec->changetype.empty()) return refuse(have_time ? "no change" : "no time line");
  if (rec->changetype == "add" && rec->attrs.empty()) return refuse("an add without values");
  if (rec->changetype == "modify" && (rec->mods.empty() || mod != nullptr)) {
    return refuse(rec->mods.empty() ? "a modify without items"
                                    : "a modify item not ended by \"-\"");
  }
  if (rec->changetype == "modrdn" && !have_flag) return refuse("a modrdn without its two lines");
  return 0;
}

std::vector<size_t> replog_record_ends(std::string_view text) {
  std::vector<size_t> ends;
  size_t pos = 0;
  size_t at;
  while ((at = text.find("\n\n", pos)) != std::string_view::npos) {
    ends.push_back(at + 2);
    pos = at + 2;
  }
  return ends;
}

namespace {

constexpr uint32_t kModifyRequest = 0x66;
constexpr uint32_t kAddRequest = 0x68;
constexpr uint32_t kDeleteRequest = 0x4a;
constexpr uint32_t kModrdnRequest = 0x6c;
constexpr uint32_t kNewSuperiorTag = 0x80;

uint32_t size32(const std::string& s) { return static_cast<uint32_t>(s.size()); }

}  // namespace

int replog_encode_request(const ReplogRecord& rec, int32_t msgid, BerBuffer* ber) {
  for (const auto& [type, values] : rec.attrs) {
    for (const OctetString& v : values) {
      if (v.size() > UINT32_MAX) return -1;
    }
  }
  if (rec.dn.size() > UINT32_MAX) return -1;
  int rc = 0;
  if (rec.changetype == "add") {
    rc |= ber_printf(ber, "{it{o{", msgid, kAddRequest, rec.dn.data(), size32(rec.dn));
    for (const auto& [type, values] : rec.attrs) {
      if (rc < 0) break;
      rc |= ber_printf(ber, "{o[V]}", type.data(), size32(type), &values);
    }
    if (rc >= 0) rc |= ber_printf(ber, "}}}");
  } else if (rec.changetype == "delete") {
    rc |= ber_printf(ber, "{ito}", msgid, kDeleteRequest, rec.dn.data(), size32(rec.dn));
  } else if (rec.changetype == "modify") {
    rc |= ber_printf(ber, "{it{o{", msgid, kModifyRequest, rec.dn.data(), size32(rec.dn));
    static const ValueArray kNone;
    for (const Modification& m : rec.mods) {
      if (rc < 0) break;
      rc |= ber_printf(ber, "{e{o[V]}}", static_cast<int32_t>(m.op), m.type.data(), size32(m.type),
                       m.values ? &*m.values : &kNone);
    }
    if (rc >= 0) rc |= ber_printf(ber, "}}}");
  } else if (rec.changetype == "modrdn") {
    rc |= ber_printf(ber, "{it{oob", msgid, kModrdnRequest, rec.dn.data(), size32(rec.dn),
                     rec.new_rdn.data(), size32(rec.new_rdn), rec.delete_old_rdn ? 1 : 0);
    // A move carries the new superior as the [0] field of the version 3 form.
    if (rc >= 0 && rec.new_superior) {
      rc |= ber_printf(ber, "to", kNewSuperiorTag, rec.new_superior->data(),
                       size32(*rec.new_superior));
    }
    if (rc >= 0) rc |= ber_printf(ber, "}}");
  } else {
    return -1;
  }
  return rc < 0 ? -1 : 0;
}

int replog_check_change(const std::string& dn, const std::string& change_lines, std::string* why) {
  std::string text = replog_record_text({}, 0, dn, change_lines);
  std::vector<size_t> ends = replog_record_ends(text);
  ReplogRecord rec;
  std::string reason;
  if (ends.size() != 1 || ends[0] != text.size()) {
    *why = "the change cannot be written to the replication log";
    return LDAP_UNWILLING_TO_PERFORM;
  }
  text.pop_back();
  if (replog_parse_record(text, &rec, &reason) != 0 || rec.dn != dn) {
    debug_log(LOG_ANY, "replication record of \"%s\" would not read back (%s): refused\n",
              log_escape(dn).c_str(), log_escape(reason).c_str());
    *why = "the change cannot be written to the replication log";
    return LDAP_UNWILLING_TO_PERFORM;
  }
  auto ber = ber_alloc();
  if (replog_encode_request(rec, INT32_MAX, ber.get()) != 0 ||
      ber_encoded(*ber).size() > REPLOG_REQUEST_MAX) {
    *why = "the change is too large to be sent to the replicas";
    return LDAP_UNWILLING_TO_PERFORM;
  }
  return 0;
}

namespace {

// Keeps the records of this process's threads from interleaving in the log (the
// companion file's lock keeps out other processes, not other threads).
Mutex replog_lock;

// Writes n bytes at fd's end, retrying short writes. Returns 0, or the system's error
// (ENOSPC for a write that wrote nothing) with *done set to what was written.
int write_all(int fd, const char* data, size_t n, size_t* done) {
  *done = 0;
  while (*done < n) {
    ssize_t w = write(fd, data + *done, n - *done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return w < 0 ? errno : ENOSPC;
    *done += static_cast<size_t>(w);
  }
  return 0;
}

// Writes the record text under replog_lock and the companion lock, without syncing
// it. Returns a descriptor of the log for the caller's sync (to close), or -1 when the
// record could not be written whole (what was written of it is cut off again).
int write_record(const std::string& file, const std::string& text) {
  MutexGuard guard(replog_lock);
  FILE* lock_file = nullptr;
  FILE* fp = open_locked(file, "a", &lock_file);
  if (fp == nullptr) return -1;
  const int fd = fileno(fp);
  struct stat st {};
  const bool sized = fstat(fd, &st) == 0;
  // One write of the whole record, past the stream's buffer.
  size_t done = 0;
  if (int error = write_all(fd, text.data(), text.size(), &done); error != 0) {
    debug_log(LOG_ANY, "could not write \"%s\": %s\n", file.c_str(), strerror(error));
    // Under the lock nothing follows the part written: take it away, so that the next
    // record starts on a record boundary.
    if (done > 0 && (!sized || ftruncate(fd, st.st_size) != 0)) {
      debug_log(LOG_ANY, "could not cut the partial record off \"%s\": %s\n", file.c_str(),
                strerror(errno));
    }
    close_locked(fp, lock_file);
    return -1;
  }
  int sync_fd = dup(fd);
  if (sync_fd < 0) {
    debug_log(LOG_ANY, "could not sync \"%s\": %s\n", file.c_str(), strerror(errno));
    close_locked(fp, lock_file);
    return -1;
  }
  close_locked(fp, lock_file);
  return sync_fd;
}

// The sync runs outside the locks, so that the records of concurrent updates share
// syncs. Returns 0, or -1 when no record was written or it could not be synced.
int sync_record(const std::string& file, int sync_fd) {
  if (sync_fd < 0) return -1;  // no record written (already logged)
  int rc = 0;
  if (fdatasync(sync_fd) != 0) {
    debug_log(LOG_ANY, "could not sync \"%s\": %s\n", file.c_str(), strerror(errno));
    rc = -1;
  }
  close(sync_fd);
  return rc;
}

const std::optional<std::string>& log_file_of(const Backend* be) {
  return be->replog_file ? be->replog_file : global_replog_file;
}

// The shared syncs of each log file: a record written and numbered before a sync began
// is on disk when that sync ends (fdatasync covers the file, whichever descriptor it is
// given), so the records of concurrent updates share syncs instead of one each.
Mutex log_syncs_lock;
std::map<std::string, std::unique_ptr<GroupFlush>> log_syncs GUARDED_BY(log_syncs_lock);

GroupFlush& log_sync_of(const std::string& file) {
  MutexGuard guard(log_syncs_lock);
  std::unique_ptr<GroupFlush>& sync = log_syncs[file];
  if (!sync) sync = std::make_unique<GroupFlush>();
  return *sync;
}

// Waits for a shared sync that covers the record numbered seq, written through
// sync_fd (closed here). Returns 0, or -1 when that sync failed (logged).
int sync_shared(const std::string& file, int sync_fd, GroupFlush* sync, std::uint64_t seq) {
  int rc = sync->wait_flushed(seq, [&] {
    if (fdatasync(sync_fd) == 0) return 0;
    debug_log(LOG_ANY, "could not sync \"%s\": %s\n", file.c_str(), strerror(errno));
    return -1;
  });
  close(sync_fd);
  return rc;
}

// Turns hand out the order in which the database applied its changes, so that the
// records follow it even when the answers race for the log afterwards.
Mutex turn_mutex;
CondVar turn_done;
uint64_t next_turn GUARDED_BY(turn_mutex) = 0;
uint64_t serving_turn GUARDED_BY(turn_mutex) = 0;

// The records of committed changes that could not be written to their log, per log
// file, in the order of their turns (each is kept in its database's outbox as well).
// They go into the log in one write with the next record for it, or before an update
// that finds the backlog too large is let in (replog_backlog_drained), so a log that
// cannot be written for a while loses no record and keeps the order.
std::map<std::string, std::string> unwritten GUARDED_BY(turn_mutex);
// Their bytes over every log, read without the lock.
std::atomic<size_t> unwritten_bytes{0};

// Writes the record through the file's backlog: alone when there is none, else after
// it, all in one write; a record that cannot be written joins the backlog. Returns
// write_record's result.
int write_in_order(const std::string& file, const std::string& text) REQUIRES(turn_mutex) {
  // The usual case, nothing waiting anywhere, needs no look-up of the file.
  std::string* waiting = unwritten_bytes.load() == 0 ? nullptr : &unwritten[file];
  if (waiting == nullptr || waiting->empty()) {
    int sync_fd = write_record(file, text);
    if (sync_fd < 0) {
      unwritten[file] = text;
      unwritten_bytes += text.size();
    }
    return sync_fd;
  }
  std::string& backlog = *waiting;
  backlog += text;
  unwritten_bytes += text.size();
  int sync_fd = write_record(file, backlog);
  if (sync_fd >= 0) {
    debug_log(LOG_ANY,
              "\"%s\": %zu bytes of records that could not be written before are in it now\n",
              file.c_str(), backlog.size() - text.size());
    unwritten_bytes -= backlog.size();
    backlog.clear();
    backlog.shrink_to_fit();
  }
  return sync_fd;
}

// The test-only stop of the process around a record's write (see
// REPLOG_CRASH_VARIABLE): the place and the number of the record, or none.
struct CrashPoint {
  bool before = false;
  bool after = false;
  long at = 0;
};

const CrashPoint& crash_point() {
  static const CrashPoint point = [] {
    CrashPoint p;
    const char* value = getenv(REPLOG_CRASH_VARIABLE);
    if (value == nullptr) return p;
    std::string_view v(value);
    size_t colon = v.find(':');
    if (colon == std::string_view::npos) return p;
    const std::string where(v.substr(0, colon));
    char* end = nullptr;
    const std::string number(v.substr(colon + 1));
    long at = strtol(number.c_str(), &end, 10);
    if (end == number.c_str() || *end != '\0' || at <= 0) return p;
    p.before = where == "before-append";
    p.after = where == "after-append";
    p.at = at;
    return p;
  }();
  return point;
}

std::atomic<long> records_written{0};

// Stops the process at once, as a kill -9 would, when the test setting asks for it
// at this place and record.
void maybe_crash(bool before, long record_number) {
  const CrashPoint& p = crash_point();
  if (p.at != record_number || (before ? !p.before : !p.after)) return;
  _exit(REPLOG_CRASH_EXIT);
}

}  // namespace

std::string replog_pending_text(const ReplogPending& record) {
  if (record.be == nullptr) return std::string();
  return replog_record_text(record.be->replicas, static_cast<long>(current_time_get()), record.dn,
                            record.change_lines);
}

int replog_append_lines(Backend* be, const std::string& dn, const std::string& change_lines) {
  const std::optional<std::string>& file = log_file_of(be);
  if (!file) return 0;
  const std::string text =
      replog_record_text(be->replicas, static_cast<long>(current_time_get()), dn, change_lines);
  return sync_record(*file, write_record(*file, text));
}

void replog_pending_set(ReplogPending* record, Backend* be, const std::string& dn,
                        std::string change_lines) {
  if (record == nullptr) return;
  record->be = replog_configured(be) ? be : nullptr;
  record->has_turn = false;
  record->text.clear();
  record->outbox = nullptr;
  record->outbox_key = 0;
  record->in_log = false;
  if (record->be == nullptr) return;
  record->dn = dn;
  record->change_lines = std::move(change_lines);
}

void replog_take_turn(ReplogPending* record) {
  if (record == nullptr || record->be == nullptr || record->has_turn) return;
  MutexGuard guard(turn_mutex);
  record->turn = next_turn++;
  record->has_turn = true;
}

bool replog_before_answer(ReplogPending* record, bool succeeded) {
  if (record == nullptr) return true;
  if (!record->has_turn) return succeeded ? replog_before_success(record) : true;
  UniqueLock lock(turn_mutex);
  while (serving_turn != record->turn) turn_done.wait(lock);
  int sync_fd = -1;
  Backend* be = record->be;
  const bool due = succeeded && be != nullptr;
  GroupFlush* sync = nullptr;
  std::uint64_t seq = 0;
  long number = 0;
  if (due) {
    number = ++records_written;
    maybe_crash(true, number);
    if (record->text.empty()) record->text = replog_pending_text(*record);
    sync_fd = write_in_order(*log_file_of(be), record->text);
    if (sync_fd >= 0) {
      sync = &log_sync_of(*log_file_of(be));
      seq = sync->note_change();
    }
  }
  record->be = nullptr;
  record->has_turn = false;
  record->text.clear();
  ++serving_turn;
  lock.unlock();
  turn_done.notify_all();
  if (!due) return true;
  if (sync_fd < 0) return false;  // not written (already logged)
  if (sync_shared(*log_file_of(be), sync_fd, sync, seq) != 0) return false;
  maybe_crash(false, number);
  // In the file and on disk, and so is every record of an earlier turn that was
  // written: the outbox may let them go, once the answer is out
  // (replog_pending_finish).
  record->in_log = true;
  return true;
}

bool replog_backlog_drained() {
  if (unwritten_bytes.load() <= REPLOG_BACKLOG_MAX) return true;
  MutexGuard guard(turn_mutex);
  for (auto& [file, backlog] : unwritten) {
    if (backlog.empty()) continue;
    // Between two turns: every turn before has ended, none after has written.
    int sync_fd = write_record(file, backlog);
    if (sync_fd < 0 || sync_record(file, sync_fd) != 0) return false;
    debug_log(LOG_ANY,
              "\"%s\": %zu bytes of records that could not be written before are in it now\n",
              file.c_str(), backlog.size());
    unwritten_bytes -= backlog.size();
    backlog.clear();
    backlog.shrink_to_fit();
  }
  return true;
}

bool replog_before_success(ReplogPending* record) {
  if (record == nullptr) return true;
  if (record->has_turn) return replog_before_answer(record, true);
  if (record->be == nullptr) return true;
  Backend* be = record->be;
  record->be = nullptr;
  return replog_append_lines(be, record->dn, record->change_lines) == 0;
}

void replog_pending_finish(ReplogPending* record, bool succeeded) {
  if (record == nullptr) return;
  if (record->has_turn) {
    replog_before_answer(record, succeeded);
  } else if (succeeded) {
    replog_before_success(record);
  }
  if (record->outbox != nullptr && record->in_log) record->outbox->appended(record->outbox_key);
  record->be = nullptr;
  record->dn.clear();
  record->change_lines.clear();
  record->text.clear();
  record->outbox = nullptr;
  record->in_log = false;
}

int replog_open_all(std::string* error) {
  std::set<std::string> seen;
  for (const Backend& be : backend_table) {
    const std::optional<std::string>& file = log_file_of(&be);
    if (!file || !seen.insert(*file).second) continue;
    FILE* lock_file = nullptr;
    FILE* fp = open_locked(*file, "a", &lock_file, error);
    if (fp == nullptr) return -1;
    close_locked(fp, lock_file);
  }
  return 0;
}

namespace {

// Reads n bytes at offset of fd into *out. Returns false when they could not be read.
bool read_at(int fd, off_t offset, size_t n, std::string* out) {
  out->assign(n, '\0');
  size_t done = 0;
  while (done < n) {
    ssize_t r = pread(fd, out->data() + done, n - done, offset + static_cast<off_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

// The end of the last complete record (just past its empty line) that ends at or before
// limit, or 0 when there is none; -1 when the file could not be read.
off_t complete_end(int fd, off_t limit) {
  constexpr off_t kChunk = 64 * 1024;
  off_t pos = limit;
  std::string chunk;
  while (pos > 0) {
    const off_t start = pos > kChunk ? pos - kChunk : 0;
    // One byte past the chunk, so that a pair of line feeds across its end is seen.
    const off_t stop = std::min(limit, pos + 1);
    if (!read_at(fd, start, static_cast<size_t>(stop - start), &chunk)) return -1;
    if (size_t at = chunk.rfind("\n\n"); at != std::string::npos) {
      return start + static_cast<off_t>(at) + 2;
    }
    pos = start;
  }
  return 0;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// The last bytes of the file at path, at most n of them (all of it when shorter, with
// *whole set): empty when it cannot be read.
std::string file_tail(const std::string& path, size_t n, bool* whole) {
  *whole = false;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  std::string text;
  struct stat st {};
  if (fstat(fd, &st) == 0) {
    const auto size = static_cast<size_t>(st.st_size);
    const size_t take = std::min(size, n);
    if (!read_at(fd, static_cast<off_t>(size - take), take, &text)) text.clear();
    *whole = !text.empty() && take == size;
  }
  close(fd);
  return text;
}

}  // namespace

int replog_last_record(int fd, off_t end, std::string* text) {
  text->clear();
  if (end <= 0) return 0;
  off_t start = complete_end(fd, end - 1);
  if (start < 0 || !read_at(fd, start, static_cast<size_t>(end - start), text)) {
    text->clear();
    return -1;
  }
  return 0;
}

int replog_recover(const Backend* be, const std::vector<std::string>& texts, size_t* already,
                   std::string* error) {
  *already = 0;
  const std::optional<std::string>& file = log_file_of(be);
  if (!file) return 0;
  MutexGuard guard(replog_lock);
  FILE* lock_file = nullptr;
  FILE* fp = open_locked(*file, "a+", &lock_file, error);
  if (fp == nullptr) return -1;
  auto fail = [&](const std::string& what, int err) {
    *error = what + " \"" + *file + "\": " + strerror(err);
    close_locked(fp, lock_file);
    return -1;
  };
  const int fd = fileno(fp);
  struct stat st {};
  if (fstat(fd, &st) != 0) return fail("could not read", errno);
  // A record a process stopped in the middle of writing is cut off: the next record
  // starts on a record boundary, and no reader ever took the piece (it reads complete
  // records only).
  const off_t end = complete_end(fd, st.st_size);
  if (end < 0) return fail("could not read", errno);
  if (end < st.st_size) {
    if (ftruncate(fd, end) != 0) return fail("could not cut a partial record off", errno);
    debug_log(LOG_ANY, "cut %lld bytes of a record not written whole off the end of \"%s\"\n",
              static_cast<long long>(st.st_size - end), file->c_str());
  }
  // What was appended last: the end of the log, or, once the feeder has cut the log
  // empty, the last record it cut (kept in the REPLOG_LAST_SUFFIX file).
  size_t total = 0;
  for (const std::string& t : texts) total += t.size();
  std::string evidence;
  bool whole = false;
  if (end > 0) {
    const size_t take = std::min(static_cast<size_t>(end), total);
    if (!read_at(fd, end - static_cast<off_t>(take), take, &evidence)) {
      return fail("could not read", errno);
    }
    whole = take == static_cast<size_t>(end);
  } else {
    evidence = file_tail(*file + REPLOG_LAST_SUFFIX, total, &whole);
  }
  // The records were appended in their order, so those already in the log are the
  // first few: the fewest whose text the log's end holds (a record text found
  // twice only sends a record twice, never skips one).
  size_t j = 0;
  std::string appended;
  for (size_t i = 0; i < texts.size() && !evidence.empty(); ++i) {
    appended += texts[i];
    const bool match = evidence.size() >= appended.size() ? ends_with(evidence, appended)
                                                          : whole && ends_with(appended, evidence);
    if (match) {
      j = i + 1;
      break;
    }
  }
  std::string rest;
  for (size_t i = j; i < texts.size(); ++i) rest += texts[i];
  size_t done = 0;
  if (int err = write_all(fd, rest.data(), rest.size(), &done); err != 0) {
    if (done > 0 && ftruncate(fd, end) != 0) {
      debug_log(LOG_ANY, "could not cut the partial record off \"%s\": %s\n", file->c_str(),
                strerror(errno));
    }
    return fail("could not write", err);
  }
  if (fdatasync(fd) != 0) return fail("could not sync", errno);
  close_locked(fp, lock_file);
  *already = j;
  return 0;
}

namespace {

FILE* open_failed(const std::string& name, int err, std::string* error) {
  std::string text = "could not open \"" + name + "\": " + strerror(err);
  debug_log(LOG_ANY, "%s\n", text.c_str());
  if (error != nullptr) *error = std::move(text);
  return nullptr;
}

}  // namespace

FILE* open_locked(const std::string& path, const char* mode, FILE** lock_file, std::string* error) {
  *lock_file = nullptr;
  std::string lock_name = path + ".lock";
  if (lock_name.size() > REPLOG_LOCK_NAME_MAX) return open_failed(lock_name, ENAMETOOLONG, error);
  FILE* lfp = fopen(lock_name.c_str(), "w");
  if (lfp == nullptr) return open_failed(lock_name, errno, error);
  if (lock_first_byte(lfp, F_WRLCK) != 0) {
    // The platform cannot lock this file at all; waiting would never end.
    int err = errno;
    fclose(lfp);
    return open_failed(lock_name, err, error);
  }
  FILE* fp = fopen(path.c_str(), mode);
  if (fp == nullptr) {
    int err = errno;
    lock_first_byte(lfp, F_UNLCK);
    fclose(lfp);
    return open_failed(path, err, error);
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
