// Access control: access levels, the rules of "access" lines, and the decisions made
// with them for reads, searches, compares and writes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ber/octet_string.h"
#include "filter/filter.h"
#include "algo/regex.h"
#include "model/access_level.h"
#include "model/requester.h"
#include "model/strarray.h"

namespace quarvel {

struct Backend;
struct Entry;
struct Filter;
struct Modification;


// A regular expression of an access rule. Rules never change once read, so each
// pattern is compiled once, when its line is read, and matched without a lock.
struct AclPattern {
  std::string text;
  RegexProgram program;
  const char* error = nullptr;  // why text did not compile, or null
};

// Makes a pattern and compiles it.
AclPattern acl_pattern_make(std::string text);

// One "by <who> <access>" clause. At most one of the four patterns is set; a clause
// with none never matches.
struct AclByClause {
  // ".*" for "*", "self" (not compiled as such) for self, or the upper-cased
  // expression from "dn=", matched against the requester's DN in upper-case normal form.
  std::optional<AclPattern> dn_pattern;
  std::optional<AclPattern> addr_pattern;    // from "addr=", against the client address
  std::optional<AclPattern> domain_pattern;  // from "domain=", lower-cased, against the host
  std::optional<std::string> dnattr;         // from "dnattr=": values listing requesters
  AccessLevel level = 0;
  bool tls_only = false;  // "tls" after the access: only requests over TLS match
};

// One "access" line.
struct AclRule {
  std::unique_ptr<Filter> filter;        // from "filter="; the entry must match it
  std::optional<AclPattern> dn_pattern;  // upper-cased; ".*" for "*"; against the entry DN
  StringArray attrs;                     // from "attrs="; empty means every attribute
  std::vector<AclByClause> by_clauses;   // in line order
};

// The rules of "access" lines outside every database definition, in line order.
extern std::vector<std::shared_ptr<AclRule>> global_acl;

// Parses one "access" line (word 0 is "access") and appends the rule to the
// backend's list, or to the global list when be is null. Errors print their message
// and the usage text to standard error and end the process with status 1.
void parse_access_line(Backend* be, const char* fname, int lineno, int argc, char** argv);

// The level named by text ("[self]{none|compare|search|read|write}"), or -1.
AccessLevel access_level_parse(const char* text);

// The name of a level for log lines ("read", "selfwrite", "unknown").
std::string access_level_name(AccessLevel level);

// 1 when the requester may access the attribute (and value, when given) of the entry
// at the requested level, else 0; always 0 when be is null.
int access_permitted(Backend* be, const Requester& who, Entry* e, const char* attr,
                     const OctetString* value, AccessLevel level);

// The search access of a requester under a database's rules, as filter tests ask for
// it: search level on each attribute (and value) tested.
class RuleSearchAccess final : public SearchAccess {
 public:
  RuleSearchAccess(Backend* be, const Requester& who) : be_(be), who_(who) {}
  bool may_search(Entry* e, const std::string& type, const OctetString* value) const override {
    return access_permitted(be_, who_, e, type.c_str(), value, ACL_SEARCH) != 0;
  }

 private:
  Backend* be_;
  const Requester& who_;
};

// 0, or 50 (insufficientAccessRights) at the first modification item denied. Every
// value of an add or replace item, and every value of a delete item (the item once
// when it has no values), needs write access. Only items marked server_added skip
// the check.
int acl_check_modifications(Backend* be, const Requester& who, Entry* e,
                            const std::vector<Modification>& mods);

// The rule governing access to the attribute (any attribute when attr is null) of the
// entry: the first applying rule of the backend, then of the global list; null when
// none applies or the requester is the backend's root DN.
const AclRule* acl_get(Backend* be, const Requester& who, Entry* e, const char* attr);

// 1 when the rule (null: none) grants the requester the level on the entry
// (and value, when given), else 0. The first matching clause decides; without a rule
// or matching clause the default level of the backend, else global_default_access.
int acl_rule_grants(const AclRule* rule, Backend* be, const Requester& who, Entry* e,
                    const OctetString* value, AccessLevel level);

// 1 when the pattern matches the text (the empty text when null), else 0; a pattern
// that did not compile logs why and matches nothing.
int acl_regex_match(const AclPattern& pattern, const char* text);
// The same for a pattern compiled just for this call.
int acl_regex_match(const char* pattern, const char* text);

// Prints the grammar of "access" lines to standard error and ends the process with
// status 1.
[[noreturn]] void access_usage();

}  // namespace quarvel
