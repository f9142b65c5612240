// The LDIF format: reading entry records and writing entries (see ldif_format.h).
#include "tools/ldif_format.h"

#include <algorithm>
#include <utility>

#include "model/attr.h"
#include "model/base64.h"
#include "model/password.h"
#include "model/text_case.h"

namespace quarvel {

namespace {

// The longest line written before folding, and the bytes of each continuation line
// after its leading space.
constexpr size_t kFoldWidth = 76;

// Plain ASCII ranges, so the answer does not depend on the locale. Both the type check and the
// base64 check build on it.
bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// An attribute description: a type name or numeric object identifier, possibly with
// ";option"s.
bool valid_type(std::string_view type) {
  // The emptiness test has to come first, because type[0] may not be read on an empty view. A line
  // such as ": x" is refused here.
  if (type.empty() || !is_alnum(type[0])) return false;
  // A space is not in the set, so "cn : a" is a bad type rather than cn with stray white space.
  return std::all_of(type.begin(), type.end(),
                     [](char c) { return is_alnum(c) || c == '-' || c == ';' || c == '.'; });
}

// Removes spaces only, not tabs. The result is a view into the caller's text and lives no longer
// than that text.
std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Decodes base64 text that is complete and padded: groups of four alphabet
// characters, "=" only as the last one or two characters. False when it is not.
bool decode_base64_strict(std::string_view text, std::string* out) {
  // "YWJ", three characters, fails here. Empty text passes this test and the loop.
  if (text.size() % 4 != 0) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '=') {
      // In "c2Vj=mV0" the "=" is at index 4 of 8, and 4 + 2 < 8, so it comes too early.
      if (i + 2 < text.size()) return false;
      // An "=" in the last place but one needs another after it: "YQ==" passes, "YQ=a" does not.
      if (i + 2 == text.size() && text[i + 1] != '=') return false;
    } else if (!is_alnum(c) && c != '+' && c != '/') {
      return false;
    }
  }
  // The decoder overwrites its input, and text is only a view of the caller's line, so it works on
  // a copy.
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
  // The first colon ends the type, so later ones belong to the value: "cn: a:b" gives "a:b".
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
  // Set before the value is parsed, because the messages below name the type. After a failure *v
  // may therefore be half filled.
  v->type = std::string(type);
  std::string_view rest = line.substr(colon + 1);
  if (!rest.empty() && rest[0] == ':') {
    // Spaces are trimmed on both sides here, while a plain value keeps its trailing spaces.
    if (!decode_base64_strict(trim_spaces(rest.substr(1)), &v->value)) {
      *msg = "bad base64 value of \"" + v->type + "\"";
      return false;
    }
    return true;
  }
  // Only a "<" directly after the colon means a URL; "cn: <x" is a plain value.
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
  // Each round takes one run of neighbouring values of the same type, from i up to j. The types
  // cn, sn, cn make three runs, and attr_merge is called for cn twice.
  while (i < rec.values.size()) {
    const std::string& type = rec.values[i].type;
    std::string canonical = type;
    // The canonical form serves only the comparison with userpassword; the entry gets the type as
    // the record spells it.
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
      // Empty values were skipped above, so an empty result can only mean failure.
      std::string stored = password_for_storage(v.value);
      if (stored.empty()) {
        *error = ldif_line_prefix(v.line) + "cannot hash the userpassword value (the random " +
                 "source failed)";
        return nullptr;
      }
      values.push_back(std::move(stored));
    }
    // A run of empty values alone adds no attribute.
    if (!values.empty()) attr_merge(e.get(), type, values);
    i = j;
  }
  return e;
}

}  // namespace

std::string ldif_line_prefix(int line) { return "line " + std::to_string(line) + ": "; }

// ---- Reading ----

