// LDIF reading and writing, and the offline import into and export from one ldbm
// database (see ldif.h).
#include "tools/ldif.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <utility>

#include "backend/ldbm/dbcache.h"
#include "backend/ldbm/dbenv.h"
#include "backend/ldbm/entry_cache.h"
#include "backend/ldbm/entry_store.h"
#include "backend/ldbm/index.h"
#include "backend/ldbm/ldbm_private.h"
#include "backend/backend.h"
#include "config/config.h"
#include "model/settings.h"
#include "model/attr.h"
#include "model/base64.h"
#include "model/dn.h"
#include "model/password.h"
#include "model/schema.h"
#include "model/text_case.h"
#include "platform/debug_log.h"
#include "platform/startup_state.h"

namespace quarvel {

namespace {

constexpr const char* kTool = "quarvel-ldif";

// The longest line written before folding, and the bytes of each continuation line
// after its leading space.
constexpr size_t kFoldWidth = 76;

// Limits raised for a bulk import or export: the entry cache (recently stored parents
// are looked up again for their children) and the environment's page cache (ten times
// this; a cache that holds the B-trees' working set keeps the writes off the disk
// until the final checkpoint).
constexpr int kToolEntryCache = 20000;
constexpr int kToolDbCacheBytes = 16 << 20;  // the environment gets ten times this

std::string line_prefix(int line) { return "line " + std::to_string(line) + ": "; }

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// An attribute description: a type name or numeric object identifier, possibly with
// ";option"s.
bool valid_type(std::string_view type) {
  if (type.empty() || !is_alnum(type[0])) return false;
  return std::all_of(type.begin(), type.end(),
                     [](char c) { return is_alnum(c) || c == '-' || c == ';' || c == '.'; });
}

std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Decodes base64 text that is complete and padded: groups of four alphabet
// characters, "=" only as the last one or two characters. False when it is not.
bool decode_base64_strict(std::string_view text, std::string* out) {
  if (text.size() % 4 != 0) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '=') {
      if (i + 2 < text.size()) return false;
      if (i + 2 == text.size() && text[i + 1] != '=') return false;
    } else if (!is_alnum(c) && c != '+' && c != '/') {
      return false;
    }
  }
  std::string buf(text);
  size_t length = 0;
  if (base64_decode_in_place(buf.data(), &length) != 0) return false;
  buf.resize(length);
  *out = std::move(buf);
  return true;
}

// Splits one logical line "type: value", "type:: base64" into *v. Returns false with
// *msg set when the line is not such a line.
bool parse_value_line(std::string_view line, LdifValue* v, std::string* msg) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    *msg = "no \":\" in the line (expected \"type: value\")";
    return false;
  }
  std::string_view type = line.substr(0, colon);
  if (!valid_type(type)) {
    *msg = "bad attribute type \"" + std::string(type) + "\"";
    return false;
  }
  v->type = std::string(type);
  std::string_view rest = line.substr(colon + 1);
  if (!rest.empty() && rest[0] == ':') {
    if (!decode_base64_strict(trim_spaces(rest.substr(1)), &v->value)) {
      *msg = "bad base64 value of \"" + v->type + "\"";
      return false;
    }
    return true;
  }
  if (!rest.empty() && rest[0] == '<') {
    *msg = "values from URLs (\"" + v->type +
           ":< URL\") are not supported; give the value inline or in base64";
    return false;
  }
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  if (rest.find('\0') != std::string_view::npos) {
    *msg = "NUL byte in the value of \"" + v->type + "\" (write such a value in base64)";
    return false;
  }
  v->value = std::string(rest);
  return true;
}

