// Access control: reading "access" lines into rules, and deciding requests with them.
//
// An "access" line has the form
//   access to <what> [ by <who> <access> [tls] ]+
// and becomes one AclRule appended to the rules of the database being defined (or to
// the global rules outside any). A request is decided by the first rule whose <what>
// applies to the entry and attribute, and within it by the first <who> clause that
// matches the requester. The root DN of a backend is allowed everything.
#include "access/acl.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "backend/backend.h"
#include "filter/str2filter.h"
#include "model/attr.h"
#include "model/dn.h"
#include "model/entry.h"
#include "model/modification.h"
#include "model/result_codes.h"
#include "model/settings.h"
#include "model/syntax.h"
#include "model/text_case.h"
#include "model/value.h"
#include "platform/debug_log.h"
#include "platform/fatal_exit.h"
#include "platform/log_escape.h"

namespace quarvel {

// Turns the words of access lines into rules, kept per backend or in this global list, and decides
// requests with them. parse_access_line hands each part of a line to a clause parser; syntax
// errors end the process, so a rule is appended only once its whole line was understood. Deciding
// takes two steps: acl_get picks the governing rule, then acl_rule_grants walks its by clauses.
// access_permitted joins both steps, while acl_check_modifications picks one rule per modification
// item and tests the item's values against it. Position in the lists carries meaning, since the
// first match wins.
std::vector<std::shared_ptr<AclRule>> global_acl;

namespace {

const char* or_null(const char* s) { return s != nullptr ? s : "(null)"; }

const char* decision(int granted) { return granted ? "granted" : "denied"; }

// True when granted satisfies requested: the self flag does not count as a level.
bool level_satisfies(AccessLevel granted, AccessLevel requested) {
  // Levels are single rising bits, so a plain comparison ranks them: selfwrite (80) loses its
  // flag, becomes 16 and covers read (8). Unmasked, the flag's 64 would outrank write (16), and
  // selfread would grant writing.
  return (granted & ~ACL_SELF) >= requested;
}

// Splits a word at its first "=": the key before it, the value after it (none when the
// word has no "=").
void split_at_equals(const char* word, std::string* key, std::optional<std::string>* value) {
  // Only the first "=" splits, so an expression may hold more of them: "dn=cn=babs,.*" gives key
  // "dn" and value "cn=babs,.*".
  const char* eq = std::strchr(word, '=');
  if (eq == nullptr) {
    *key = word;
    // An absent value stays distinct from an empty one: "dn" has none, "dn=" has an empty string.
    value->reset();
  } else {
    key->assign(word, eq - word);
    *value = std::string(eq + 1);
  }
}

// Prints one error of an access line and the grammar, then ends the process.
[[noreturn]] __attribute__((format(printf, 1, 2))) void access_line_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  // Does not return, which is what lets callers use the parsed values after an error check without
  // an else branch.
  access_usage();
}

// The compile error of pattern, or null when it compiles.
const char* regex_error(const std::string& pattern) {
  // Callers print the message after this local program is gone, so compile must return text that
  // does not live inside the program.
  RegexProgram program;
  return program.compile(pattern.c_str());
}

std::string ascii_lower(std::string s) {
  for (char& c : s) c = ascii_tolower(c);
  return s;
}

std::string ascii_upper(std::string s) { return string_upcase(s); }

// Parses the words after "to" up to the next "by" into the rule; returns the index
// of that "by" (or argc).
int parse_to_clause(AclRule* rule, const char* fname, int lineno, int i, int argc, char** argv) {
  // Stops at "by" without consuming it. The words before it add up in one rule: a second dn= or
  // "*" replaces the earlier pattern, while attribute lists are joined.
  for (; i < argc && !ascii_caseeq(argv[i], "by"); ++i) {
    if (std::strcmp(argv[i], "*") == 0) {
      rule->dn_pattern = acl_pattern_make(".*");
      continue;
    }
    std::string key;
    std::optional<std::string> value;
    split_at_equals(argv[i], &key, &value);
    // Both "dn" and "dn=" end here, so the branches below can dereference value.
    if (!value || value->empty()) {
      access_line_error("%s: line %d: missing \"=\" in (or value after) \"%s\" in to clause\n",
                        fname, lineno, key.c_str());
    }
    if (ascii_caseeq(key, "filter")) {
      rule->filter = str2filter(value->c_str());
      if (!rule->filter) {
        access_line_error("%s: line %d: bad filter \"%s\" in to clause\n", fname, lineno,
                          value->c_str());
      }
    } else if (ascii_caseeq(key, "dn")) {
      // Checked as written, so that the message quotes the line's own spelling; the upper-cased
      // copy is what gets stored, because acl_get matches it against an upper-cased entry DN.
      if (const char* error = regex_error(*value)) {
        access_line_error("%s: line %d: regular expression \"%s\" bad because of %s\n", fname,
                          lineno, value->c_str(), error);
      }
      rule->dn_pattern = acl_pattern_make(ascii_upper(*value));
    } else if (key.size() >= 4 && ascii_caseeq(std::string_view(key).substr(0, 4), "attr")) {
      // The key needs only to begin with "attr", so "attrs=a,b attributes=C" fills one list with
      // a, b and C.
      strarray_merge(&rule->attrs, strarray_split(*value, ","));
    } else {
      access_line_error("%s: line %d: expecting <what> got \"%s\"\n", fname, lineno, key.c_str());
    }
  }
  return i;
}

// Makes the compiled pattern of a "by" clause; a pattern that does not compile ends
// the process.
AclPattern by_pattern(const char* fname, int lineno, const std::optional<std::string>& value,
                      std::string stored) {
  // A word without "=" is treated as an empty expression, which does not compile, so a bare "dn"
  // is an error and not a clause for everyone.
  const std::string written = value.value_or("");
  if (const char* error = regex_error(written)) {
    access_line_error("%s: line %d: regular expression \"%s\" bad: %s\n", fname, lineno,
                      written.c_str(), error);
  }
  return acl_pattern_make(std::move(stored));
}

// Parses "<who> <access> [tls]" from words i, i + 1 (and i + 2) into a clause; returns
// the index of its last word.
int parse_by_clause(AclRule* rule, const char* fname, int lineno, int i, int argc, char** argv) {
  // The caller passes the index after "by", which equals argc when "by" ends the line.
  if (i >= argc) access_line_error("%s: line %d: premature eol: expecting <who>\n", fname, lineno);
  AclByClause clause;
  std::string key;
  std::optional<std::string> value;
  split_at_equals(argv[i], &key, &value);
  // "*" and "self" are compared with the whole word, not the key, so "self=x" fits no branch and
  // is reported as a bad <who>.
  if (std::strcmp(argv[i], "*") == 0) {
    clause.dn_pattern = acl_pattern_make(".*");
  } else if (ascii_caseeq(argv[i], "self")) {
    // This text is a marker: clause_matches looks for it and compares DNs instead of running the
    // expression. It looks without regard to case, so "dn=self", stored as "SELF", acts the same.
    clause.dn_pattern = acl_pattern_make("self");
  } else if (ascii_caseeq(key, "dn")) {
    clause.dn_pattern = by_pattern(fname, lineno, value, ascii_upper(value.value_or("")));
  } else if (ascii_caseeq(key, "dnattr")) {
    clause.dnattr = value;
  } else if (ascii_caseeq(key, "domain")) {
    // The client host is later matched as it comes, so the lower-cased expression relies on host
    // names arriving in lower case.
    clause.domain_pattern = by_pattern(fname, lineno, value, ascii_lower(value.value_or("")));
  } else if (ascii_caseeq(key, "addr")) {
    clause.addr_pattern = by_pattern(fname, lineno, value, value.value_or(""));
  } else {
    access_line_error("%s: line %d: expecting <who> got \"%s\"\n", fname, lineno, key.c_str());
  }
  if (++i >= argc) {
    access_line_error("%s: line %d: premature eol: expecting <access>\n", fname, lineno);
  }
  std::string level_text;
  // Only the key names the level; anything after "=" is dropped, so "read=x" means read.
  split_at_equals(argv[i], &level_text, &value);
  clause.level = access_level_parse(level_text.c_str());
  if (clause.level == -1) {
    access_line_error("%s: line %d: expecting <access> got \"%s\"\n", fname, lineno,
                      level_text.c_str());
  }
  // An optional "tls": the clause applies only to requests over an encrypted connection.
  if (i + 1 < argc && ascii_caseeq(argv[i + 1], "tls")) {
    clause.tls_only = true;
    // Consumes the word, keeping the returned index on the clause's last word; otherwise the
    // caller would meet "tls" where it expects "to" or "by".
    ++i;
  }
  rule->by_clauses.push_back(std::move(clause));
  return i;
}

// 1 when the requester's DN is the database's root DN.
int is_root_dn(const Backend* be, std::string_view dn) {
  return be != nullptr ? backend_is_root_dn(be, dn) : 0;
}

// Whether a "dnattr" clause matches: 0 no, 1 yes (the requester is listed), 2 yes by
// its self flag (the value accessed is the requester's own DN).
int dnattr_matches(const AclByClause& clause, const Entry* e, const OctetString* value,
                   const OctetString& requester) {
  // clause.dnattr must be set; clause_matches checks that before calling.
  const std::optional<AttrRef> a = entry_find_attr(*e, *clause.dnattr);
  const bool self = (clause.level & ACL_SELF) != 0;
  // When the entry lacks the attribute, its syntax comes from the type table, so a group without
  // members can still accept a requester's own DN under selfwrite.
  const int syntax = a ? a->syntax : attr_type_syntax(*clause.dnattr);
  // Without a value this is false, so a self-flagged clause does not match a request on the
  // attribute as a whole.
  const bool own_value =
      value != nullptr && value_compare(requester, *value, syntax, VALUE_CANON_B) == 0;
  if (a) {
    for (std::string_view v : a->values) {
      if (value_compare(v, requester, a->syntax, VALUE_CANON_A | VALUE_CANON_B) == 0) {
        // The first value naming the requester settles the result. Under selfwrite, a listed
        // cn=Babs writing cn=Carl gets 0, and the next clause is tried.
        return !self || own_value ? 1 : 0;
      }
    }
  }
  // Reached when the requester is not listed. The 2 grants no more than 1 does; it only changes
  // the wording of the log line.
  return self && own_value ? 2 : 0;
}

// Whether the clause matches the requester: 0 no, 1 yes, 2 yes by a dnattr self flag.
int clause_matches(const AclByClause& clause, const Requester& who, const Entry* e,
                   const OctetString* value, std::string_view dn, const std::string& ndn) {
  // A 0 here is not a denial: the request moves on to the next clause, or to the default level
  // after the last.
  if (clause.tls_only && !who.tls) return 0;
  if (clause.dn_pattern) {
    if (ascii_caseeq(clause.dn_pattern->text, "self")) {
      // Without this, an anonymous requester would count as self on an entry whose DN is empty.
      if (dn.empty() || e->dn.empty()) return 0;
      // Normalizing works in place, so it is done on a copy to leave the entry's DN as stored.
      std::string entry_ndn = e->dn;
      dn_normalize_upper(entry_ndn);
      return ascii_caseeq(entry_ndn, dn) ? 1 : 0;
    }
    return acl_regex_match(*clause.dn_pattern, ndn.c_str());
  }
  if (clause.addr_pattern) {
    // The temporary string lives until the end of the full expression, so the pointer stays valid
    // during the match.
    return acl_regex_match(*clause.addr_pattern, std::string(who.client_addr).c_str());
  }
  if (clause.domain_pattern) {
    return acl_regex_match(*clause.domain_pattern, std::string(who.client_host).c_str());
  }
  if (clause.dnattr) return dnattr_matches(clause, e, value, ndn);
  return 0;
}

}  // namespace

