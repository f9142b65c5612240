// The attribute syntax table: which ValueSyntax each attribute type has.
//
// Filled from the configuration's "attribute <name>+ <syntax>" lines (and by code that
// registers built-in syntaxes) during start-up, read-only afterwards; it needs no lock
// because nothing writes it once requests are served. A type that no line names has
// the CaseIgnore syntax.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel {

// Handles one "attribute" line. argv holds the argc words after the keyword: one or
// more type names, then the syntax word ("caseignorestring"/"cis", "telephone"/"tel",
// "dn", "caseexactstring"/"ces", "binary"/"bin", any case). fname and lineno only
// serve the messages; built-in registrations pass a descriptive text and 0.
// A line with fewer than two words or an unknown syntax is logged at LOG_ANY and ends
// through fatal_exit (a configuration error). A line whose first name equals (ignoring case) the first name of an
// earlier line is discarded; when the syntaxes differ it is logged at LOG_ARGS as a
// duplicate. The earlier definition always stays.
void parse_attribute_line(const char* fname, int lineno, int argc, char** argv);
void parse_attribute_line(const char* fname, int lineno, const std::vector<std::string>& words);

// The ValueSyntax of a type name, ignoring case: that of the definition whose first
// name it is; else that of the earliest defined line that lists it among its other
// names; else ValueSyntax::CaseIgnore (1).
int attr_type_syntax(std::string_view type);

// Calls visit with the names and syntax of every definition, in the order they were
// made. REQUIRES: start-up is over (the table no longer changes).
void attr_syntax_for_each(
    const std::function<void(const std::vector<std::string>& names, int syntax)>& visit);

// Forgets every definition. For tests.
void attr_syntax_table_clear();

}  // namespace quarvel