// The entry an add would store for the record; passwords are hashed when asked.
std::unique_ptr<Entry> build_entry(const LdifRecord& rec, bool hash_passwords, std::string* error) {
  auto e = std::make_unique<Entry>();
  e->dn = rec.dn;
  size_t i = 0;
  while (i < rec.values.size()) {
    const std::string& type = rec.values[i].type;
    std::string canonical = type;
    attr_type_canonicalize(canonical);
    bool is_password = hash_passwords && canonical == "userpassword";
    ValueArray values;
    size_t j = i;
    for (; j < rec.values.size() && ascii_caseeq(rec.values[j].type, type); ++j) {
      const LdifValue& v = rec.values[j];
      if (v.value.empty()) continue;
      if (!is_password) {
        values.push_back(v.value);
        continue;
      }
      std::string stored = password_for_storage(v.value);
      if (stored.empty()) {
        *error = line_prefix(v.line) + "cannot hash the userpassword value (the random " +
                 "source failed)";
        return nullptr;
      }
      values.push_back(std::move(stored));
    }
    if (!values.empty()) attr_merge(e.get(), type, values);
    i = j;
  }
  return e;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Progress lines of one pass over the entries: the count and the rate, once
// LDIF_PROGRESS_SECONDS have passed since the start or the last line.
class Progress {
 public:
  Progress(FILE* diag, const char* what)
      : diag_(diag), what_(what), start_(std::chrono::steady_clock::now()), last_(start_) {}

  // Called after the n-th entry.
  void step(size_t n) {
    if (diag_ == nullptr) return;
    if (n % 256 != 0) return;  // the clock is read only now and then
    auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::duration<double>(LDIF_PROGRESS_SECONDS)) return;
    last_ = now;
    double seconds = std::chrono::duration<double>(now - start_).count();
    std::fprintf(diag_, "%s: %zu entries %s (%.0f entries/s)\n", kTool, n, what_,
                 seconds > 0 ? static_cast<double>(n) / seconds : 0.0);
  }

 private:
  FILE* diag_;
  const char* what_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_;
};

// Checks one record of an import against the database and the records before it
// (seen: upper-case normal DN -> line). Returns 0 and records the DN in seen, or -1
// with *error set.
int check_record(Backend* be, const LdifRecord& rec, std::unordered_map<std::string, int>* seen,
                 FILE* diag, std::string* error) {
  std::string at = line_prefix(rec.line);
  std::string norm = rec.dn;
  dn_normalize(norm);
  if (norm.empty()) {
    *error = at + "the DN \"" + rec.dn + "\" is empty";
    return -1;
  }
  if (backend_select(norm) != be) {
    *error = at + "the DN \"" + rec.dn + "\" is not served by this database";
    return -1;
  }
  std::string key = norm;
  string_upcase(key);
  if (auto it = seen->find(key); it != seen->end()) {
    *error =
        at + "duplicate DN \"" + rec.dn + "\" (also at line " + std::to_string(it->second) + ")";
    return -1;
  }
  if (dn2id_lookup(be, norm) != NO_ENTRY_ID) {
    *error = at + "the DN \"" + rec.dn + "\" is already in the database";
    return -1;
  }
  if (std::optional<std::string> parent = dn_parent_of(be->suffixes, norm)) {
    std::string parent_key = *parent;
    dn_normalize_upper(parent_key);
    if (seen->find(parent_key) == seen->end()) {
      Entry* p = dn_lookup_entry(be, *parent, nullptr);
      if (p == nullptr) {
        *error = at + "the parent \"" + *parent + "\" of \"" + rec.dn +
                 "\" is neither in the database nor earlier in the input";
        return -1;
      }
      entry_cache_release(&ldbm_private(be)->entry_cache, p);
    }
  }
  for (const LdifValue& v : rec.values) {
    if (v.value.empty() && diag != nullptr) {
      std::fprintf(diag, "%s: line %d: warning: empty value of \"%s\" left out\n", kTool, v.line,
                   v.type.c_str());
    }
  }
  if (schema_check) {
    std::unique_ptr<Entry> e = build_entry(rec, false, error);
    if (e == nullptr) return -1;
    if (schema_check_entry(e.get()) != 0) {
      *error = at + "the entry \"" + rec.dn + "\" violates the schema (see the message above)";
      return -1;
    }
  }
  seen->emplace(std::move(key), rec.line);
  return 0;
}

