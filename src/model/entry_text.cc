// The stored entry text: writing folded plain or base64 lines, and reading them back.
#include "model/entry_text.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "model/attr_desc.h"
#include "model/base64.h"
#include "model/syntax.h"
#include "model/text_case.h"
#include "platform/debug_log.h"

namespace quarvel {

namespace {

// A line is folded before a byte once the column counter has passed this.
constexpr size_t kFoldColumn = 76;
constexpr char kFoldMarker = '\x01';

// Base64 for a value that starts with white space or ":" or holds any byte outside
// printable ASCII. An empty value is plain.
bool needs_base64(std::string_view value) {
  if (value.empty()) return false;
  if (ascii_isspace(value[0]) || value[0] == ':') return true;
  for (char c : value) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7E) return true;
  }
  return false;
}

// Appends text, folding before any byte at which the column has passed the limit.
void append_folded(std::string* out, std::string_view text, size_t column) {
  for (char c : text) {
    if (column > kFoldColumn) {
      out->append("\n ");
      column = 1;
    }
    out->push_back(c);
    ++column;
  }
}

}  // namespace

void write_text_line(std::string* out, std::string_view type, std::string_view value) {
  out->append(type);
  if (needs_base64(value)) {
    out->append(":: ");
    append_folded(out, base64_encode(value), type.size() + 3);
  } else {
    out->append(": ");
    append_folded(out, value, type.size() + 1);
  }
  out->push_back('\n');
}

std::string entry_to_text(const Entry& entry, bool with_id) {
  // The reader would take such a type for another line (or a continuation of the line
  // before), and would cut such a DN short.
  if (entry.dn.find('\0') != std::string::npos) {
    debug_log(LOG_ANY, "entry_to_text: entry %d: DN holds a NUL byte; not written\n",
              static_cast<int>(entry.id));
    return std::string();
  }
  for (AttrRef a : entry_attrs(entry)) {
    if (!attr_type_storable(a.type)) {
      debug_log(LOG_ANY, "entry_to_text: entry %d: attribute type not storable; not written\n",
                static_cast<int>(entry.id));
      return std::string();
    }
  }
  std::string text;
  if (with_id) {
    text.append(std::to_string(static_cast<long>(entry.id)));
    text.push_back('\n');
  }
  if (!entry.dn.empty()) write_text_line(&text, "dn", entry.dn);
  for (AttrRef a : entry_attrs(entry)) {
    for (std::string_view v : a.values) write_text_line(&text, a.type, v);
  }
  return text;
}

char* next_text_line(char** pos) {
  char* line = *pos;
  if (line == nullptr || *line == '\n' || *line == '\0') return nullptr;
  char* search = line;
  for (;;) {
    char* lf = strchr(search, '\n');
    if (lf == nullptr) {
      *pos = nullptr;
      return line;
    }
    if (lf[1] != '\n' && ascii_isspace(lf[1])) {
      lf[0] = kFoldMarker;
      lf[1] = kFoldMarker;
      search = lf + 2;
      continue;
    }
    *lf = '\0';
    *pos = lf + 1;
    return line;
  }
}

int parse_line(char* line, char** type, char** value, size_t* length) {
  char* s = line;
  while (ascii_isspace(*s)) ++s;
  *type = s;
  char* colon = strchr(s, ':');
  if (colon == nullptr) return -1;
  for (char* p = colon; p > s + 1 && ascii_isspace(p[-1]); --p) p[-1] = '\0';
  *colon = '\0';

  s = colon + 1;
  const bool base64 = *s == ':';
  if (base64) ++s;
  while (ascii_isspace(*s)) ++s;
  if (*s == '\0') return -1;

  // Join the folded pieces: drop every marker byte, closing up the text.
  char* d = s;
  for (char* p = s; *p != '\0'; ++p) {
    if (*p != kFoldMarker) *d++ = *p;
  }
  *d = '\0';
  if (d == s) return -1;  // only folds after the colon: still no value

  *value = s;
  if (!base64) {
    *length = static_cast<size_t>(d - s);
    return 0;
  }
  return base64_decode_in_place(s, length);
}

namespace {

// The entry id a stored text starts with, if it starts with one: read, and its line
// passed over.
void read_leading_id(char** pos, Entry* entry) {
  if (!ascii_isdigit(**pos)) return;
  entry->id = static_cast<EntryId>(strtoul(*pos, nullptr, 10));
  next_text_line(pos);
}

// The next attribute line of a text, its folds joined and a base64 value decoded; a
// line that does not parse is passed over (with a trace line). False at the end.
bool next_attribute_line(char** pos, char** type, char** value, size_t* length) {
  char* line;
  while ((line = next_text_line(pos)) != nullptr) {
    if (parse_line(line, type, value, length) == 0) return true;
    debug_log(LOG_TRACE, "<= str2entry NULL (parse_line)\n");
  }
  return false;
}

// A dn line of a stored text: the first names the entry, a further one is reported and
// ignored.
void take_dn_line(Entry* entry, const char* value) {
  if (entry->dn.empty()) {
    entry->dn = value;
    return;
  }
  debug_log(LOG_ANY, "str2entry: entry %d has multiple dns \"%s\" and \"%s\" (second ignored)\n",
            static_cast<int>(entry->id), entry->dn.c_str(), value);
}

}  // namespace

