// The string filter parser (see str2filter.h). Grammar, as accepted:
//   filter ::= "(" ( "&" list | "|" list | "!" list | item ) ")" | item
//   list   ::= { white-space filter }
//   item   ::= type ( "=" | "<=" | ">=" | "~=" ) value
// Whatever follows the closing parenthesis of the outermost filter is ignored.
#include "filter/str2filter.h"

#include <cstring>

#include "model/strarray.h"
#include "model/text_case.h"
#include "platform/debug_log.h"

namespace quarvel {
namespace {

// The precision of "%.*s" must be an int, and it is needed because a view into a longer text has
// no NUL at its own end.
int view_len(std::string_view s) { return static_cast<int>(s.size()); }

}  // namespace

std::unique_ptr<Filter> str2filter(const char* text) {
  if (text == nullptr) {
    debug_log(LOG_FILTER, "str2filter \"%s\"\n", "(null)");
    return nullptr;
  }
  return str2filter(std::string_view(text, std::strlen(text)));
}

std::unique_ptr<Filter> str2filter(std::string_view text) {
  debug_log(LOG_FILTER, "str2filter \"%.*s\"\n", view_len(text), text.data());
  // Also keeps the read of text[0] below within bounds.
  if (text.empty()) return nullptr;
  if (text[0] != '(') {
    debug_log(LOG_FILTER, "str2filter: default\n");
    return str2simple(text);
  }
  std::optional<size_t> close = find_matching_paren(text);
  if (!close) return nullptr;
  // For "(&(cn=M)(sn=x))" the closing index is 14, so inside is "(&(cn=M)(sn=x)" and the list
  // parser gets "(cn=M)(sn=x)".
  std::string_view inside = text.substr(0, *close);  // from "(" up to the closing one
  // For "()" inside is just "(", so first is NUL and str2simple gets an empty text, which fails
  // for want of an equals sign.
  char first = inside.size() > 1 ? inside[1] : '\0';
  switch (first) {
    case '!':
      debug_log(LOG_FILTER, "put_filter: NOT\n");
      return str2list(inside.substr(2), FILTER_NOT);
    case '&':
      debug_log(LOG_FILTER, "str2filter: AND\n");
      return str2list(inside.substr(2), FILTER_AND);
    case '|':
      debug_log(LOG_FILTER, "put_filter: OR\n");
      return str2list(inside.substr(2), FILTER_OR);
    default:
      debug_log(LOG_FILTER, "str2filter: simple\n");
      return str2simple(inside.substr(1));
  }
}

// Parses each member through str2filter, which calls back here for nested lists. One bad member
// discards the whole list. Text with no members still gives a node, so "(&)" and "(!)" parse and
// evaluation decides their result.
std::unique_ptr<Filter> str2list(std::string_view text, uint32_t kind) {
  debug_log(LOG_FILTER, "str2list \"%.*s\"\n", view_len(text), text.data());
  auto node = std::make_unique<Filter>();
  node->choice = kind;
  size_t pos = 0;
  for (;;) {
    while (pos < text.size() && ascii_isspace(text[pos])) ++pos;
    if (pos >= text.size()) break;
    std::string_view rest = text.substr(pos);
    // A member that does not open with a parenthesis balances at once and gives index 0, so only
    // its first character is parsed: "(&cn=M)" fails on "c".
    std::optional<size_t> end = find_matching_paren(rest);
    if (!end) return nullptr;
    std::unique_ptr<Filter> member = str2filter(rest.substr(0, *end + 1));
    if (!member) return nullptr;
    node->members.push_back(std::move(member));
    pos += *end + 1;
  }
  return node;
}

std::unique_ptr<Filter> str2simple(std::string_view text) {
  debug_log(LOG_FILTER, "str2simple \"%.*s\"\n", view_len(text), text.data());
  // Splits at the first equals sign, so later ones belong to the value.
  size_t eq = text.find('=');
  if (eq == std::string_view::npos) return nullptr;
  std::string_view type = text.substr(0, eq);
  std::string_view value = text.substr(eq + 1);
  auto f = std::make_unique<Filter>();
  char before = eq > 0 ? text[eq - 1] : '\0';
  // The operator character is tested before asterisks are looked for, so "cn>=*" is a comparison
  // with the value "*", not a presence test. Here type is "cn>" until its last character is
  // dropped.
  if (before == '<' || before == '>' || before == '~') {
    f->choice = before == '<' ? FILTER_LE : before == '>' ? FILTER_GE : FILTER_APPROX;
    type.remove_suffix(1);
  } else if (value.find('*') == std::string_view::npos) {
    f->choice = FILTER_EQUALITY;
  } else if (value == "*") {
    f->choice = FILTER_PRESENT;
  } else {
    f->choice = FILTER_SUBSTRINGS;
  }
  switch (f->choice) {
    case FILTER_PRESENT:
      f->type = type;
      break;
    case FILTER_SUBSTRINGS:
      f->substr_type = type;
      str2subvals(value, f.get());
      break;
    default:
      f->ava.type = type;
      f->ava.value = value;
  }
  return f;
}

// Splits the value at its asterisks: "A*B*C" gives initial "A", any "B" and final "C". A leading
// asterisk sets an empty initial piece, which still puts "^" in the pattern.
int str2subvals(std::string_view value, Filter* f) {
  debug_log(LOG_FILTER, "str2subvals \"%.*s\"\n", view_len(value), value.data());
  bool first = true;
  size_t pos = 0;
  while (pos < value.size()) {
    size_t star = value.find('*', pos);
    std::string_view piece =
        value.substr(pos, star == std::string_view::npos ? std::string_view::npos : star - pos);
    if (first) {
      f->substr_initial = std::string(piece);
    } else if (star == std::string_view::npos) {
      f->substr_final = std::string(piece);
    } else {
      strarray_add(&f->substr_any, std::string(piece));
    }
    first = false;
    // After a trailing asterisk pos equals the size and the loop ends with no final piece set, so
    // the pattern gets no "$".
    pos = star == std::string_view::npos ? value.size() : star + 1;
  }
  return 0;
}

// Returns the index at which the parentheses first balance, or nothing when the text ends before
// that or is empty.
std::optional<size_t> find_matching_paren(std::string_view text) {
  int balance = 0;
  bool escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!escaped) {
      if (c == '(') {
        ++balance;
      } else if (c == ')') {
        --balance;
      }
    }
    if (balance == 0) return i;
    // A backslash that is itself escaped does not escape the next character. In "(cn=a\)b)" the
    // parenthesis at 6 is skipped and the result is 8.
    escaped = c == '\\' && !escaped;
  }
  return std::nullopt;
}

}  // namespace quarvel