// Creates (on) or removes (off) the folder's unfinished-import marker and waits until
// the change is on disk. Returns 0, or -1 with *error set.
int mark_unfinished(Backend* be, bool on, std::string* error) {
  const std::string& folder = ldbm_private(be)->directory;
  const std::string path = folder + "/" + LDBM_UNFINISHED_FILE;
  if (on) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    static const char kText[] = "an import into this folder did not finish\n";
    bool ok = fd >= 0 && write(fd, kText, sizeof kText - 1) == sizeof kText - 1 && fsync(fd) == 0;
    if (fd >= 0) close(fd);
    if (!ok) {
      *error = "cannot write " + path + ": " + std::strerror(errno);
      return -1;
    }
  } else if (unlink(path.c_str()) != 0) {
    *error = "cannot remove " + path + ": " + std::strerror(errno);
    return -1;
  }
  int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  bool synced = dir >= 0 && fsync(dir) == 0;
  if (dir >= 0) close(dir);
  if (!synced) {
    *error = "cannot sync the folder " + folder + ": " + std::strerror(errno);
    return -1;
  }
  return 0;
}

// Reserves count entry ids in one step and returns the first: the NEXTID file then
// already holds the id after the last one, so an import cut short never leaves ids
// in use that a later add would be handed again. (Allocating them one by one
// rewrites NEXTID once per entry, which costs more than storing the entry.)
EntryId reserve_ids(Backend* be, size_t count) {
  EntryId first = nextid_peek(be);
  if (count == 0) return first;
  LdbmPrivate* li = ldbm_private(be);
  MutexGuard guard(li->next_id_lock);
  // The last id of the block is allocated the ordinary way, which writes the file.
  li->next_id = static_cast<std::int32_t>(first + count - 1);
  if (nextid_allocate(be) == NO_ENTRY_ID) return NO_ENTRY_ID;
  return first;
}

// Stores one checked entry under the given id the way an add does: the parent's
// children list, the index keys, dn2id, id2entry; the entry is cached as being created
// until its records are written. Returns 0, or -1 with *error set (the entry is then
// destroyed; the children and index keys already written stay, as after a failed add,
// and refer to no entry).
int store_entry(Backend* be, std::unique_ptr<Entry> owned, EntryId id, int line,
                std::string* error) {
  EntryCache* cache = &ldbm_private(be)->entry_cache;
  Entry* e = owned.release();
  std::string norm = e->dn;
  dn_normalize(norm);
  e->id = id;
  if (entry_cache_add(cache, e, CACHE_CREATING) != 0) {
    *error = line_prefix(line) + "the entry \"" + e->dn + "\" is already cached";
    entry_destroy(e);
    return -1;
  }
  const char* failure = nullptr;
  Entry* parent = nullptr;
  if (std::optional<std::string> parent_dn = dn_parent_of(be->suffixes, norm)) {
    parent = dn_lookup_entry(be, *parent_dn, nullptr);
    if (parent == nullptr) failure = "its parent cannot be read";
  }
  if (failure == nullptr && children_add(be, parent, e) != 0) {
    failure = "the children list (id2children) cannot be written";
  }
  if (failure == nullptr && index_write_entry(be, e) != 0) failure = "an index cannot be written";
  if (failure == nullptr) {
    int rc = dn2id_store(be, norm, e->id);
    if (rc == 1) failure = "its DN is already in dn2id";
    if (rc < 0) failure = "dn2id cannot be written";
  }
  if (failure == nullptr && id2entry_store(be, e) != 0) {
    dn2id_remove(be, norm);
    failure = "id2entry cannot be written";
  }
  if (parent != nullptr) entry_cache_release(cache, parent);
  if (failure != nullptr) {
    *error = line_prefix(line) + "storing \"" + e->dn + "\" failed: " + failure;
    entry_cache_remove(cache, e);
    entry_cache_release(cache, e);  // removed: destroys it
    return -1;
  }
  entry_cache_set_state(cache, e, CACHE_READY);
  entry_cache_release(cache, e);
  return 0;
}

}  // namespace

// ---- Reading ----

