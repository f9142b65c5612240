// Distinguished names: the normalising state machine and the small DN tests.
#include "model/dn.h"

#include <cstring>

#include "model/attr_desc.h"
#include "model/text_case.h"

namespace quarvel {

namespace {

enum class DnState {
  BeforeType,
  InType,
  AfterType,
  BeforeValue,
  InValue,
  InQuotedValue,
  AfterQuotedValue,
};

// Only a plain space and a line feed count as space inside DNs.
bool dn_space(char c) { return c == ' ' || c == '\n'; }
bool dn_separator(char c) { return c == ',' || c == ';' || c == '+'; }

// Whether an escaped byte keeps its backslash in the normal form: the bytes that mean
// something else unescaped, and white space, which would otherwise be dropped or
// trimmed the next time the text is normalised.
bool escape_kept(char c) { return c == '\\' || c == '"' || dn_separator(c) || dn_space(c); }

}  // namespace

// Reads the input once, left to right, writing the output over it. A byte is escaped
// when it follows a backslash that is not itself escaped, so "\\," is one
// backslash followed by a separator. Output up to `fixed` (just past the last escaped
// byte written) is never trimmed, so an escaped space stays in place.
char* dn_normalize(char* dn) {
  DnState state = DnState::BeforeType;
  char* d = dn;
  char* fixed = dn;
  bool escape_next = false;
  for (const char* s = dn; *s != '\0'; ++s) {
    const char c = *s;
    const bool escaped = escape_next;
    escape_next = !escaped && c == '\\';
    switch (state) {
      case DnState::BeforeType:
        if (!dn_space(c)) {
          *d++ = c;
          state = DnState::InType;
        }
        break;
      case DnState::InType:
        if (c == '=') {
          *d++ = c;
          state = DnState::BeforeValue;
        } else if (dn_space(c)) {
          state = DnState::AfterType;
        } else {
          *d++ = c;
        }
        break;
      case DnState::AfterType:
        if (c == '=') {
          *d++ = c;
          state = DnState::BeforeValue;
        } else if (!dn_space(c)) {
          *d++ = c;
        }
        break;
      case DnState::BeforeValue:
        if (c == '"') {
          *d++ = c;
          state = DnState::InQuotedValue;
        } else if (!dn_space(c)) {
          *d++ = c;
          state = DnState::InValue;
        }
        break;
      case DnState::InValue:
        if (!escaped) {
          if (dn_separator(c)) {
            while (d > fixed && dn_space(d[-1])) --d;
            *d++ = c == '+' ? '+' : ',';
            state = DnState::BeforeType;
          } else {
            *d++ = c;
          }
        } else if (escape_kept(c)) {
          *d++ = c;
          fixed = d;
        } else if (d > dn) {
          d[-1] = c;  // over the backslash just written
        } else {
          *d++ = c;
        }
        break;
      case DnState::InQuotedValue:
        if (!escaped) {
          *d++ = c;
          if (c == '"') state = DnState::AfterQuotedValue;
        } else if (c == '\\' || c == '"') {
          *d++ = c;
        } else if (d > dn) {
          d[-1] = c;
        } else {
          *d++ = c;
        }
        break;
      case DnState::AfterQuotedValue:
        if (dn_separator(c)) {
          *d++ = c;
          state = DnState::BeforeType;
        }
        break;
    }
  }
  *d = '\0';
  return dn;
}

std::string& dn_normalize(std::string& dn) {
  dn_normalize(dn.data());
  dn.resize(strlen(dn.c_str()));
  return dn;
}

char* string_upcase(char* s) {
  for (char* p = s; *p != '\0'; ++p) *p = ascii_toupper(*p);
  return s;
}

std::string& string_upcase(std::string& s) {
  for (char& c : s) c = ascii_toupper(c);
  return s;
}

char* dn_normalize_upper(char* dn) { return string_upcase(dn_normalize(dn)); }

std::string& dn_normalize_upper(std::string& dn) { return string_upcase(dn_normalize(dn)); }

std::optional<std::string> dn_parent_of(const std::vector<std::string>& suffixes, const char* dn) {
  if (dn == nullptr || *dn == '\0') return std::nullopt;
  for (const std::string& suffix : suffixes) {
    if (ascii_caseeq(dn, suffix)) return std::nullopt;
  }

  if (strchr(dn, '=') == nullptr) {
    const char* at = strchr(dn, '@');
    if (at == nullptr) at = strchr(dn, '.');
    if (at == nullptr || at[1] == '\0') return std::nullopt;
    return std::string(at + 1);
  }

  bool quoted = false;
  for (const char* s = dn; *s != '\0'; ++s) {
    if (*s == '\\' && s[1] != '\0') {
      ++s;
    } else if (quoted) {
      if (*s == '"') quoted = false;
    } else if (*s == '"') {
      quoted = true;
    } else if (*s == ',' || *s == ';') {
      return std::string(s + 1);
    }
  }
  return std::nullopt;
}

int dn_has_suffix(const char* dn, std::string_view suffix) {
  if (dn == nullptr) return 0;
  size_t len = strlen(dn);
  if (len < suffix.size()) return 0;
  return ascii_caseeq(std::string_view(dn + len - suffix.size(), suffix.size()), suffix) ? 1 : 0;
}

bool dn_within(std::string_view dn, std::string_view base) {
  if (base.empty()) return true;
  if (base.size() > dn.size()) return false;
  const size_t start = dn.size() - base.size();
  if (!ascii_caseeq(dn.substr(start), base)) return false;
  if (start == 0) return true;
  const char before = dn[start - 1];
  if (before != ',' && before != ';') return false;
  // A separator after an odd number of backslashes is part of a value.
  size_t backslashes = 0;
  for (size_t i = start - 1; i > 0 && dn[i - 1] == '\\'; --i) ++backslashes;
  return backslashes % 2 == 0;
}

int dn_has_type(std::string_view name) { return name.find('=') != std::string_view::npos ? 1 : 0; }

bool rdn_types_valid(std::string_view rdn) {
  if (!dn_has_type(rdn)) return true;
  size_t pos = 0;
  while (pos < rdn.size()) {
    const size_t eq = rdn.find_first_of("=,;+", pos);
    if (eq == std::string_view::npos || rdn[eq] != '=') return true;  // no more assertions
    std::string_view type = rdn.substr(pos, eq - pos);
    while (!type.empty() && ascii_isspace(type.front())) type.remove_prefix(1);
    while (!type.empty() && ascii_isspace(type.back())) type.remove_suffix(1);
    if (!attr_type_storable(type)) return false;
    // Past the value: a quoted string, or up to the next unescaped separator.
    pos = eq + 1;
    while (pos < rdn.size() && ascii_isspace(rdn[pos])) ++pos;
    const bool quoted = pos < rdn.size() && rdn[pos] == '"';
    if (quoted) ++pos;
    for (; pos < rdn.size(); ++pos) {
      if (rdn[pos] == '\\') {
        ++pos;
      } else if (quoted ? rdn[pos] == '"' : dn_separator(rdn[pos])) {
        break;
      }
    }
    if (quoted) pos = rdn.find_first_of(",;+", pos);
    if (pos >= rdn.size() || rdn[pos] != '+') return true;  // the first RDN ends here
    ++pos;
  }
  return true;
}

}  // namespace quarvel
