// The configuration reader: logical lines, the tokeniser, and the global and
// per-database directives of quarvel.conf and the files it includes.
//
// Everything here runs once, on the start-up thread, before any other thread starts;
// the line buffers and the token scanner are single process-wide buffers.
#include "config/config_reader.h"

#include <arpa/inet.h>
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
#include "platform/tls.h"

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

std::string normalized_copy(const char* dn) {
  std::string s = dn;
  dn_normalize(s);
  return s;
}

struct Directive;

// One tokenised line as a directive's handler sees it.
struct DirectiveLine {
  const char* fname;
  int line;
  int argc;
  char** argv;                 // argv[0] is the keyword; valid until the next line is read
  Backend** current;           // the database definition in effect (null outside any)
  int* lineno;                 // the reader's line number (an include sets it back)
  const Directive* directive;  // its row of the table

  Backend* be() const { return *current; }
  const char* arg() const { return argv[1]; }
};

// Where a directive may stand.
enum class Scope {
  kGlobal,    // anywhere, with the same effect
  kDatabase,  // only inside a database definition; elsewhere reported and ignored
  kEither,    // the current database's value inside a definition, the global one outside
};

// One configuration directive. The dispatcher checks, in this order, the argument
// count (a short line ends the process with "missing <what> in "<usage>" line"), the
// extra arguments of a one-argument directive (reported and ignored) and the scope;
// then the handler does the rest.
struct Directive {
  const char* name;  // compared without regard to case
  Scope scope;
  int min_tokens;     // the keyword included; 1 when the handler checks for itself
  bool one_argument;  // further arguments are reported and ignored
  const char* what;   // the missing argument's name in the usage message
  const char* usage;  // the directive's form in the usage message
  void (*handle)(const DirectiveLine&);
};

int integer_arg(const DirectiveLine& d) {
  return integer_value(d.fname, d.line, d.directive->usage, d.arg());
}

bool on_off_arg(const DirectiveLine& d) {
  return on_off_value(d.fname, d.line, d.directive->name, d.arg());
}

void handle_database(const DirectiveLine& d) { *d.current = backend_new(d.arg()); }

void handle_sizelimit(const DirectiveLine& d) {
  (d.be() != nullptr ? d.be()->size_limit : global_size_limit) = integer_arg(d);
}

void handle_timelimit(const DirectiveLine& d) {
  (d.be() != nullptr ? d.be()->time_limit : global_time_limit) = integer_arg(d);
}

void handle_pagedsizelimit(const DirectiveLine& d) {
  const int limit = integer_arg(d);
  global_paged_size_limit = limit > 0 ? limit : -1;
}

void handle_idletimeout(const DirectiveLine& d) {
  const int seconds = integer_arg(d);
  global_idle_timeout = seconds > 0 ? seconds : 0;
}

void handle_suffix(const DirectiveLine& d) {
  strarray_add(&d.be()->suffixes, normalized_copy(d.arg()));
}

void handle_rootdn(const DirectiveLine& d) { d.be()->root_dn = normalized_copy(d.arg()); }

void handle_rootpw(const DirectiveLine& d) {
  check_root_password(d.fname, d.line, d.arg());
  d.be()->root_password = d.arg();
}

void handle_readonly(const DirectiveLine& d) { d.be()->read_only = on_off_arg(d) ? 1 : 0; }

void handle_referral(const DirectiveLine& d) {
  default_referral = std::string("Referral:\n") + d.arg();
}

void handle_ldapv3(const DirectiveLine& d) { ldapv3_enabled = on_off_arg(d) ? 1 : 0; }

void handle_objectclass(const DirectiveLine& d) {
  parse_objectclass_line(d.be(), d.fname, d.line, d.argc, d.argv);
}

void handle_attribute(const DirectiveLine& d) {
  parse_attribute_line(d.fname, d.line, d.argc - 1, d.argv + 1);
}

void handle_schemacheck(const DirectiveLine& d) { schema_check = on_off_arg(d) ? 1 : 0; }

void handle_access(const DirectiveLine& d) {
  parse_access_line(d.be(), d.fname, d.line, d.argc, d.argv);
}

void handle_defaultaccess(const DirectiveLine& d) {
  const AccessLevel level = access_level_parse(d.arg());
  if (level == -1) {
    debug_log(LOG_ANY, "%s: line %d: bad access \"%s\" expecting [self]{none|compare|read|write}\n",
              d.fname, d.line, d.arg());
    fatal_exit(1);
  }
  (d.be() != nullptr ? d.be()->default_access : global_default_access) = level;
}

void handle_loglevel(const DirectiveLine& d) { configured_log_level = integer_arg(d); }

void handle_replica(const DirectiveLine& d) {
  for (int i = 1; i < d.argc; ++i) {
    if (starts_with_nocase(d.argv[i], "host=")) {
      strarray_add(&d.be()->replicas, d.argv[i] + strlen("host="));
      return;
    }
  }
  debug_log(LOG_ANY, "%s: line %d: missing host in \"replica\" line (ignored)\n", d.fname, d.line);
}

void handle_updatedn(const DirectiveLine& d) { d.be()->update_dn = normalized_copy(d.arg()); }