std::string_view LdifReader::physical_line() {
  size_t end = text_.find('\n', pos_);
  size_t stop = end == std::string_view::npos ? text_.size() : end;
  std::string_view line = text_.substr(pos_, stop - pos_);
  pos_ = end == std::string_view::npos ? text_.size() : end + 1;
  ++lineno_;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool LdifReader::at_continuation() const { return pos_ < text_.size() && text_[pos_] == ' '; }

// The next logical line (a physical line and its continuations), skipping comments.
LdifReader::Kind LdifReader::next_logical(std::string* line, int* lineno, std::string* error) {
  if (pos_ == 0 && text_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;  // a UTF-8 byte-order mark
  for (;;) {
    if (pos_ >= text_.size()) return Kind::kEnd;
    std::string_view phys = physical_line();
    int start = lineno_;
    if (phys.empty()) return Kind::kBlank;
    if (phys[0] == ' ') {
      *error = line_prefix(start) + "continuation line (beginning with a space) without a " +
               "line before it to continue";
      return Kind::kError;
    }
    if (phys[0] == '#') {
      while (at_continuation()) physical_line();
      continue;
    }
    line->assign(phys);
    while (at_continuation()) line->append(physical_line().substr(1));
    *lineno = start;
    return Kind::kLine;
  }
}

int LdifReader::next(LdifRecord* rec, std::string* error) {
  if (failed_) return -1;
  auto fail = [&](int line, const std::string& msg) {
    failed_ = true;
    *error = line_prefix(line) + msg;
    return -1;
  };
  std::string line;
  int lineno = 0;
  std::string msg;
  LdifValue v;
  for (;;) {
    Kind kind = next_logical(&line, &lineno, error);
    if (kind == Kind::kError) {
      failed_ = true;
      return -1;
    }
    if (kind == Kind::kEnd) return 0;
    if (kind == Kind::kBlank) continue;
    if (!version_seen_) {
      version_seen_ = true;
      if (line.size() >= 8 && ascii_caseeq(std::string_view(line).substr(0, 8), "version:")) {
        if (!parse_value_line(line, &v, &msg)) return fail(lineno, msg);
        if (trim_spaces(v.value) != "1") {
          return fail(lineno, "unsupported LDIF version \"" + v.value + "\" (only 1 is known)");
        }
        continue;
      }
    }
    break;
  }

  if (!parse_value_line(line, &v, &msg)) return fail(lineno, msg);
  if (!ascii_caseeq(v.type, "dn")) {
    return fail(lineno, "a record must begin with a \"dn:\" line, not \"" + v.type + ":\"");
  }
  if (v.value.empty()) return fail(lineno, "empty DN");
  if (v.value.find('\0') != std::string::npos) return fail(lineno, "NUL byte in the DN");
  rec->dn = std::move(v.value);
  rec->line = lineno;
  rec->values.clear();

  bool first = true;
  for (;;) {
    Kind kind = next_logical(&line, &lineno, error);
    if (kind == Kind::kError) {
      failed_ = true;
      return -1;
    }
    if (kind != Kind::kLine) break;
    if (!parse_value_line(line, &v, &msg)) return fail(lineno, msg);
    v.line = lineno;
    if (ascii_caseeq(v.type, "dn")) {
      return fail(lineno, "a second \"dn:\" line in the record of \"" + rec->dn +
                              "\" (is a blank line missing?)");
    }
    if (first && ascii_caseeq(v.type, "control")) {
      return fail(lineno, "LDIF controls are not supported");
    }
    if (first && ascii_caseeq(v.type, "changetype")) {
      first = false;
      if (ascii_caseeq(trim_spaces(v.value), "add")) continue;
      return fail(lineno, "change records (\"changetype: " + v.value +
                              "\") are not supported; only entries can be imported");
    }
    if (ascii_caseeq(v.type, "changetype") || ascii_caseeq(v.type, "control")) {
      // Read back, such a value would turn the record into a change record.
      return fail(lineno, "\"" + v.type + "\" may only follow the dn line");
    }
    first = false;
    rec->values.push_back(std::move(v));
  }
  // Empty values are dropped when the entry is built: a record of nothing else would
  // make an entry without attributes.
  if (std::all_of(rec->values.begin(), rec->values.end(),
                  [](const LdifValue& v) { return v.value.empty(); }))
    return fail(rec->line, "the record of \"" + rec->dn + "\" has no attributes");
  return 1;
}

// ---- Writing ----

bool ldif_needs_base64(std::string_view value) {
  if (value.empty()) return false;
  char first = value.front();
  if (first == ' ' || first == ':' || first == '<' || value.back() == ' ') return true;
  return std::any_of(value.begin(), value.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b > 0x7E;
  });
}

void ldif_append_line(std::string* out, std::string_view type, std::string_view value) {
  std::string line(type);
  if (value.empty()) {
    line += ':';
  } else if (ldif_needs_base64(value)) {
    line += ":: ";
    line += base64_encode(value);
  } else {
    line += ": ";
    line += value;
  }
  out->append(line, 0, kFoldWidth);
  for (size_t pos = kFoldWidth; pos < line.size(); pos += kFoldWidth - 1) {
    *out += "\n ";
    out->append(line, pos, kFoldWidth - 1);
  }
  *out += '\n';
}

void ldif_append_entry(std::string* out, const Entry& e) {
  ldif_append_line(out, "dn", e.dn);
  for (const Attribute* a = e.attrs.get(); a != nullptr; a = a->next.get()) {
    for (const OctetString& v : a->values) ldif_append_line(out, a->type, v);
  }
}

std::unique_ptr<Entry> ldif_record_to_entry(const LdifRecord& rec, std::string* error) {
  return build_entry(rec, true, error);
}

// ---- Import and export ----

int ldif_import(Backend* be, std::string_view input, FILE* diag, LdifImportResult* result,
                std::string* error) {
  auto start = std::chrono::steady_clock::now();
  *result = LdifImportResult{};
  LdifRecord rec;
  int rc;

  // Check everything before the first write, so that refused input changes nothing.
  size_t records = 0;
  {
    std::unordered_map<std::string, int> seen;
    LdifReader reader(input);
    Progress checked(diag, "checked");
    while ((rc = reader.next(&rec, error)) == 1) {
      if (check_record(be, rec, &seen, diag, error) != 0) return 1;
      checked.step(++records);
    }
    if (rc < 0) return 1;
  }
  if (records > static_cast<size_t>(INT32_MAX) - nextid_peek(be)) {
    *error = "too many entries for the entry ids left";
    return 1;
  }

  // From the first write until the final checkpoint the folder is marked unfinished:
  // neither the server nor this tool opens it again until it is started over.
  if (mark_unfinished(be, true, error) != 0) return -1;
  EntryId next = reserve_ids(be, records);
  if (next == NO_ENTRY_ID) {
    *error = "NEXTID cannot be written (see the log)";
    return -1;
  }
  LdifReader reader(input);
  Progress imported(diag, "imported");
  while ((rc = reader.next(&rec, error)) == 1) {
    // One transaction per entry, not synced: the checkpoint at the end writes them all.
    std::unique_ptr<Entry> e = ldif_record_to_entry(rec, error);
    bool stored = e != nullptr && ldbm_txn_begin(be) == 0;
    if (stored && store_entry(be, std::move(e), next++, rec.line, error) != 0) stored = false;
    if (stored && ldbm_txn_commit(be) != 0) {
      *error = line_prefix(rec.line) + "storing \"" + rec.dn + "\" failed: the commit failed";
      stored = false;
    }
    if (!stored) {
      ldbm_txn_abort(be);
      if (error->empty()) *error = line_prefix(rec.line) + "storing \"" + rec.dn + "\" failed";
      result->seconds = seconds_since(start);
      return -1;
    }
    imported.step(++result->entries);
  }
  if (rc < 0) return -1;  // the text read cleanly before, so rc is 0 here
  if (dbcache_sync_all(be) != 0) {
    *error = "the final checkpoint failed: " + dbfile_last_error();
    result->seconds = seconds_since(start);
    return -1;
  }
  if (mark_unfinished(be, false, error) != 0) return -1;
  result->seconds = seconds_since(start);
  return 0;
}

int ldif_export(Backend* be, FILE* out, FILE* diag, size_t* count, std::string* error) {
  Progress exported(diag, "exported");
  EntryCache* cache = &ldbm_private(be)->entry_cache;
  *count = 0;

  // Every stored entry with its parent, by id. Ids are parent-first for entries added
  // under an existing parent, but a rename of an ancestor (which leaves the stored DNs
  // below it as they were) can make an entry's parent DN name a later entry; so the
  // order is made from the DNs.
  struct Item {
    EntryId id;
    std::string dn;          // normal form
    std::string parent_key;  // upper-case normal form; empty without a parent
  };
  std::vector<Item> items;
  std::unordered_map<std::string, size_t> by_dn;
  EntryId end = nextid_peek(be);
  for (EntryId id = 1; id < end; ++id) {
    Entry* e = id2entry_fetch(be, id);
    if (e == nullptr) continue;
    Item item{id, e->dn, ""};
    entry_cache_release(cache, e);
    dn_normalize(item.dn);
    if (std::optional<std::string> parent = dn_parent_of(be->suffixes, item.dn)) {
      item.parent_key = std::move(*parent);
      dn_normalize_upper(item.parent_key);
    }
    std::string key = item.dn;
    string_upcase(key);
    if (!by_dn.emplace(std::move(key), items.size()).second && diag != nullptr) {
      std::fprintf(diag, "%s: warning: entry %u has the DN \"%s\" of an earlier entry\n", kTool, id,
                   item.dn.c_str());
    }
    items.push_back(std::move(item));
  }

  // Each entry after its ancestors: climb from it to the first ancestor already
  // placed, then place that chain top-down.
  std::vector<size_t> order;
  order.reserve(items.size());
  std::vector<char> placed(items.size(), 0);
  std::vector<size_t> chain;
  for (size_t i = 0; i < items.size(); ++i) {
    chain.clear();
    for (size_t cur = i; !placed[cur];) {
      placed[cur] = 1;
      chain.push_back(cur);
      const Item& item = items[cur];
      if (item.parent_key.empty()) break;
      auto it = by_dn.find(item.parent_key);
      if (it == by_dn.end()) {
        if (diag != nullptr) {
          std::fprintf(diag,
                       "%s: warning: the parent of entry %u \"%s\" is not in the database; "
                       "an import will refuse it\n",
                       kTool, item.id, item.dn.c_str());
        }
        break;
      }
      cur = it->second;
    }
    order.insert(order.end(), chain.rbegin(), chain.rend());
  }

  auto write = [&](const std::string& text) {
    if (std::fwrite(text.data(), 1, text.size(), out) == text.size()) return true;
    *error = std::string("writing the output failed: ") + std::strerror(errno);
    return false;
  };
  std::string text = "version: 1\n";
  if (!write(text)) return -1;
  for (size_t index : order) {
    Entry* e = id2entry_fetch(be, items[index].id);
    if (e == nullptr) continue;
    text.assign("\n");
    ldif_append_entry(&text, *e);
    entry_cache_release(cache, e);
    if (!write(text)) return -1;
    ++*count;
    exported.step(*count);
  }
  if (std::fflush(out) != 0) {
    *error = std::string("writing the output failed: ") + std::strerror(errno);
    return -1;
  }
  return 0;
}

bool ldif_database_close(Backend* be) {
  bool ok = dbcache_sync_all(be) == 0;
  ldbm_close(be);
  LdbmPrivate* li = ldbm_private(be);
  {
    MutexGuard guard(li->db_slots_lock);
    for (DbCacheSlot& slot : li->db_slots) {
      if (slot.db == nullptr) continue;
      if (dbfile_close(slot.db) != 0) ok = false;
      slot.db = nullptr;
      slot.path.clear();
      MutexGuard slot_guard(slot.lock);
      slot.dirty = false;
    }
  }
  ldbm_env_close(li);
  entry_cache_clear(&li->entry_cache);
  return ok;
}

// ---- The program ----

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: %s import CONFIG [SUFFIX]   < entries.ldif\n"
               "       %s export CONFIG [SUFFIX]   > entries.ldif\n"
               "Reads or writes the entries of the first database of the configuration\n"
               "file CONFIG, or of the one serving SUFFIX, as LDIF. Run it only while the\n"
               "server is not running on that database.\n",
               kTool, kTool);
  return 2;
}