std::unique_ptr<Entry> str2entry(std::string buffer) {
  char* text = buffer.data();
  debug_log(LOG_TRACE, "=> str2entry\n");
  auto entry = std::make_unique<Entry>();
  char* pos = text;
  read_leading_id(&pos, entry.get());

  std::string run_type;  // the type of the previous line, in full
  bool have_run = false;
  AttrMergeRun run;
  AttrLoadIndex load(entry.get());
  char* type;
  char* value;
  size_t length;
  while (next_attribute_line(&pos, &type, &value, &length)) {
    if (!have_run || !ascii_caseeq(type, run_type)) {
      run_type = type;
      have_run = true;
      run = AttrMergeRun{};
    }
    if (ascii_caseeq(type, "dn")) {
      take_dn_line(entry.get(), value);
      continue;
    }
    const std::string_view one[] = {std::string_view(value, length)};
    attr_merge_counted(entry.get(), type, one, &run, &load);
  }

  if (entry->dn.empty()) {
    debug_log(LOG_ANY, "str2entry: entry %d has no dn\n", static_cast<int>(entry->id));
    return nullptr;
  }
  debug_log(LOG_TRACE, "<= str2entry 0x%lx\n",
            static_cast<unsigned long>(reinterpret_cast<uintptr_t>(entry.get())));
  return entry;
}

namespace {

// The attributes of a text being read into the packed form, grouped as
// attr_merge_counted groups them for str2entry: a run of lines whose types are the same
// ignoring case goes to the first attribute whose (canonical) type equals the run's
// type ignoring case, or to a new one at the end.
class PackedGroups {
 public:
  // The attribute a run of lines of this type goes to (the type's bytes are
  // canonicalised in place when it starts a new attribute).
  uint32_t attr_for(char* type) {
    uint32_t k = find(type);
    if (k == kNone) {
      k = static_cast<uint32_t>(attrs.size());
      const int syntax = attr_type_syntax(type);
      std::string_view canonical = canonicalize_in_place(type);
      attrs.push_back(PackedAttrs::AttrSpec{canonical, syntax});
      if (!by_type_.empty() || attrs.size() == kIndexFrom) index_from(attrs.size() - 1);
    }
    return k;
  }

  std::vector<PackedAttrs::AttrSpec> attrs;
  std::vector<PackedAttrs::ValueSpec> values;

 private:
  static constexpr uint32_t kNone = 0xFFFFFFFF;
  // Entries with fewer attributes than this are searched along the list.
  static constexpr size_t kIndexFrom = 32;

  // As attr_type_canonicalize, in place ("surname" becomes "sn"): the text only shrinks.
  static std::string_view canonicalize_in_place(char* type) {
    if (ascii_caseeq(type, "surname")) {
      std::memcpy(type, "sn", 3);
    }
    size_t n = 0;
    for (; type[n] != '\0'; ++n) type[n] = ascii_tolower(type[n]);
    return std::string_view(type, n);
  }
  static std::string lower(std::string_view s) {
    std::string key(s);
    for (char& c : key) c = ascii_tolower(c);
    return key;
  }
  uint32_t find(std::string_view type) const {
    if (!by_type_.empty()) {
      auto it = by_type_.find(lower(type));
      return it == by_type_.end() ? kNone : it->second;
    }
    for (size_t k = 0; k < attrs.size(); ++k) {
      if (ascii_caseeq(attrs[k].type, type)) return static_cast<uint32_t>(k);
    }
    return kNone;
  }
  // Indexes the attributes from position from on (the first of a type stays found).
  void index_from(size_t from) {
    if (by_type_.empty()) from = 0;
    for (size_t k = from; k < attrs.size(); ++k) {
      by_type_.emplace(lower(attrs[k].type), static_cast<uint32_t>(k));
    }
  }

  std::unordered_map<std::string, uint32_t> by_type_;
};

}  // namespace

std::unique_ptr<Entry> str2entry_packed(std::string buffer) {
  char* text = buffer.data();
  auto entry = std::make_unique<Entry>();
  char* pos = text;
  read_leading_id(&pos, entry.get());
  PackedGroups groups;
  std::string run_type;  // the type of the previous line, as written
  bool have_run = false;
  bool run_has_attr = false;
  uint32_t run_attr = 0;
  char* type;
  char* value;
  size_t length;
  while (next_attribute_line(&pos, &type, &value, &length)) {
    if (!have_run || !ascii_caseeq(type, run_type)) {
      run_type = type;
      have_run = true;
      run_has_attr = false;
    }
    if (ascii_caseeq(type, "dn")) {
      take_dn_line(entry.get(), value);
      continue;
    }
    if (!run_has_attr) {
      run_attr = groups.attr_for(type);
      run_has_attr = true;
    }
    groups.values.push_back(PackedAttrs::ValueSpec{run_attr, std::string_view(value, length)});
  }
  if (entry->dn.empty()) {
    debug_log(LOG_ANY, "str2entry: entry %d has no dn\n", static_cast<int>(entry->id));
    return nullptr;
  }
  if (!PackedAttrs::pack(groups.attrs, groups.values, &entry->packed)) {
    // Too large for the layout: the same attributes, listed.
    std::vector<Attribute*> made;
    std::unique_ptr<Attribute>* link = &entry->attrs;
    for (const PackedAttrs::AttrSpec& a : groups.attrs) {
      *link = std::make_unique<Attribute>();
      (*link)->type = std::string(a.type);
      (*link)->syntax = a.syntax;
      made.push_back(link->get());
      link = &(*link)->next;
    }
    for (const PackedAttrs::ValueSpec& v : groups.values)
      made[v.attr]->values.emplace_back(v.bytes);
  }
  return entry;
}

}  // namespace quarvel
