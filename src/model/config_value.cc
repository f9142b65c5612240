// Checked values of configuration lines.
#include "model/config_value.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>

#include "model/text_case.h"
#include "platform/debug_log.h"
#include "platform/fatal_exit.h"

namespace quarvel {

bool config_number(const char* text, long min, long max, int base, long* value) {
  const char* p = text;
  if (*p == '+' || *p == '-') ++p;
  // strtol would take leading white space and a sign after it; the text is a number
  // only when it starts with its sign or first digit.
  if (!ascii_isdigit(*p)) return false;
  errno = 0;
  char* end = nullptr;
  const long v = strtol(text, &end, base);
  if (errno == ERANGE || end == text || *end != '\0') return false;
  if (v < min || v > max) return false;
  *value = v;
  return true;
}

int config_number_arg(const char* fname, int lineno, const char* usage, const char* text, int min,
                      int max, int base) {
  long v = 0;
  if (config_number(text, min, max, base, &v)) return static_cast<int>(v);
  if (base == 10) {
    debug_log(LOG_ANY,
              "%s: line %d: expecting a number in \"%s\" line, got \"%s\" (from %d to %d)\n", fname,
              lineno, usage, text, min, max);
  } else {
    debug_log(LOG_ANY,
              "%s: line %d: expecting a number in \"%s\" line, got \"%s\" (from %#o to %#o)\n",
              fname, lineno, usage, text, static_cast<unsigned>(min), static_cast<unsigned>(max));
  }
  fatal_exit(1);
}

bool config_on_off_arg(const char* fname, int lineno, const char* directive, const char* text) {
  if (strcasecmp(text, "on") == 0) return true;
  if (strcasecmp(text, "off") == 0) return false;
  debug_log(LOG_ANY, "%s: line %d: expecting on or off in \"%s <on|off>\" line, got \"%s\"\n",
            fname, lineno, directive, text);
  fatal_exit(1);
}

}  // namespace quarvel
