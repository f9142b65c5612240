// Filter evaluation (see filter_eval.h).
#include "filter/filter_eval.h"

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "algo/phonetic.h"
#include "algo/regex.h"
#include "model/attr.h"
#include "model/attr_desc.h"
#include "model/entry.h"
#include "model/syntax.h"
#include "model/text_case.h"
#include "model/timestamp.h"
#include "model/value.h"
#include "platform/debug_log.h"

namespace quarvel {
namespace {

// Values shorter than this are canonicalised in a stack buffer before matching.
constexpr size_t VALUE_BUFFER_SIZE = 512;

// The search access check made before each test: true when the test may go on.
bool search_allowed(const SearchAccess* access, Entry* e, const std::string& type,
                    const OctetString* value) {
  return access == nullptr || access->may_search(e, type, value);
}

// Appends prefix and the escaped piece (its text up to any NUL) when the piece's
// worst case (every character escaped, plus 2 for a ".*" prefix) fits in the room
// left up to SUBSTRING_PATTERN_MAX; false when it does not.
bool add_piece(std::string* pattern, const char* prefix, const std::string& piece) {
  const std::string_view text(piece.c_str());
  const size_t need = 2 * text.size() + (std::strcmp(prefix, ".*") == 0 ? 2 : 0);
  const size_t used = pattern->size();
  if (used > SUBSTRING_PATTERN_MAX || need > SUBSTRING_PATTERN_MAX - used) return false;
  *pattern += prefix;
  escape_regex_chars(pattern, text);
  return true;
}

// Canonicalises a copy of the value under the syntax and matches it.
int match_value(const RegexProgram& program, std::string_view value, int syntax) {
  if (value.size() < VALUE_BUFFER_SIZE) {
    char buf[VALUE_BUFFER_SIZE];
    std::memcpy(buf, value.data(), value.size());
    buf[value.size()] = '\0';
    value_canonicalize(buf, syntax);
    return program.exec(buf);
  }
  std::string copy(value);
  value_canonicalize(copy.data(), syntax);
  return program.exec(copy.c_str());
}

// The attribute look-ups of one filter test of one entry, passed down the test as an
// argument (nothing of it is kept per thread, so a test may be made on any thread). A
// filter of many terms tested against an entry of many attributes would walk the
// attribute list once per term; past kDirectLookups look-ups the entry's types are put
// in a hash instead.
class EntryTypes {
 public:
  explicit EntryTypes(const Entry* e) : entry_(e) {}
  std::optional<AttrRef> lookup(std::string_view type) {
    constexpr int kDirectLookups = 32;
    if (types_.empty() && ++lookups_ <= kDirectLookups) return entry_find_attr(*entry_, type);
    if (types_.empty()) {
      for (AttrRef a : entry_attrs(*entry_)) {
        types_.emplace(a.type, a);  // the first of a type is the one found
      }
      if (types_.empty()) return std::nullopt;
    }
    std::string key(type);
    for (char& c : key) c = ascii_tolower(c);
    auto it = types_.find(key);
    if (it == types_.end()) return std::nullopt;
    return it->second;
  }