AclPattern acl_pattern_make(std::string text) {
  AclPattern p;
  p.text = std::move(text);
  // A failure is only recorded here; acl_regex_match logs it whenever the pattern is used.
  p.error = p.program.compile(p.text.c_str());
  return p;
}

int acl_regex_match(const AclPattern& pattern, const char* text) {
  const char* subject = text != nullptr ? text : "";
  if (pattern.error != nullptr) {
    debug_log(LOG_ANY, "re_comp( \"%s\", \"%s\") failed because (%s)\n", pattern.text.c_str(),
              subject, pattern.error);
    return 0;
  }
  return pattern.program.exec(subject) ? 1 : 0;
}

int acl_regex_match(const char* pattern, const char* text) {
  return acl_regex_match(acl_pattern_make(pattern != nullptr ? pattern : ""), text);
}

void access_usage() {
  // The death tests compare this text character by character with their kUsage, so both must
  // change together.
  std::fprintf(stderr, "\n<access clause> ::= access to <what> [ by <who> <access> [tls] ]+ \n");
  std::fprintf(stderr, "<what> ::= * | [dn=<regex>] [filter=<ldapfilter>] [attrs=<attrlist>]\n");
  std::fprintf(stderr, "<attrlist> ::= <attr> | <attr> , <attrlist>\n");
  std::fprintf(stderr, "<attr> ::= <attrname> | entry | children\n");
  std::fprintf(stderr,
               "<who> ::= * | self | dn=<regex> | addr=<regex> |\n\tdomain=<regex> | "
               "dnattr=<dnattrname>\n");
  std::fprintf(stderr, "<access> ::= [self]{none | compare | search | read | write }\n");
  fatal_exit(1);
}

