// Values of configuration lines, checked as strictly as the reader checks them: shared by
// the configuration reader and the database types' own directives.
#pragma once

#include <climits>

namespace quarvel {

// The number a whole text spells: an optional sign and digits (base 10, or, with base
// 0, also 0x.. hexadecimal and 0.. octal), nothing before or after, from min to max.
// False, with *value untouched, for anything else.
bool config_number(const char* text, long min, long max, int base, long* value);

// The value of a number argument of a configuration line, from min to max: when the
// text is not one, logs "<fname>: line <n>: expecting a number in "<usage>" line, got
// "<text>"" with the range and ends the line (fatal_exit: the reader counts it as an
// error and goes on with the next line).
int config_number_arg(const char* fname, int lineno, const char* usage, const char* text,
                      int min = INT_MIN, int max = INT_MAX, int base = 10);

// The value of an on|off argument (any case); anything else is reported with what was
// expected ("expecting on or off in "<directive> <on|off>" line, got ...") and ends the
// line.
bool config_on_off_arg(const char* fname, int lineno, const char* directive, const char* text);

}  // namespace quarvel