// The database to work on: the one serving the suffix, or the first; null (with a
// message) when there is none.
Backend* choose_database(const char* suffix, const std::string& config) {
  if (suffix == nullptr) {
    if (backend_table.empty()) {
      std::fprintf(stderr, "%s: %s defines no database\n", kTool, config.c_str());
      return nullptr;
    }
    return &backend_table.front();
  }
  std::string dn = suffix;
  dn_normalize(dn);
  Backend* be = backend_select(dn);
  if (be == nullptr)
    std::fprintf(stderr, "%s: no database of %s serves \"%s\"\n", kTool, config.c_str(), suffix);
  return be;
}

// Makes sure the database folder exists; an import creates a missing one.
bool database_folder_ready(const std::string& folder, bool create) {
  struct stat st;
  if (stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    std::fprintf(stderr, "%s: the database directory \"%s\" is not a folder\n", kTool,
                 folder.c_str());
    return false;
  }
  if (create && errno == ENOENT && mkdir(folder.c_str(), 0700) == 0) return true;
  std::fprintf(stderr, "%s: the database directory \"%s\": %s\n", kTool, folder.c_str(),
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
    std::fprintf(stderr, "%s: %s\n", kTool, error.c_str());
    ldif_database_close(be);
    return 1;
  }
  LdifImportResult result;
  int rc = ldif_import(be, input.view(), stderr, &result, &error);
  bool closed = ldif_database_close(be);
  if (!closed) std::fprintf(stderr, "%s: writing the database files to disk failed\n", kTool);
  if (rc == 1) {
    std::fprintf(stderr, "%s: %s\n%s: nothing was imported\n", kTool, error.c_str(), kTool);
    return 1;
  }
  if (rc != 0) {
    std::fprintf(stderr,
                 "%s: %s\n%s: the import did not finish (%zu entries were stored); the folder "
                 "%s is marked unfinished: remove its files and run the import again\n",
                 kTool, error.c_str(), kTool, result.entries, ldbm_private(be)->directory.c_str());
    return 1;
  }
  std::fprintf(stderr, "%s: imported %zu entries in %.2f s (%.0f entries/s)\n", kTool,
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
  ldif_database_close(be);
  if (rc != 0) {
    std::fprintf(stderr, "%s: %s\n", kTool, error.c_str());
    return 1;
  }
  std::fprintf(stderr, "%s: exported %zu entries\n", kTool, count);
  return 0;
}

// Runs the command on the chosen database (null: none was found, already reported),
// with the caches raised for a bulk run. Returns the exit status.
int run_command(const std::string& command, Backend* be) {
  if (be == nullptr) return 1;
  if (be->type != "ldbm" || be->private_data == nullptr) {
    std::fprintf(stderr, "%s: the database is of type \"%s\", not ldbm\n", kTool, be->type.c_str());
    return 1;
  }
  LdbmPrivate* li = ldbm_private(be);
  if (!database_folder_ready(li->directory, command == "import")) return 1;
  li->entry_cache.max_entries = std::max(li->entry_cache.max_entries, kToolEntryCache);
  li->db_cache_bytes = std::max(li->db_cache_bytes, kToolDbCacheBytes);
  li->bulk_load = command == "import";
  // The folder's lock, a check for an unfinished import and recovery, before anything
  // is read: a server using the folder, or a broken folder, ends the run here.
  if (std::string error; ldbm_env_open(be, &error) != 0) {
    std::fprintf(stderr, "%s: %s\n", kTool, error.c_str());
    return 1;
  }
  return command == "import" ? run_import(be) : run_export(be);
}

}  // namespace

int ldif_tool_main(int argc, char** argv) {
  if (argc < 3 || argc > 4) return usage();
  std::string command = argv[1];
  if (command != "import" && command != "export") return usage();
  console_mode = true;

  char* real = realpath(argv[2], nullptr);
  if (real == nullptr) {
    std::fprintf(stderr, "%s: %s: %s\n", kTool, argv[2], std::strerror(errno));
    return 1;
  }
  std::string config = real;
  std::free(real);
  std::string folder = config.substr(0, config.rfind('/'));
  if (folder.empty()) folder = "/";
  // Relative paths of the configuration (the database directory, included files) are
  // relative to its folder, as they are for the server in its program folder.
  if (chdir(folder.c_str()) != 0) {
    std::fprintf(stderr, "%s: %s: %s\n", kTool, folder.c_str(), std::strerror(errno));
    return 1;
  }
  config_path = config;
  Backend* current = nullptr;
  config_read_file(config, &current, nullptr);  // ends the process on a fatal error
  log_mask = configured_log_level;

  int rc = run_command(command, choose_database(argc == 4 ? argv[3] : nullptr, config));
  backend_table_clear();  // the database records, its files being closed by now
  return rc;
}

}  // namespace quarvel