void parse_access_line(Backend* be, const char* fname, int lineno, int argc, char** argv) {
  std::shared_ptr<AclRule> rule;
  // Starts at 1 to skip the word "access".
  for (int i = 1; i < argc; ++i) {
    if (ascii_caseeq(argv[i], "to")) {
      if (rule) {
        access_line_error("%s: line %d: only one to clause allowed in access line\n", fname,
                          lineno);
      }
      rule = std::make_shared<AclRule>();
      // The parser returns the index of "by", and the minus one cancels the loop's increment. In
      // "access to * by * read" it returns 3, i becomes 2, and the loop looks at word 3 next.
      i = parse_to_clause(rule.get(), fname, lineno, i + 1, argc, argv) - 1;
    } else if (ascii_caseeq(argv[i], "by")) {
      if (!rule) {
        access_line_error("%s: line %d: to clause required before by clause in access line\n",
                          fname, lineno);
      }
      // No adjustment here: the result is the clause's last word, and the increment steps past it.
      i = parse_by_clause(rule.get(), fname, lineno, i + 1, argc, argv);
    } else {
      access_line_error("%s: line %d: expecting \"to\" or \"by\" got \"%s\"\n", fname, lineno,
                        argv[i]);
    }
  }
  // Only a line without words after "access" gets here, as other words either create the rule or
  // end the process.
  if (!rule) {
    // A rule that protects nothing would be dropped without its author knowing.
    std::fprintf(stderr, "%s: line %d: no access clause(s) specified in access line\n", fname,
                 lineno);
    fatal_exit(1);
  }
  // The rule is still appended. It stops acl_get's search like the others and leaves its targets
  // to the default level.
  if (rule->by_clauses.empty()) {
    std::fprintf(stderr, "%s: line %d: warning: no by clause(s) specified in access line\n", fname,
                 lineno);
  }
  (be != nullptr ? be->acl : global_acl).push_back(std::move(rule));
}