void handle_replogfile(const DirectiveLine& d) {
  (d.be() != nullptr ? d.be()->replog_file : global_replog_file) = d.arg();
}

void handle_lastmod(const DirectiveLine& d) {
  (d.be() != nullptr ? d.be()->lastmod : global_lastmod) = on_off_arg(d) ? 1 : -1;
}

void handle_include(const DirectiveLine& d) {
  // The nested read reuses the line buffer that argv points into.
  const std::string included = d.arg();
  config_read_file(included, d.current, nullptr);
  // The next call hands out an empty line first; keep the numbering of this file.
  *d.lineno = d.line - 1;
}

void handle_srvtab(const DirectiveLine& d) { srvtab_file = d.arg(); }

void handle_allowunauthbind(const DirectiveLine& d) { allow_unauth_bind = on_off_arg(d); }

ConfigOrigin origin_of(const DirectiveLine& d) { return ConfigOrigin{d.fname, d.line}; }

// The index of the argument among words (compared without regard to case). Any other
// value ends the start: a setting about security must not be guessed.
int word_arg(const DirectiveLine& d, std::initializer_list<const char*> words,
             const char* expecting) {
  int i = 0;
  for (const char* w : words) {
    if (strcasecmp(d.arg(), w) == 0) return i;
    ++i;
  }
  debug_log(LOG_ANY, "%s: line %d: expecting %s in \"%s\" line, got \"%s\"\n", d.fname, d.line,
            expecting, d.directive->usage, d.arg());
  fatal_exit(1);
}

void handle_tlscertificate(const DirectiveLine& d) {
  tls_settings.certificate = d.arg();
  tls_settings.certificate_at = origin_of(d);
}

void handle_tlskey(const DirectiveLine& d) {
  tls_settings.key = d.arg();
  tls_settings.key_at = origin_of(d);
}

void handle_tlscacertificate(const DirectiveLine& d) {
  tls_settings.ca_certificate = d.arg();
  tls_settings.ca_certificate_at = origin_of(d);
}

void handle_tlsprotocolmin(const DirectiveLine& d) {
  tls_settings.protocol_min = word_arg(d, {"1.2", "1.3"}, "1.2 or 1.3") == 0 ? 12 : 13;
}

void handle_tlsciphers(const DirectiveLine& d) {
  tls_settings.ciphers = d.arg();
  tls_settings.ciphers_at = origin_of(d);
}

void handle_tlsverifyclient(const DirectiveLine& d) {
  tls_settings.verify_client = word_arg(d, {"never", "allow", "demand"}, "never, allow or demand");
  tls_settings.verify_client_at = origin_of(d);
}

void handle_ldapsport(const DirectiveLine& d) {
  char* end = nullptr;
  errno = 0;
  const long port = strtol(d.arg(), &end, 10);
  if (end == d.arg() || *end != '\0' || errno != 0 || port < 1 || port > 65535 || port == 389) {
    debug_log(LOG_ANY,
              "%s: line %d: expecting a port number from 1 to 65535 other than 389 in "
              "\"%s\" line, got \"%s\"\n",
              d.fname, d.line, d.directive->usage, d.arg());
    fatal_exit(1);
  }
  tls_settings.ldaps_port = static_cast<int>(port);
  tls_settings.ldaps_port_at = origin_of(d);
}