std::string_view LdifReader::physical_line() {
  // Callers check that pos_ is before the end of the text. A last line without a line feed runs to
  // the end and leaves pos_ there.
  size_t end = text_.find('\n', pos_);
  size_t stop = end == std::string_view::npos ? text_.size() : end;
  std::string_view line = text_.substr(pos_, stop - pos_);
  pos_ = end == std::string_view::npos ? text_.size() : end + 1;
  // Comments, blank lines and continuations are counted as well, so the numbers in messages match
  // the lines of the input.
  ++lineno_;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Only looks ahead and consumes nothing. The bounds test comes first because the previous line may
// have been the last.
bool LdifReader::at_continuation() const { return pos_ < text_.size() && text_[pos_] == ' '; }

// The next logical line (a physical line and its continuations), skipping comments.
LdifReader::Kind LdifReader::next_logical(std::string* line, int* lineno, std::string* error) {
  if (pos_ == 0 && text_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;  // a UTF-8 byte-order mark
  for (;;) {
    if (pos_ >= text_.size()) return Kind::kEnd;
    std::string_view phys = physical_line();
    int start = lineno_;
    // A line holding only CR LF is blank too, since the CR is already gone. A line of one space is
    // not; it counts as a continuation.
    if (phys.empty()) return Kind::kBlank;
    // Continuations are consumed together with their line below, so one met here follows a blank
    // line or starts the text.
    if (phys[0] == ' ') {
      *error = ldif_line_prefix(start) + "continuation line (beginning with a space) without a " +
               "line before it to continue";
      return Kind::kError;
    }
    // A comment inside a record does not end it. Continuations after the comment belong to the
    // comment, not to the value line before it.
    if (phys[0] == '#') {
      while (at_continuation()) physical_line();
      continue;
    }
    // Copied, because the joined pieces do not lie next to each other in the text.
    line->assign(phys);
    while (at_continuation()) line->append(physical_line().substr(1));
    *lineno = start;
    return Kind::kLine;
  }
}

int LdifReader::next(LdifRecord* rec, std::string* error) {
  // After an error the position may be in the middle of a record, and reading on could take its
  // remains for a new one.
  if (failed_) return -1;
  auto fail = [&](int line, const std::string& msg) {
    failed_ = true;
    *error = ldif_line_prefix(line) + msg;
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
    // Set by the first logical line whatever it is, so a "version:" line after a record falls
    // through to the dn check and is refused.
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
  // parse_value_line refuses NUL only in plain values, so one can still arrive through "dn::".
  if (v.value.find('\0') != std::string::npos) return fail(lineno, "NUL byte in the DN");
  rec->dn = std::move(v.value);
  rec->line = lineno;
  // Callers reuse one record for the whole input, so the values of the previous record must go.
  rec->values.clear();

  bool first = true;
  for (;;) {
    Kind kind = next_logical(&line, &lineno, error);
    if (kind == Kind::kError) {
      failed_ = true;
      return -1;
    }
    // A blank line and the end of the text both finish a record, so the last one needs no blank
    // line after it.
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
      // The line is dropped, not stored as an attribute. As first is now false, a second
      // changetype line meets the refusal below.
      if (ascii_caseeq(trim_spaces(v.value), "add")) continue;
      return fail(lineno, "change records (\"changetype: " + v.value +
                              "\") are not supported; only entries can be imported");
    }
    if (ascii_caseeq(v.type, "changetype") || ascii_caseeq(v.type, "control")) {
      // Read back, such a value would turn the record into a change record.
      return fail(lineno, "\"" + v.type + "\" may only follow the dn line");
    }
    first = false;
    // v is moved from and then reused; parse_value_line sets its type and value again before the
    // next use.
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
  // Keeps front() and back() below off an empty value.
  if (value.empty()) return false;
  char first = value.front();
  if (first == ' ' || first == ':' || first == '<' || value.back() == ' ') return true;
  return std::any_of(value.begin(), value.end(), [](char c) {
    // As unsigned, the byte 0xC3 is 195 and above 0x7E, whether or not char is signed.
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
  // append stops at the end of line, so a short line is copied whole.
  out->append(line, 0, kFoldWidth);
  // Continuations take 75 bytes, which with their space makes 76 again. A line of 113 bytes splits
  // into 76 and 37; one of exactly 76 never enters the loop.
  for (size_t pos = kFoldWidth; pos < line.size(); pos += kFoldWidth - 1) {
    *out += "\n ";
    out->append(line, pos, kFoldWidth - 1);
  }
  *out += '\n';
}

void ldif_append_entry(std::string* out, const Entry& e) {
  ldif_append_line(out, "dn", e.dn);
  for (AttrRef a : entry_attrs(e)) {
    for (std::string_view v : a.values) ldif_append_line(out, a.type, v);
  }
}

std::unique_ptr<Entry> ldif_record_to_entry(const LdifRecord& rec, std::string* error,
                                            bool hash_passwords) {
  // With hash_passwords false, build_entry has no failing path and the result is never null.
  return build_entry(rec, hash_passwords, error);
}

}  // namespace quarvel