AccessLevel access_level_parse(const char* text) {
  if (text == nullptr) return -1;
  std::string_view rest(text);
  AccessLevel self = 0;
  if (rest.size() >= 4 && ascii_caseeq(rest.substr(0, 4), "self")) {
    self = ACL_SELF;
    // "self" alone leaves an empty rest, which names no level and gives -1.
    rest.remove_prefix(4);
  }
  static constexpr struct {
    const char* name;
    AccessLevel level;
  } kLevels[] = {{"none", ACL_NONE},
                 {"compare", ACL_COMPARE},
                 {"search", ACL_SEARCH},
                 {"read", ACL_READ},
                 {"write", ACL_WRITE}};
  for (const auto& l : kLevels) {
    // The whole rest must equal a name, so "writer" and "readself" fail. "selfwrite" gives 64 | 16
    // = 80.
    if (ascii_caseeq(rest, l.name)) return self | l.level;
  }
  return -1;
}

std::string access_level_name(AccessLevel level) {
  std::string name = (level & ACL_SELF) != 0 ? "self" : "";
  // Tested from the lowest bit up, so a combination is named by its lowest level: compare with
  // write prints "compare".
  if (level & ACL_NONE) return name + "none";
  if (level & ACL_COMPARE) return name + "compare";
  if (level & ACL_SEARCH) return name + "search";
  if (level & ACL_READ) return name + "read";
  if (level & ACL_WRITE) return name + "write";
  return name + "unknown";
}

const AclRule* acl_get(Backend* be, const Requester& who, Entry* e, const char* attr) {
  debug_log(LOG_ACL, "=> acl_get: entry (%s) attr (%s)\n", log_escape(e->dn).c_str(),
            log_escape(or_null(attr)).c_str());
  if (is_root_dn(be, who.dn)) {
    debug_log(LOG_ACL, "<= acl_get: no acl applicable to database root\n");
    // Null also stands for "no rule applies", so acl_rule_grants has to repeat the root test to
    // tell the two apart.
    return nullptr;
  }
  // Shared by the rules tried in this call, so the DN is normalized at most once, and not at all
  // when no rule has a dn= pattern.
  std::optional<std::string> entry_ndn;  // made on first use
  auto applies = [&](const AclRule& rule) {
    if (rule.dn_pattern) {
      if (!entry_ndn) dn_normalize_upper(entry_ndn.emplace(e->dn));
      if (!acl_regex_match(*rule.dn_pattern, entry_ndn->c_str())) return false;
    }
    // Only 0 counts as a match; any other result makes the rule not apply, and the search goes on.
    if (rule.filter && test_filter(nullptr, e, rule.filter.get()) != 0) {
      return false;
    }
    // A null attr passes even a rule that lists attributes.
    return attr == nullptr || rule.attrs.empty() || strarray_contains(rule.attrs, attr);
  };
  if (be != nullptr) {
    for (size_t i = 0; i < be->acl.size(); ++i) {
      if (applies(*be->acl[i])) {
        debug_log(LOG_ACL, "<= acl_get: backend acl #%d\n", static_cast<int>(i + 1));
        // The list keeps ownership, so the pointer is good only as long as the rule stays in it.
        return be->acl[i].get();
      }
    }
  }
  for (size_t i = 0; i < global_acl.size(); ++i) {
    if (applies(*global_acl[i])) {
      debug_log(LOG_ACL, "<= acl_get: global acl #%d\n", static_cast<int>(i + 1));
      return global_acl[i].get();
    }
  }
  debug_log(LOG_ACL, "<= acl_get: no match\n");
  return nullptr;
}

