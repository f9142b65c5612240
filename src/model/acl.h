// Access control: access levels, the rules of "access" lines, and the decisions made
// with them for reads, searches, compares and writes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ber/octet_string.h"

namespace quarvel {

struct Backend;
struct Connection;
struct Operation;
struct Entry;
struct Filter;
struct Modification;

// Access levels, ordered by value; ACL_SELF is a flag that changes only how "dnattr"
// clauses match.
using AccessLevel = int;
inline constexpr AccessLevel ACL_NONE = 1;
inline constexpr AccessLevel ACL_COMPARE = 2;
inline constexpr AccessLevel ACL_SEARCH = 4;
inline constexpr AccessLevel ACL_READ = 8;
inline constexpr AccessLevel ACL_WRITE = 16;
inline constexpr AccessLevel ACL_SELF = 64;

struct AclRule;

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

// 1 when the requester of op may access the attribute (and value, when given) of
// the entry at the requested level, else 0; always 0 when be is null.
int access_permitted(Backend* be, Connection* conn, Operation* op, Entry* e,
                     const char* attr, const OctetString* value, AccessLevel level);

// 0, or 50 (insufficientAccessRights) at the first modification item denied.
int acl_check_modifications(Backend* be, Connection* conn, Operation* op, Entry* e,
                            const std::vector<Modification>& mods);

}  // namespace quarvel