 private:
  const Entry* entry_;
  int lookups_ = 0;
  std::unordered_map<std::string, AttrRef> types_;
};

int test_node(const SearchAccess* access, Entry* e, const Filter* f, EntryTypes& types);
int test_list(const SearchAccess* access, Entry* e,
              const std::vector<std::unique_ptr<Filter>>& members, uint32_t kind,
              EntryTypes& types);
int test_ava(const SearchAccess* access, Entry* e, const AttributeAssertion* ava, uint32_t kind,
             EntryTypes& types);
int test_presence(const SearchAccess* access, Entry* e, const std::string& type, EntryTypes& types);
int test_approx(const SearchAccess* access, Entry* e, const AttributeAssertion* ava,
                EntryTypes& types);
int test_substring(const SearchAccess* access, Entry* e, const Filter* f, EntryTypes& types);

int test_node(const SearchAccess* access, Entry* e, const Filter* f, EntryTypes& types) {
  debug_log(LOG_FILTER, "=> test_filter\n");
  int rc;
  switch (f->choice) {
    case FILTER_EQUALITY:
      debug_log(LOG_FILTER, "    EQUALITY\n");
      rc = test_ava(access, e, &f->ava, f->choice, types);
      break;
    case FILTER_GE:
      debug_log(LOG_FILTER, "    GE\n");
      rc = test_ava(access, e, &f->ava, f->choice, types);
      break;
    case FILTER_LE:
      debug_log(LOG_FILTER, "    LE\n");
      rc = test_ava(access, e, &f->ava, f->choice, types);
      break;
    case FILTER_SUBSTRINGS:
      debug_log(LOG_FILTER, "    SUBSTRINGS\n");
      rc = test_substring(access, e, f, types);
      break;
    case FILTER_PRESENT:
      debug_log(LOG_FILTER, "    PRESENT\n");
      rc = test_presence(access, e, f->type, types);
      break;
    case FILTER_APPROX:
      debug_log(LOG_FILTER, "    APPROX\n");
      rc = test_approx(access, e, &f->ava, types);
      break;
    case FILTER_AND:
      debug_log(LOG_FILTER, "    AND\n");
      rc = test_list(access, e, f->members, f->choice, types);
      break;
    case FILTER_OR:
      debug_log(LOG_FILTER, "    OR\n");
      rc = test_list(access, e, f->members, f->choice, types);
      break;
    case FILTER_NOT: {
      debug_log(LOG_FILTER, "    NOT\n");
      // Only the text parser can make a NOT without an operand ("(!)"); it is undefined.
      if (f->members.empty()) {
        rc = -1;
      } else {
        rc = test_node(access, e, f->members[0].get(), types) == 0 ? 1 : 0;
      }
      break;
    }
    default:
      debug_log(LOG_ANY, "    unknown filter type %d\n", static_cast<int>(f->choice));
      rc = -1;
  }
  debug_log(LOG_FILTER, "<= test_filter %d\n", rc);
  return rc;
}

int test_list(const SearchAccess* access, Entry* e,
              const std::vector<std::unique_ptr<Filter>>& members, uint32_t kind,
              EntryTypes& types) {
  debug_log(LOG_FILTER, "=> test_filter_list\n");
  int rc = 1;
  for (const auto& member : members) {
    if (test_node(access, e, member.get(), types) == 0) {
      rc = 0;
    } else if (kind == FILTER_AND) {
      debug_log(LOG_FILTER, "<= test_filter_list 1\n");
      return 1;
    }
  }
  debug_log(LOG_FILTER, "<= test_filter_list %d\n", rc);
  return rc;
}

int test_ava(const SearchAccess* access, Entry* e, const AttributeAssertion* ava, uint32_t kind,
             EntryTypes& types) {
  // A name that is not an attribute description is an attribute no entry has.
  if (!attr_desc_valid(ava->type)) return -1;
  if (!search_allowed(access, e, ava->type, &ava->value)) return -2;
  const std::optional<AttrRef> a = types.lookup(ava->type);
  if (!a) return -1;
  // Attributes made by the data model always carry a syntax; an unset one is taken
  // from the table here rather than written into an entry other threads may read.
  const int syntax = a->syntax != 0 ? a->syntax : attr_type_syntax(ava->type);
  // Times compare as instants, so that either form of the assertion orders correctly
  // against either stored form; a value that is no time compares as text.
  std::optional<TimeInstant> asserted;
  if (is_timestamp_type(ava->type)) asserted = timestamp_instant(ava->value.c_str());
  for (std::string_view v : a->values) {
    if (asserted) {
      if (std::optional<TimeInstant> stored = timestamp_instant(v.data())) {
        int d = timestamp_instant_compare(*stored, *asserted);
        if ((kind == FILTER_EQUALITY && d == 0) || (kind == FILTER_GE && d >= 0) ||
            (kind == FILTER_LE && d <= 0)) {
          return 0;
        }
        continue;
      }
    }
    int d = value_compare(v, ava->value, syntax, VALUE_CANON_A | VALUE_CANON_B);
    if ((kind == FILTER_EQUALITY && d == 0) || (kind == FILTER_GE && d >= 0) ||
        (kind == FILTER_LE && d <= 0)) {
      return 0;
    }
  }
  return 1;
}

int test_presence(const SearchAccess* access, Entry* e, const std::string& type,
                  EntryTypes& types) {
  if (!attr_desc_valid(type)) return -1;
  if (!search_allowed(access, e, type, nullptr)) return -2;
  return types.lookup(type) ? 0 : -1;
}

int test_approx(const SearchAccess* access, Entry* e, const AttributeAssertion* ava,
                EntryTypes& types) {
  if (!attr_desc_valid(ava->type)) return -1;
  if (!search_allowed(access, e, ava->type, nullptr)) return -2;
  const std::optional<AttrRef> a = types.lookup(ava->type);
  if (!a) return -1;
  for (std::string_view v : a->values) {
    const char* p = first_word(v.data());
    bool all_found = true;
    for (const char* w = first_word(ava->value.c_str()); w != nullptr; w = next_word(w)) {
      const std::string code = phonetic_code(w);
      const char* found = nullptr;
      for (const char* q = p; q != nullptr; q = next_word(q)) {
        if (phonetic_code(q) == code) {
          found = q;
          break;
        }
      }
      if (found == nullptr) {
        all_found = false;
        break;
      }
      p = next_word(found);
    }
    if (all_found) return 0;
  }
  return 1;
}

int test_substring(const SearchAccess* access, Entry* e, const Filter* f, EntryTypes& types) {
  debug_log(LOG_FILTER, "begin test_substring_filter\n");
  if (!attr_desc_valid(f->substr_type)) return -1;
  if (!search_allowed(access, e, f->substr_type, nullptr)) return -2;
  const std::optional<AttrRef> a = types.lookup(f->substr_type);
  if (!a) return -1;
  if ((a->syntax & ValueSyntax::Binary) != 0) {
    debug_log(LOG_FILTER, "test_substring_filter bin attr\n");
    return -1;
  }

  std::string pattern;
  pattern.reserve(SUBSTRING_PATTERN_MAX + 2);
  bool fits = true;
  if (f->substr_initial) fits = add_piece(&pattern, "^", *f->substr_initial);
  for (size_t i = 0; fits && i < f->substr_any.size(); ++i) {
    fits = add_piece(&pattern, ".*", f->substr_any[i]);
  }
  if (fits && f->substr_final) {
    fits = add_piece(&pattern, ".*", *f->substr_final);
    pattern += "$";
  }
  if (!fits) {
    debug_log(LOG_ANY, "not enough pattern space\n");
    return -1;
  }

  // A program of our own: no other thread can replace it between compile and match.
  RegexProgram program;
  if (const char* error = program.compile(pattern.c_str())) {
    debug_log(LOG_ANY, "re_comp failed (%s)\n", error);
    return -1;
  }
  for (std::string_view v : a->values) {
    if (match_value(program, v, a->syntax)) return 0;
  }
  debug_log(LOG_FILTER, "end test_substring_filter 1\n");
  return 1;
}

}  // namespace

// Each entry point makes the look-ups of its own test.
int test_filter(const SearchAccess* access, Entry* e, const Filter* f) {
  EntryTypes types(e);
  return test_node(access, e, f, types);
}

int test_filter_list(const SearchAccess* access, Entry* e,
                     const std::vector<std::unique_ptr<Filter>>& members, uint32_t kind) {
  EntryTypes types(e);
  return test_list(access, e, members, kind, types);
}

int test_ava_filter(const SearchAccess* access, Entry* e, const AttributeAssertion* ava,
                    uint32_t kind) {
  EntryTypes types(e);
  return test_ava(access, e, ava, kind, types);
}

int test_presence_filter(const SearchAccess* access, Entry* e, const std::string& type) {
  EntryTypes types(e);
  return test_presence(access, e, type, types);
}

int test_approx_filter(const SearchAccess* access, Entry* e, const AttributeAssertion* ava) {
  EntryTypes types(e);
  return test_approx(access, e, ava, types);
}

int test_substring_filter(const SearchAccess* access, Entry* e, const Filter* f) {
  EntryTypes types(e);
  return test_substring(access, e, f, types);
}

void escape_regex_chars(std::string* dest, std::string_view source) {
  for (char c : source) {
    switch (c) {
      case '$':
      case '*':
      case '+':
      case '.':
      case '[':
      case '\\':
      case ']':
      case '^':
        dest->push_back('\\');
        break;
      default:
        break;
    }
    dest->push_back(c);
  }
}

}  // namespace quarvel