int acl_rule_grants(const AclRule* rule, Backend* be, const Requester& who, Entry* e,
                    const OctetString* value, AccessLevel level) {
  const std::string_view dn = who.dn;
  debug_log(LOG_ACL, "=> acl: %s access to value \"%s\" by \"%s\"\n",
            access_level_name(level).c_str(), value != nullptr ? log_escape(*value).c_str() : "any",
            log_escape(dn).c_str());
  if (is_root_dn(be, dn)) {
    debug_log(LOG_ACL, "<= acl: granted to database root\n");
    return 1;
  }
  // A backend default of 0 means unset. ACL_NONE is 1, so a backend can still set "none" and
  // override a more generous global default.
  const AccessLevel default_level =
      be != nullptr && be->default_access != 0 ? be->default_access : global_default_access;
  if (rule == nullptr) {
    const int granted = level_satisfies(default_level, level) ? 1 : 0;
    debug_log(LOG_ACL, "<= acl: %s by default (no matching to)\n", decision(granted));
    return granted;
  }
  // Made once for the whole loop; the DN as given is passed along too, because the self comparison
  // uses it.
  std::string ndn(dn);
  dn_normalize_upper(ndn);
  for (size_t i = 0; i < rule->by_clauses.size(); ++i) {
    const AclByClause& clause = rule->by_clauses[i];
    const int how = clause_matches(clause, who, e, value, dn, ndn);
    // Only a non-match continues. A matching clause ends the walk even when it denies, so "by *
    // none by * write" refuses everyone but the root DN.
    if (how == 0) continue;
    const int granted = level_satisfies(clause.level, level) ? 1 : 0;
    debug_log(LOG_ACL,
              how == 2 ? "<= acl: matched by clause #%d (self) access %s\n"
                       : "<= acl: matched by clause #%d access %s\n",
              static_cast<int>(i + 1), decision(granted));
    return granted;
  }
  const int granted = level_satisfies(default_level, level) ? 1 : 0;
  debug_log(LOG_ACL, "<= acl: %s by default (no matching by)\n", decision(granted));
  return granted;
}

int acl_check_modifications(Backend* be, const Requester& who, Entry* e,
                            const std::vector<Modification>& mods) {
  for (const Modification& mod : mods) {
    if (mod.server_added) continue;
    // The rule depends on the attribute and not on the value, so one lookup serves all values of
    // the item.
    const AclRule* rule = acl_get(be, who, e, mod.type.c_str());
    // The operation may carry the 0x80 bit, which must be cleared for the comparison with
    // MOD_DELETE to hold.
    const bool is_delete = (mod.op & ~0x80) == MOD_DELETE;
    if (is_delete && (!mod.values || mod.values->empty())) {
      // Deleting a whole attribute names no value, so it is tested once with null; a selfwrite
      // clause does not match that.
      if (!acl_rule_grants(rule, be, who, e, nullptr, ACL_WRITE)) return LDAP_INSUFFICIENT_ACCESS;
      continue;
    }
    if (!mod.values) continue;
    for (const OctetString& v : *mod.values) {
      // One refused value refuses the whole request, even when earlier items passed.
      if (!acl_rule_grants(rule, be, who, e, &v, ACL_WRITE)) return LDAP_INSUFFICIENT_ACCESS;
    }
  }
  return 0;
}

int access_permitted(Backend* be, const Requester& who, Entry* e, const char* attr,
                     const OctetString* value, AccessLevel level) {
  // Without a backend the answer is 0 before the global rules or the default level are looked at.
  if (be == nullptr) return 0;
  return acl_rule_grants(acl_get(be, who, e, attr), be, who, e, value, level);
}

}  // namespace quarvel
