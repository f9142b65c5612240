// The configuration reader: logical lines, the tokeniser, and the global and
// per-database directives of quarvel.conf and the files it includes.
//
// Everything here runs once, on the start-up thread, before any other thread starts;
// the line buffers and the token scanner are single process-wide buffers.
#include "config/config_reader.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "backend/backend.h"
#include "config/config.h"
#include "model/settings.h"
#include "access/acl.h"
#include "model/dn.h"
#include "model/password.h"
#include "model/schema.h"
#include "model/strarray.h"
#include "model/syntax.h"
#include "model/text_case.h"
#include "platform/fatal_exit.h"
#include "platform/debug_log.h"

namespace quarvel {


namespace {

// Physical lines are read in pieces of at most this many characters.
constexpr int PHYSICAL_LINE_MAX = 511;

std::string look_ahead;    // the physical line read ahead of the logical line
std::string logical_line;  // the logical line being assembled / handed out
char* token_position = nullptr;
char* tokens[CONFIG_MAX_TOKENS + 1];

bool starts_with_nocase(const char* text, const char* prefix) {
  return strncasecmp(text, prefix, strlen(prefix)) == 0;
}

// The value of an on|off argument. Anything but "on" counts as off; a text that is
// neither is reported with what was expected.
bool on_off_value(const char* fname, int lineno, const char* directive, const char* arg) {
  if (strcasecmp(arg, "on") == 0) return true;
  if (strcasecmp(arg, "off") != 0) {
    debug_log(LOG_ANY,
              "%s: line %d: expecting on or off in \"%s <on|off>\" line, got \"%s\" (taken as "
              "off)\n",
              fname, lineno, directive, arg);
  }
  return false;
}

// The value of an integer argument: its leading digits (after an optional sign), as
// the standard conversion reads them. A text that is not wholly a number in the range
// of an int is reported with what was expected and the value taken.
int integer_value(const char* fname, int lineno, const char* directive, const char* arg) {
  errno = 0;
  char* end = nullptr;
  const long v = strtol(arg, &end, 10);
  const bool digits = end != arg && ascii_isdigit(end[-1]);
  const bool in_range = errno != ERANGE && v >= INT_MIN && v <= INT_MAX;
  const int value = in_range ? static_cast<int>(v) : (v < 0 ? INT_MIN : INT_MAX);
  if (!digits || *end != '\0' || !in_range) {
    debug_log(LOG_ANY, "%s: line %d: expecting a number in \"%s\" line, got \"%s\" (taken as %d)\n",
              fname, lineno, directive, arg, value);
  }
  return value;
}

// Checks the form of a root password: clear text or a well-formed value of a known
// scheme. A malformed hash, which no password could match, ends the start; an unknown
// scheme is reported and compared as clear text.
void check_root_password(const char* fname, int lineno, const char* password) {
  switch (password_form(password)) {
    case PasswordForm::kClearText:
    case PasswordForm::kHash:
      return;
    case PasswordForm::kUnknownScheme:
      debug_log(LOG_ANY,
                "%s: line %d: unknown password scheme in \"rootpw <passwd>\" line, expecting "
                "{SSHA512}, {SSHA}, {SHA512}, {SHA} or {CRYPT} (compared as clear text)\n",
                fname, lineno);
      return;
    case PasswordForm::kMalformedHash:
      debug_log(LOG_ANY,
                "%s: line %d: malformed hash in \"rootpw <passwd>\" line, expecting the "
                "scheme's base64 digest (or crypt hash) or a clear-text password\n",
                fname, lineno);
      fatal_exit(1);
  }
}

// Reads one physical line (without its newline) into look_ahead; false at end of file.
bool read_physical_line(FILE* stream) {
  char buf[PHYSICAL_LINE_MAX + 1];
  if (fgets(buf, sizeof buf, stream) == nullptr) return false;
  char* nl = strchr(buf, '\n');
  if (nl != nullptr) {
    // A CRLF line end counts as one newline, as a text-mode stream reads it.
    if (nl > buf && nl[-1] == '\r') --nl;
    *nl = '\0';
  }
  look_ahead = buf;
  return true;
}

// The text logged for a line: a rootpw line keeps its keyword and shows "***" in
// place of the password.
std::string loggable_line(const char* line) {
  const char* p = line;
  while (*p == ' ' || *p == '\t') ++p;
  const char* word = p;
  while (*p != '\0' && *p != ' ' && *p != '\t') ++p;
  std::string keyword(word, p);
  std::string bare;
  for (char c : keyword) {
    if (c != '"' && c != '\\') bare += c;
  }
  if (ascii_caseeq(bare, "replica")) {
    // A replica line's credentials= value (read by the replication feeder) is hidden.
    std::string shown = line;
    for (size_t at = 0; (at = shown.find("credentials=", at)) != std::string::npos;) {
      at += strlen("credentials=");
      size_t end = at;
      bool quoted = false;
      while (end < shown.size() && (quoted || (shown[end] != ' ' && shown[end] != '\t'))) {
        if (shown[end] == '"') quoted = !quoted;
        ++end;
      }
      shown.replace(at, end - at, "***");
    }
    return shown;
  }
  if (!ascii_caseeq(bare, "rootpw")) return line;
  return std::string(line, p) + " ***";
}

[[noreturn]] void fatal(const char* format, const char* fname, int lineno) {
  debug_log(LOG_ANY, format, fname, lineno);
  fatal_exit(1);
}

// Logs the "must appear inside a database definition" message of a directive.
void misplaced(const char* fname, int lineno, const char* directive) {
  debug_log(LOG_ANY, "%s: line %d: %s line must appear inside a database definition (ignored)\n",
            fname, lineno, directive);
}

std::string normalized_copy(const char* dn) {
  std::string s = dn;
  dn_normalize(s);
  return s;
}

// Handles one tokenised line. *lineno may be changed (after an include).
void config_directive(const char* fname, int* lineno, Backend** current, int argc, char** argv) {
  const int line = *lineno;
  const char* kw = argv[0];
  Backend* be = *current;
  auto is = [kw](const char* name) { return strcasecmp(kw, name) == 0; };

  if (is("database")) {
    if (argc < 2) fatal("%s: line %d: missing type in \"database <type>\" line\n", fname, line);
    *current = backend_new(argv[1]);
  } else if (is("sizelimit")) {
    if (argc < 2) fatal("%s: line %d: missing limit in \"sizelimit <limit>\" line\n", fname, line);
    (be != nullptr ? be->size_limit : global_size_limit) =
        integer_value(fname, line, "sizelimit <limit>", argv[1]);
  } else if (is("timelimit")) {
    if (argc < 2) fatal("%s: line %d: missing limit in \"timelimit <limit>\" line\n", fname, line);
    (be != nullptr ? be->time_limit : global_time_limit) =
        integer_value(fname, line, "timelimit <limit>", argv[1]);
  } else if (is("idletimeout")) {
    if (argc < 2)
      fatal("%s: line %d: missing seconds in \"idletimeout <seconds>\" line\n", fname, line);
    int seconds = integer_value(fname, line, "idletimeout <seconds>", argv[1]);
    global_idle_timeout = seconds > 0 ? seconds : 0;
  } else if (is("suffix")) {
    if (argc < 2) fatal("%s: line %d: missing dn in \"suffix <dn>\" line\n", fname, line);
    if (argc > 2) {
      debug_log(LOG_ANY, "%s: line %d: extra cruft after <dn> in \"suffix %s\" line (ignored)\n",
                fname, line, argv[1]);
    }
    if (be != nullptr) {
      strarray_add(&be->suffixes, normalized_copy(argv[1]));
    } else {
      misplaced(fname, line, "suffix");
    }
  } else if (is("rootdn")) {
    if (argc < 2) fatal("%s: line %d: missing dn in \"rootdn <dn>\" line\n", fname, line);
    if (be != nullptr) {
      be->root_dn = normalized_copy(argv[1]);
    } else {
      misplaced(fname, line, "rootdn");
    }
  } else if (is("rootpw")) {
    if (argc < 2) fatal("%s: line %d: missing passwd in \"rootpw <passwd>\" line\n", fname, line);
    if (be != nullptr) {
      check_root_password(fname, line, argv[1]);
      be->root_password = argv[1];
    } else {
      misplaced(fname, line, "rootpw");
    }
  } else if (is("readonly")) {
    if (argc < 2) fatal("%s: line %d: missing on|off in \"readonly <on|off>\" line\n", fname, line);
    if (be != nullptr) {
      be->read_only = on_off_value(fname, line, "readonly", argv[1]) ? 1 : 0;
    } else {
      misplaced(fname, line, "readonly");
    }
  } else if (is("referral")) {
    if (argc < 2) fatal("%s: line %d: missing URL in \"referral <URL>\" line\n", fname, line);
    default_referral = std::string("Referral:\n") + argv[1];
  } else if (is("ldapv3")) {
    if (argc < 2) fatal("%s: line %d: missing on|off in \"ldapv3 <on|off>\" line\n", fname, line);
    ldapv3_enabled = on_off_value(fname, line, "ldapv3", argv[1]) ? 1 : 0;
  } else if (is("objectclass")) {
    parse_objectclass_line(be, fname, line, argc, argv);
  } else if (is("attribute")) {
    parse_attribute_line(fname, line, argc - 1, argv + 1);
  } else if (is("schemacheck")) {
    if (argc < 2)
      fatal("%s: line %d: missing on|off in \"schemacheck <on|off>\" line\n", fname, line);
    schema_check = on_off_value(fname, line, "schemacheck", argv[1]) ? 1 : 0;
  } else if (is("access")) {
    parse_access_line(be, fname, line, argc, argv);
  } else if (is("defaultaccess")) {
    if (argc < 2)
      fatal("%s: line %d: missing limit in \"defaultaccess <access>\" line\n", fname, line);
    AccessLevel level = access_level_parse(argv[1]);
    if (level == -1) {
      debug_log(LOG_ANY,
                "%s: line %d: bad access \"%s\" expecting [self]{none|compare|read|write}\n", fname,
                line, argv[1]);
      fatal_exit(1);
    }
    (be != nullptr ? be->default_access : global_default_access) = level;
  } else if (is("loglevel")) {
    if (argc < 2) fatal("%s: line %d: missing level in \"loglevel <level>\" line\n", fname, line);
    configured_log_level = integer_value(fname, line, "loglevel <level>", argv[1]);
  } else if (is("replica")) {
    if (argc < 2)
      fatal("%s: line %d: missing host in \"replica <host[:port]>\" line\n", fname, line);
    if (be == nullptr) {
      misplaced(fname, line, "replica");
      return;
    }
    for (int i = 1; i < argc; ++i) {
      if (starts_with_nocase(argv[i], "host=")) {
        strarray_add(&be->replicas, argv[i] + strlen("host="));
        return;
      }
    }
    debug_log(LOG_ANY, "%s: line %d: missing host in \"replica\" line (ignored)\n", fname, line);
  } else if (is("updatedn")) {
    if (argc < 2) fatal("%s: line %d: missing dn in \"updatedn <dn>\" line\n", fname, line);
    if (be != nullptr) {
      be->update_dn = normalized_copy(argv[1]);
    } else {
      misplaced(fname, line, "updatedn");
    }
  } else if (is("replogfile")) {
    if (argc < 2) fatal("%s: line %d: missing dn in \"replogfile <filename>\" line\n", fname, line);
    (be != nullptr ? be->replog_file : global_replog_file) = argv[1];
  } else if (is("lastmod")) {
    if (argc < 2) fatal("%s: line %d: missing on|off in \"lastmod <on|off>\" line\n", fname, line);
    (be != nullptr ? be->lastmod : global_lastmod) =
        on_off_value(fname, line, "lastmod", argv[1]) ? 1 : -1;
  } else if (is("include")) {
    if (argc < 2)
      fatal("%s: line %d: missing filename in \"include <filename>\" line\n", fname, line);
    // The nested read reuses the line buffer that argv points into.
    const std::string included = argv[1];
    config_read_file(included, current, nullptr);
    // The next call hands out an empty line first; keep the numbering of this file.
    *lineno = line - 1;
  } else if (is("srvtab")) {
    if (argc < 2)
      fatal("%s: line %d: missing filename in \"srvtab <filename>\" line\n", fname, line);
    srvtab_file = argv[1];
  } else if (is("allowunauthbind")) {
    if (argc < 2)
      fatal("%s: line %d: missing on|off in \"allowunauthbind <on|off>\" line\n", fname, line);
    allow_unauth_bind = on_off_value(fname, line, "allowunauthbind", argv[1]);
  } else if (be != nullptr) {
    if (be->config != nullptr) {
      be->config(be, fname, line, argc, argv);
    } else {
      debug_log(LOG_ANY,
                "%s: line %d: unknown directive \"%s\" inside database definition (ignored)\n",
                fname, line, kw);
    }
  } else {
    debug_log(LOG_ANY,
              "%s: line %d: unknown directive \"%s\" outside database definition (ignored)\n",
              fname, line, kw);
  }
}

}  // namespace

void config_read_file(const std::string& fname, Backend** current, FILE* stream) {
  if (stream == nullptr) {
    stream = fopen(fname.c_str(), "r");
    if (stream == nullptr) {
      debug_log(LOG_ANY, "could not open config file \"%s\" - absolute path?\n", fname.c_str());
      perror(fname.c_str());
      fatal_exit(1);
    }
  }
  // Closed on every way out, a fatal line's too (when a hook leaves the read).
  std::unique_ptr<FILE, int (*)(FILE*)> closer(stream, fclose);
  debug_log(LOG_CONFIG, "reading config file %s\n", fname.c_str());

  int lineno;
  config_reset_reader(&lineno);
  char* line;
  while ((line = config_next_line(stream, &lineno)) != nullptr) {
    if (line[0] == '\0' || line[0] == '#') continue;
    if (debug_log_enabled(LOG_CONFIG)) {
      debug_log(LOG_CONFIG, "line %d (%s)\n", lineno, loggable_line(line).c_str());
    }
    // Windows paths: the tokeniser would drop their backslashes.
    if (starts_with_nocase(line, "include") || starts_with_nocase(line, "directory")) {
      for (char* p = line; *p != '\0'; ++p) {
        if (*p == '\\') *p = '/';
      }
    }
    int argc;
    char** argv;
    config_tokenize(line, &argc, &argv);
    if (argc < 1) {
      debug_log(LOG_ANY, "%s: line %d: bad config line (ignored)\n", fname.c_str(), lineno);
      continue;
    }
    config_directive(fname.c_str(), &lineno, current, argc, argv);
  }
}

void config_reset_reader(int* lineno) {
  *lineno = -1;
  look_ahead.clear();
}

char* config_next_line(FILE* stream, int* lineno) {
  logical_line = look_ahead;
  ++*lineno;
  if (starts_with_nocase(logical_line.c_str(), "include")) {
    look_ahead.clear();
    return logical_line.data();
  }
  while (read_physical_line(stream)) {
    if (look_ahead.empty() || !ascii_isspace(look_ahead[0])) return logical_line.data();
    logical_line += look_ahead;
    ++*lineno;
  }
  look_ahead.clear();
  return logical_line.empty() ? nullptr : logical_line.data();
}

void config_tokenize(char* line, int* argc, char*** argv) {
  int n = 0;
  for (char* tok = config_next_token(line, " \t"); tok != nullptr;
       tok = config_next_token(nullptr, " \t")) {
    if (n == CONFIG_MAX_TOKENS) {
      debug_log(LOG_ANY, "Too many tokens (max %d)\n", CONFIG_MAX_TOKENS);
      fatal_exit(1);
    }
    tokens[n++] = tok;
  }
  tokens[n] = nullptr;
  *argc = n;
  *argv = tokens;
}

char* config_next_token(char* text, const char* separators) {
  char* p = text != nullptr ? text : token_position;
  if (p == nullptr) return nullptr;
  while (*p != '\0' && strchr(separators, *p) != nullptr) ++p;
  if (*p == '\0') {
    token_position = nullptr;
    return nullptr;
  }
  char* token = p;
  bool quoted = false;
  while (*p != '\0') {
    if (*p == '"' || *p == '\\') {
      if (*p == '"') quoted = !quoted;
      memmove(p, p + 1, strlen(p + 1) + 1);
      continue;
    }
    if (!quoted && strchr(separators, *p) != nullptr) {
      *p = '\0';
      token_position = p + 1;
      return token;
    }
    ++p;
  }
  token_position = p;
  return token;
}

void config_reset_defaults() {
  backend_table_clear();
  objectclass_list_clear();
  attr_syntax_table_clear();
  global_acl.clear();
  global_size_limit = 500;
  global_time_limit = 3600;
  global_default_access = ACL_READ;
  schema_check = 0;
  global_replog_file.reset();
  global_lastmod = 0;
  default_referral.reset();
  srvtab_file.clear();
  ldapv3_enabled = 0;
  allow_unauth_bind = false;
  global_idle_timeout = 0;
  configured_log_level = 256;
}

}  // namespace quarvel