// A numeric IPv4 or IPv6 address (an IPv6 one may stand in brackets); "*" for every
// address. Host names are refused: the addresses are bound before anything resolves.
void handle_listen(const DirectiveLine& d) {
  std::string address = d.arg();
  if (address.size() > 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
  unsigned char buf[sizeof(in6_addr)];
  const bool numeric = inet_pton(AF_INET, address.c_str(), buf) == 1 ||
                       inet_pton(AF_INET6, address.c_str(), buf) == 1;
  if (address != "*" && !numeric) {
    debug_log(LOG_ANY,
              "%s: line %d: expecting a numeric IPv4 or IPv6 address or * in \"%s\" line, "
              "got \"%s\"\n",
              d.fname, d.line, d.directive->usage, d.arg());
    fatal_exit(1);
  }
  strarray_add(&listen_addresses, address);
}

void handle_requiretls(const DirectiveLine& d) {
  require_tls = word_arg(d, {"off", "on"}, "on or off") == 1;
}

using enum Scope;

// Every directive the reader itself handles, in the order they are tested.
constexpr Directive kDirectives[] = {
    {"database", kGlobal, 2, false, "type", "database <type>", handle_database},
    {"sizelimit", kEither, 2, false, "limit", "sizelimit <limit>", handle_sizelimit},
    {"timelimit", kEither, 2, false, "limit", "timelimit <limit>", handle_timelimit},
    {"pagedsizelimit", kGlobal, 2, false, "limit", "pagedsizelimit <limit>",
     handle_pagedsizelimit},
    {"idletimeout", kGlobal, 2, false, "seconds", "idletimeout <seconds>", handle_idletimeout},
    {"suffix", kDatabase, 2, true, "dn", "suffix <dn>", handle_suffix},
    {"rootdn", kDatabase, 2, false, "dn", "rootdn <dn>", handle_rootdn},
    {"rootpw", kDatabase, 2, false, "passwd", "rootpw <passwd>", handle_rootpw},
    {"readonly", kDatabase, 2, false, "on|off", "readonly <on|off>", handle_readonly},
    {"referral", kGlobal, 2, false, "URL", "referral <URL>", handle_referral},
    {"ldapv3", kGlobal, 2, false, "on|off", "ldapv3 <on|off>", handle_ldapv3},
    {"objectclass", kEither, 1, false, nullptr, nullptr, handle_objectclass},
    {"attribute", kGlobal, 1, false, nullptr, nullptr, handle_attribute},
    {"schemacheck", kGlobal, 2, false, "on|off", "schemacheck <on|off>", handle_schemacheck},
    {"access", kEither, 1, false, nullptr, nullptr, handle_access},
    {"defaultaccess", kEither, 2, false, "limit", "defaultaccess <access>", handle_defaultaccess},
    {"loglevel", kGlobal, 2, false, "level", "loglevel <level>", handle_loglevel},
    {"replica", kDatabase, 2, false, "host", "replica <host[:port]>", handle_replica},
    {"updatedn", kDatabase, 2, false, "dn", "updatedn <dn>", handle_updatedn},
    {"replogfile", kEither, 2, false, "dn", "replogfile <filename>", handle_replogfile},
    {"lastmod", kEither, 2, false, "on|off", "lastmod <on|off>", handle_lastmod},
    {"include", kGlobal, 2, false, "filename", "include <filename>", handle_include},
    {"srvtab", kGlobal, 2, false, "filename", "srvtab <filename>", handle_srvtab},
    {"allowunauthbind", kGlobal, 2, false, "on|off", "allowunauthbind <on|off>",
     handle_allowunauthbind},
    {"tlscertificate", kGlobal, 2, true, "file", "tlscertificate <file>", handle_tlscertificate},
    {"tlskey", kGlobal, 2, true, "file", "tlskey <file>", handle_tlskey},
    {"tlscacertificate", kGlobal, 2, true, "file", "tlscacertificate <file>",
     handle_tlscacertificate},
    {"tlsprotocolmin", kGlobal, 2, true, "1.2|1.3", "tlsprotocolmin <1.2|1.3>",
     handle_tlsprotocolmin},
    {"tlsciphers", kGlobal, 2, true, "ciphers", "tlsciphers <OpenSSL cipher list>",
     handle_tlsciphers},
    {"tlsverifyclient", kGlobal, 2, true, "never|allow|demand",
     "tlsverifyclient <never|allow|demand>", handle_tlsverifyclient},
    {"ldapsport", kGlobal, 2, true, "port", "ldapsport <port>", handle_ldapsport},
    {"listen", kGlobal, 2, true, "address", "listen <address>", handle_listen},
    {"requiretls", kGlobal, 2, true, "on|off", "requiretls <on|off>", handle_requiretls},
};

const Directive* find_directive(const char* keyword) {
  for (const Directive& d : kDirectives) {
    if (strcasecmp(keyword, d.name) == 0) return &d;
  }
  return nullptr;
}

// A keyword the reader does not know: the current database's type may take it.
void unknown_directive(const DirectiveLine& d) {
  Backend* be = d.be();
  if (be != nullptr && be->config != nullptr) {
    be->config(be, d.fname, d.line, d.argc, d.argv);
  } else if (be != nullptr) {
    debug_log(LOG_ANY,
              "%s: line %d: unknown directive \"%s\" inside database definition (ignored)\n",
              d.fname, d.line, d.argv[0]);
  } else {
    debug_log(LOG_ANY,
              "%s: line %d: unknown directive \"%s\" outside database definition (ignored)\n",
              d.fname, d.line, d.argv[0]);
  }
}

// Handles one tokenised line. *lineno may be changed (after an include).
void config_directive(const char* fname, int* lineno, Backend** current, int argc, char** argv) {
  const Directive* directive = find_directive(argv[0]);
  const DirectiveLine d{fname, *lineno, argc, argv, current, lineno, directive};
  if (directive == nullptr) {
    unknown_directive(d);
    return;
  }
  if (argc < directive->min_tokens) {
    debug_log(LOG_ANY, "%s: line %d: missing %s in \"%s\" line\n", fname, d.line, directive->what,
              directive->usage);
    fatal_exit(1);
  }
  if (directive->one_argument && argc > 2) {
    debug_log(LOG_ANY, "%s: line %d: extra cruft after <%s> in \"%s %s\" line (ignored)\n", fname,
              d.line, directive->what, directive->name, d.arg());
  }
  if (directive->scope == kDatabase && d.be() == nullptr) {
    debug_log(LOG_ANY, "%s: line %d: %s line must appear inside a database definition (ignored)\n",
              fname, d.line, directive->name);
    return;
  }
  directive->handle(d);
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
  global_paged_size_limit = -1;
  tls_settings = TlsSettings{};
  require_tls = false;
  listen_addresses.clear();
  delete tls_server_context;
  tls_server_context = nullptr;
  configured_log_level = 256;
}

}  // namespace quarvel
