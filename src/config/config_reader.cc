// The configuration reader: logical lines, the tokeniser, and the global and
// per-database directives of quarvel.conf and the files it includes.
//
// Every mistake in a configuration is an error: a line the reader cannot take whole
// (an unknown keyword, a value that means nothing, a line out of place, a file that
// cannot be read) is reported with its file and line and does nothing; config_read
// goes on to report every error and returns their count, and the programs refuse to
// start on a configuration with errors. A line's error leaves the line through
// fatal_exit, which config_read turns into an exception caught at the line.
//
// Everything here runs once, on the start-up thread, before any other thread starts;
// the line buffers and the token scanner are single process-wide buffers.
#include "config/config_reader.h"

#include <arpa/inet.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "access/acl.h"
#include "backend/backend.h"
#include "config/config.h"
#include "model/config_value.h"
#include "model/dn.h"
#include "model/password.h"
#include "model/schema.h"
#include "model/settings.h"
#include "model/strarray.h"
#include "model/syntax.h"
#include "model/text_case.h"
#include "platform/debug_log.h"
#include "platform/fatal_exit.h"
#include "platform/tls.h"

namespace quarvel {

namespace {

// Includes nested deeper than this are an error (a file that includes itself).
constexpr int MAX_INCLUDE_DEPTH = 16;

// The "loglevel" default: the level the diagnostic log starts with (constant-
// initialised in debug_log.cc, so already set when this is initialised).
const int32_t kStartLogLevel = configured_log_level;

std::string look_ahead;    // the physical line read ahead of the logical line
std::string logical_line;  // the logical line being assembled / handed out
char* token_position = nullptr;
bool token_quote_open = false;  // the last token ended inside a double quote
char* tokens[CONFIG_MAX_TOKENS + 1];

// The state of one config_read.
struct ReadState {
  int errors = 0;
  int include_depth = 0;
  // After a "database" line of an unknown type: its lines are skipped up to the next
  // "database" line (the type's error was reported once).
  bool skipping_database = false;
  // Where each definition of backend_table was made (by its index), for the messages.
  struct Origin {
    std::string fname;
    int line = 0;
  };
  std::vector<Origin> origins;
};
ReadState state;

// Thrown by the fatal-exit hook while config_read runs; ends the line being handled.
struct LineError {};
[[noreturn]] void leave_line(int) { throw LineError{}; }

bool starts_with_nocase(const char* text, const char* prefix) {
  return strncasecmp(text, prefix, strlen(prefix)) == 0;
}

// Logs the message at LOG_ANY and ends the line as an error.
[[noreturn]] __attribute__((format(printf, 1, 2))) void line_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char text[2048];
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  debug_log(LOG_ANY, "%s", text);
  fatal_exit(1);
}

// Checks the form of a root password: clear text or a well-formed value of a known
// scheme. A malformed hash, which no password could match, is an error; an unknown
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
      line_error(
          "%s: line %d: malformed hash in \"rootpw <passwd>\" line, expecting the "
          "scheme's base64 digest (or crypt hash) or a clear-text password\n",
          fname, lineno);
  }
}

// Reads one physical line, of any length and without its newline, into look_ahead;
// false at end of file.
bool read_physical_line(FILE* stream) {
  look_ahead.clear();
  int c;
  while ((c = getc(stream)) != EOF && c != '\n') look_ahead.push_back(static_cast<char>(c));
  if (c == EOF && look_ahead.empty()) return false;
  // A CRLF line end counts as one newline, as a text-mode stream reads it.
  if (c == '\n' && !look_ahead.empty() && look_ahead.back() == '\r') look_ahead.pop_back();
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

// Opens a configuration file for reading: a regular file that can be read. Null, with
// the reason in *reason, when it is not one.
FILE* open_config_file(const std::string& path, std::string* reason) {
  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) {
    *reason = strerror(errno);
    return nullptr;
  }
  struct stat st;
  if (fstat(fileno(f), &st) != 0) {
    *reason = strerror(errno);
  } else if (S_ISDIR(st.st_mode)) {
    *reason = "a folder, not a file";
  } else if (!S_ISREG(st.st_mode)) {
    *reason = "not a regular file";
  } else {
    return f;
  }
  fclose(f);
  return nullptr;
}

struct Directive;

// One tokenised line as a directive's handler sees it, with its argument checked.
struct DirectiveLine {
  const char* fname;
  int line;
  int argc;
  char** argv;                 // argv[0] is the keyword; valid until the next line is read
  Backend** current;           // the database definition in effect (null outside any)
  const Directive* directive;  // its row of the table
  int number = 0;              // a number argument's value
  bool on = false;             // an on|off argument's value
  int choice = 0;              // a choice argument's index in its list

  Backend* be() const { return *current; }
  const char* arg() const { return argv[1]; }
};

// Where a directive may stand.
enum class Scope {
  kGlobal,    // anywhere, with the same effect
  kDatabase,  // only inside a database definition; elsewhere an error
  kEither,    // the current database's value inside a definition, the global one outside
};

// What a directive's argument must be. Every kind but kLine takes exactly one argument.
struct Value {
  enum Kind { kLine, kText, kOnOff, kNumber, kChoice } kind;
  int min = 0;  // kNumber: the range
  int max = 0;
  const char* choices = nullptr;  // kChoice: the words, separated by "|" (any case)
};
constexpr Value line_value() { return {Value::kLine}; }  // the handler reads the line itself
constexpr Value text() { return {Value::kText}; }
constexpr Value on_off() { return {Value::kOnOff}; }
constexpr Value number(int min, int max) { return {Value::kNumber, min, max}; }
[[maybe_unused]] constexpr Value choice(const char* words) { return {Value::kChoice, 0, 0, words}; }

// One configuration directive. The dispatcher checks, in this order, the argument
// count (a short line: "missing <what> in "<usage>" line"), the extra arguments of a
// one-argument directive, the scope and the argument's value; then the handler does
// the rest. Every failed check is an error of the line.
struct Directive {
  const char* name;  // compared without regard to case
  Scope scope;
  const char* what;   // the missing argument's name in the usage message
  const char* usage;  // the directive's form in the usage message
  Value value;
  void (*handle)(const DirectiveLine&);
};

// Handlers for a directive that sets one process-wide value: a table row with
// `number(...)`/`on_off()`/`text()`/`choice(...)` and `set_value<&the_setting>` is all
// such a directive needs.
template <auto* target>
void set_value(const DirectiveLine& d) {
  using T = std::remove_reference_t<decltype(*target)>;
  if constexpr (std::is_same_v<T, bool>) {
    *target = d.on;
  } else if constexpr (std::is_integral_v<T>) {
    *target = d.directive->value.kind == Value::kOnOff    ? (d.on ? 1 : 0)
              : d.directive->value.kind == Value::kChoice ? d.choice
                                                          : d.number;
  } else {
    *target = d.arg();
  }
}

void handle_database(const DirectiveLine& d) {
  state.skipping_database = false;
  if (!backend_type_known(d.arg())) {
    *d.current = nullptr;
    state.skipping_database = true;
    line_error("%s: line %d: Unrecognized database type (%s), expecting \"ldbm\"\n", d.fname,
               d.line, d.arg());
  }
  const size_t index = backend_table.size();
  *d.current = backend_new(d.arg());
  state.origins.resize(index + 1);
  state.origins[index] = {d.fname, d.line};
}

void handle_sizelimit(const DirectiveLine& d) {
  (d.be() != nullptr ? d.be()->size_limit : global_size_limit) = d.number;
}

void handle_timelimit(const DirectiveLine& d) {
  (d.be() != nullptr ? d.be()->time_limit : global_time_limit) = d.number;
}

void handle_pagedsizelimit(const DirectiveLine& d) {
  global_paged_size_limit = d.number > 0 ? d.number : -1;
}

// Where the definition at this index of the table was made, for a message.
std::string definition_origin(size_t index) {
  if (index >= state.origins.size() || state.origins[index].fname.empty()) return "an earlier line";
  return state.origins[index].fname + " line " + std::to_string(state.origins[index].line);
}

void handle_suffix(const DirectiveLine& d) {
  std::string suffix = normalized_copy(d.arg());
  // A DN served by two definitions would be answered by the first only.
  for (size_t i = 0; i < backend_table.size(); ++i) {
    for (const std::string& other : backend_table[i].suffixes) {
      if (!ascii_caseeq(other, suffix)) continue;
      if (&backend_table[i] == d.be()) {
        line_error("%s: line %d: suffix \"%s\" given twice for this database\n", d.fname, d.line,
                   d.arg());
      }
      line_error("%s: line %d: suffix \"%s\" is already the suffix of the database of %s\n",
                 d.fname, d.line, d.arg(), definition_origin(i).c_str());
    }
  }
  strarray_add(&d.be()->suffixes, std::move(suffix));
}

void handle_rootdn(const DirectiveLine& d) { d.be()->root_dn = normalized_copy(d.arg()); }

void handle_rootpw(const DirectiveLine& d) {
  check_root_password(d.fname, d.line, d.arg());
  d.be()->root_password = d.arg();
}

void handle_readonly(const DirectiveLine& d) { d.be()->read_only = d.on ? 1 : 0; }

void handle_referral(const DirectiveLine& d) {
  default_referral = std::string("Referral:\n") + d.arg();
}

void handle_objectclass(const DirectiveLine& d) {
  parse_objectclass_line(d.fname, d.line, d.argc, d.argv);
}

void handle_attribute(const DirectiveLine& d) {
  parse_attribute_line(d.fname, d.line, d.argc - 1, d.argv + 1);
}

void handle_access(const DirectiveLine& d) {
  parse_access_line(d.be(), d.fname, d.line, d.argc, d.argv);
}

void handle_defaultaccess(const DirectiveLine& d) {
  const AccessLevel level = access_level_parse(d.arg());
  if (level == -1) {
    line_error("%s: line %d: bad access \"%s\" expecting [self]{none|compare|read|write}\n",
               d.fname, d.line, d.arg());
  }
  (d.be() != nullptr ? d.be()->default_access : global_default_access) = level;
}

// The server takes the host (its records name the replica by it); the replication
// feeder, which reads the same lines, also binds with binddn= and credentials=.
void handle_replica(const DirectiveLine& d) {
  for (int i = 1; i < d.argc; ++i) {
    if (starts_with_nocase(d.argv[i], "host=")) {
      ReplicaLine line;
      line.host = d.argv[i] + strlen("host=");
      line.fname = d.fname;
      line.line = d.line;
      for (int j = 1; j < d.argc; ++j) {
        if (starts_with_nocase(d.argv[j], "binddn=") && !line.bind_dn) {
          line.bind_dn = d.argv[j] + strlen("binddn=");
        } else if (starts_with_nocase(d.argv[j], "credentials=") && !line.credentials) {
          line.credentials = d.argv[j] + strlen("credentials=");
        }
      }
      strarray_add(&d.be()->replicas, line.host.c_str());
      d.be()->replica_lines.push_back(std::move(line));
      return;
    }
  }
  line_error("%s: line %d: missing host in \"replica\" line, expecting host=<host[:port]>\n",
             d.fname, d.line);
}

void handle_updatedn(const DirectiveLine& d) { d.be()->update_dn = normalized_copy(d.arg()); }

void handle_replogfile(const DirectiveLine& d) {
  (d.be() != nullptr ? d.be()->replog_file : global_replog_file) = d.arg();
}

void handle_lastmod(const DirectiveLine& d) {
  (d.be() != nullptr ? d.be()->lastmod : global_lastmod) = d.on ? 1 : -1;
}

void handle_include(const DirectiveLine& d) {
  // The nested read reuses the line buffer that argv points into.
  const std::string included = d.arg();
  if (state.include_depth >= MAX_INCLUDE_DEPTH) {
    line_error(
        "%s: line %d: include of \"%s\" nested more than %d deep (does a file include "
        "itself?)\n",
        d.fname, d.line, included.c_str(), MAX_INCLUDE_DEPTH);
  }
  std::string reason;
  FILE* f = open_config_file(included, &reason);
  if (f == nullptr) {
    line_error("%s: line %d: could not open config file \"%s\" - absolute path? (%s)\n", d.fname,
               d.line, included.c_str(), reason.c_str());
  }
  ++state.include_depth;
  struct DepthGuard {
    ~DepthGuard() { --state.include_depth; }
  } guard;
  config_read_file(included, d.current, f);
}

ConfigOrigin origin_of(const DirectiveLine& d) { return ConfigOrigin{d.fname, d.line}; }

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
  tls_settings.protocol_min = d.choice == 0 ? 12 : 13;
}

void handle_tlsciphers(const DirectiveLine& d) {
  tls_settings.ciphers = d.arg();
  tls_settings.ciphers_at = origin_of(d);
}

void handle_tlsverifyclient(const DirectiveLine& d) {
  tls_settings.verify_client = d.choice;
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

using enum Scope;

// Every directive the reader itself handles, in the order they are tested.
//
// A row holds no default: what a setting holds while no line sets it is stated with
// the setting (model/settings.h, and the defaults of TlsSettings and of each database
// type's record). The rungs below this one read those settings from the start, in
// programs and tests that never read a configuration, and some defaults are no
// argument a line could give ("lastmod" unset is neither on nor off; a definition's
// "sizelimit" starts as the global one). config_reset_defaults puts them back.
constexpr Directive kDirectives[] = {
    {"database", kGlobal, "type", "database <type>", text(), handle_database},
    {"sizelimit", kEither, "limit", "sizelimit <limit>", number(-1, INT_MAX), handle_sizelimit},
    {"timelimit", kEither, "limit", "timelimit <limit>", number(-1, INT_MAX), handle_timelimit},
    {"pagedsizelimit", kGlobal, "limit", "pagedsizelimit <limit>", number(-1, INT_MAX),
     handle_pagedsizelimit},
    {"idletimeout", kGlobal, "seconds", "idletimeout <seconds>", number(0, INT_MAX),
     set_value<&global_idle_timeout>},
    {"suffix", kDatabase, "dn", "suffix <dn>", text(), handle_suffix},
    {"rootdn", kDatabase, "dn", "rootdn <dn>", text(), handle_rootdn},
    {"rootpw", kDatabase, "passwd", "rootpw <passwd>", text(), handle_rootpw},
    {"readonly", kDatabase, "on|off", "readonly <on|off>", on_off(), handle_readonly},
    {"referral", kGlobal, "URL", "referral <URL>", text(), handle_referral},
    {"ldapv3", kGlobal, "on|off", "ldapv3 <on|off>", on_off(), set_value<&ldapv3_enabled>},
    {"objectclass", kEither, nullptr, nullptr, line_value(), handle_objectclass},
    {"attribute", kGlobal, nullptr, nullptr, line_value(), handle_attribute},
    {"schemacheck", kGlobal, "on|off", "schemacheck <on|off>", on_off(), set_value<&schema_check>},
    {"access", kEither, nullptr, nullptr, line_value(), handle_access},
    {"defaultaccess", kEither, "limit", "defaultaccess <access>", text(), handle_defaultaccess},
    {"loglevel", kGlobal, "level", "loglevel <level>", number(-1, INT_MAX),
     set_value<&configured_log_level>},
    {"replica", kDatabase, "host", "replica <host[:port]>", line_value(), handle_replica},
    {"updatedn", kDatabase, "dn", "updatedn <dn>", text(), handle_updatedn},
    {"replogfile", kEither, "dn", "replogfile <filename>", text(), handle_replogfile},
    {"lastmod", kEither, "on|off", "lastmod <on|off>", on_off(), handle_lastmod},
    {"include", kGlobal, "filename", "include <filename>", text(), handle_include},
    {"srvtab", kGlobal, "filename", "srvtab <filename>", text(), set_value<&srvtab_file>},
    {"allowunauthbind", kGlobal, "on|off", "allowunauthbind <on|off>", on_off(),
     set_value<&allow_unauth_bind>},
    {"tlscertificate", kGlobal, "file", "tlscertificate <file>", text(), handle_tlscertificate},
    {"tlskey", kGlobal, "file", "tlskey <file>", text(), handle_tlskey},
    {"tlscacertificate", kGlobal, "file", "tlscacertificate <file>", text(),
     handle_tlscacertificate},
    {"tlsprotocolmin", kGlobal, "1.2|1.3", "tlsprotocolmin <1.2|1.3>", choice("1.2|1.3"),
     handle_tlsprotocolmin},
    {"tlsciphers", kGlobal, "ciphers", "tlsciphers <OpenSSL cipher list>", text(),
     handle_tlsciphers},
    {"tlsverifyclient", kGlobal, "never|allow|demand", "tlsverifyclient <never|allow|demand>",
     choice("never|allow|demand"), handle_tlsverifyclient},
    {"ldapsport", kGlobal, "port", "ldapsport <port>", text(), handle_ldapsport},
    {"listen", kGlobal, "address", "listen <address>", text(), handle_listen},
    {"requiretls", kGlobal, "on|off", "requiretls <on|off>", on_off(), set_value<&require_tls>},
};

const Directive* find_directive(const char* keyword) {
  for (const Directive& d : kDirectives) {
    if (strcasecmp(keyword, d.name) == 0) return &d;
  }
  return nullptr;
}

// The edit distance of two words, ignoring case: insertions, deletions, substitutions
// and swaps of two neighbours each count one.
size_t edit_distance(std::string_view a, std::string_view b) {
  const size_t n = a.size(), m = b.size();
  std::vector<std::vector<size_t>> dist(n + 1, std::vector<size_t>(m + 1));
  for (size_t i = 0; i <= n; ++i) dist[i][0] = i;
  for (size_t j = 0; j <= m; ++j) dist[0][j] = j;
  for (size_t i = 1; i <= n; ++i) {
    for (size_t j = 1; j <= m; ++j) {
      const size_t cost = ascii_tolower(a[i - 1]) == ascii_tolower(b[j - 1]) ? 0 : 1;
      dist[i][j] = std::min({dist[i - 1][j] + 1, dist[i][j - 1] + 1, dist[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && ascii_tolower(a[i - 1]) == ascii_tolower(b[j - 2]) &&
          ascii_tolower(a[i - 2]) == ascii_tolower(b[j - 1])) {
        dist[i][j] = std::min(dist[i][j], dist[i - 2][j - 2] + 1);
      }
    }
  }
  return dist[n][m];
}

// " (did you mean "<name>"?)" for the known directive closest to an unknown word (the
// reader's, and inside a database its type's), or "" when none is close.
std::string suggestion(const char* word, const Backend* be) {
  const size_t length = strlen(word);
  if (length > 64) return "";
  // Close: at most two edits, and fewer than half the word's letters.
  size_t best = std::min<size_t>(2, (length - 1) / 2) + 1;
  const char* closest = nullptr;
  auto consider = [&](const char* name) {
    const size_t d = edit_distance(word, name);
    if (d < best) {
      best = d;
      closest = name;
    }
  };
  for (const Directive& d : kDirectives) consider(d.name);
  if (be != nullptr && be->config_words != nullptr) {
    for (const char* const* w = be->config_words; *w != nullptr; ++w) consider(*w);
  }
  return closest != nullptr ? std::string(" (did you mean \"") + closest + "\"?)" : "";
}

// A keyword the reader does not know: the current database's type may take it.
void unknown_directive(const DirectiveLine& d) {
  Backend* be = d.be();
  if (be != nullptr && be->config != nullptr &&
      be->config(be, d.fname, d.line, d.argc, d.argv) == 0) {
    return;
  }
  const std::string hint = suggestion(d.argv[0], be);
  if (be != nullptr && be->config != nullptr) {
    line_error("%s: line %d: unknown directive \"%s\" in %s database definition%s\n", d.fname,
               d.line, d.argv[0], be->type.c_str(), hint.c_str());
  }
  if (be != nullptr) {
    line_error("%s: line %d: unknown directive \"%s\" inside database definition%s\n", d.fname,
               d.line, d.argv[0], hint.c_str());
  }
  line_error("%s: line %d: unknown directive \"%s\" outside database definition%s\n", d.fname,
             d.line, d.argv[0], hint.c_str());
}

// Checks a one-argument directive's value into d.
void check_value(DirectiveLine& d) {
  const Directive& dir = *d.directive;
  switch (dir.value.kind) {
    case Value::kLine:
    case Value::kText:
      return;
    case Value::kOnOff:
      d.on = config_on_off_arg(d.fname, d.line, dir.name, d.arg());
      return;
    case Value::kNumber:
      d.number =
          config_number_arg(d.fname, d.line, dir.usage, d.arg(), dir.value.min, dir.value.max);
      return;
    case Value::kChoice: {
      // A setting about security must not be guessed: any other word is an error.
      std::vector<std::string_view> words;
      for (std::string_view rest = dir.value.choices;;) {
        const size_t bar = rest.find('|');
        words.push_back(rest.substr(0, bar));
        if (bar == std::string_view::npos) break;
        rest.remove_prefix(bar + 1);
      }
      std::string expecting;  // "a, b or c"
      for (size_t i = 0; i < words.size(); ++i) {
        if (ascii_caseeq(words[i], d.arg())) {
          d.choice = static_cast<int>(i);
          return;
        }
        if (i > 0) expecting += i + 1 == words.size() ? " or " : ", ";
        expecting += words[i];
      }
      line_error("%s: line %d: expecting %s in \"%s\" line, got \"%s\"\n", d.fname, d.line,
                 expecting.c_str(), dir.usage, d.arg());
    }
  }
}

// Handles one tokenised line.
void config_directive(const char* fname, int lineno, Backend** current, int argc, char** argv) {
  const Directive* directive = find_directive(argv[0]);
  if (state.skipping_database && (directive == nullptr || directive->handle != handle_database)) {
    return;
  }
  DirectiveLine d{fname, lineno, argc, argv, current, directive};
  if (directive == nullptr) {
    unknown_directive(d);
    return;
  }
  if (directive->value.kind != Value::kLine || directive->usage != nullptr) {
    if (argc < 2) {
      line_error("%s: line %d: missing %s in \"%s\" line\n", fname, lineno, directive->what,
                 directive->usage);
    }
  }
  if (directive->value.kind != Value::kLine && argc > 2) {
    // "rootdn cn=Manager, o=Example" would make "cn=Manager," the root DN.
    line_error(
        "%s: line %d: extra cruft after <%s> in \"%s %s\" line (a value with spaces goes "
        "in double quotes)\n",
        fname, lineno, directive->what, directive->name, d.arg());
  }
  if (directive->scope == kDatabase && d.be() == nullptr) {
    line_error("%s: line %d: %s line must appear inside a database definition\n", fname, lineno,
               directive->name);
  }
  check_value(d);
  directive->handle(d);
}

// Handles one logical line of a file.
void config_line(const char* fname, int lineno, Backend** current, char* line) {
  if (debug_log_enabled(LOG_CONFIG)) {
    debug_log(LOG_CONFIG, "line %d (%s)\n", lineno, loggable_line(line).c_str());
  }
  if (strlen(line) != logical_line.size()) {
    // The text after a NUL byte would be lost without a word.
    line_error("%s: line %d: the line holds a NUL byte\n", fname, lineno);
  }
  // Windows paths: the tokeniser would drop their backslashes.
  if (starts_with_nocase(line, "include") || starts_with_nocase(line, "directory")) {
    for (char* p = line; *p != '\0'; ++p) {
      if (*p == '\\') *p = '/';
    }
  }
  int argc;
  char** argv;
  try {
    config_tokenize(line, &argc, &argv);
  } catch (const LineError&) {
    debug_log(LOG_ANY, "%s: line %d: too many words\n", fname, lineno);
    throw;
  }
  if (token_quote_open) {
    line_error("%s: line %d: unterminated quote (a \" without its closing \")\n", fname, lineno);
  }
  if (argc < 1) {
    debug_log(LOG_ANY, "%s: line %d: bad config line (ignored)\n", fname, lineno);
    return;
  }
  config_directive(fname, lineno, current, argc, argv);
}

// The checks of a whole configuration: every definition serves a suffix.
void check_definitions() {
  for (size_t i = 0; i < backend_table.size(); ++i) {
    if (!backend_table[i].suffixes.empty()) continue;
    const std::string where =
        i < state.origins.size() && !state.origins[i].fname.empty()
            ? state.origins[i].fname + ": line " + std::to_string(state.origins[i].line)
            : std::string("database ") + std::to_string(i + 1);
    debug_log(LOG_ANY,
              "%s: database without a suffix (expecting a \"suffix <dn>\" line after its "
              "\"database\" line)\n",
              where.c_str());
    ++state.errors;
  }
}

}  // namespace

void config_read_file(const std::string& fname, Backend** current, FILE* stream) {
  if (stream == nullptr) {
    std::string reason;
    stream = open_config_file(fname, &reason);
    if (stream == nullptr) {
      debug_log(LOG_ANY, "could not open config file \"%s\" - absolute path?\n", fname.c_str());
      fprintf(stderr, "%s: %s\n", fname.c_str(), reason.c_str());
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
    // An include line is never continued: the next call hands out an empty line first,
    // so the numbering goes on from the include line's number (whatever became of it).
    const bool include = starts_with_nocase(line, "include");
    const int this_line = lineno;
    try {
      config_line(fname.c_str(), lineno, current, line);
    } catch (const LineError&) {
      ++state.errors;
    }
    if (include) lineno = this_line - 1;
  }
  if (ferror(stream)) {
    debug_log(LOG_ANY, "%s: line %d: could not read config file \"%s\": %s\n", fname.c_str(),
              lineno, fname.c_str(), strerror(errno));
    fatal_exit(1);
  }
}

int config_read(const std::string& fname, bool whole) {
  state = ReadState{};
  state.origins.resize(backend_table.size());
  const FatalExitHook previous = set_fatal_exit_hook(leave_line);
  Backend* current = nullptr;
  try {
    config_read_file(fname, &current, nullptr);
  } catch (const LineError&) {
    ++state.errors;
  }
  set_fatal_exit_hook(previous);
  if (whole) check_definitions();
  return state.errors;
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
  token_quote_open = false;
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
  if (quoted) token_quote_open = true;
  token_position = p;
  return token;
}

void config_reset_defaults() {
  backend_table_clear();
  objectclass_list_clear();
  attr_syntax_table_clear();
  global_acl.clear();
  settings_reset_defaults();
  delete tls_server_context;
  tls_server_context = nullptr;
  configured_log_level = kStartLogLevel;
  state = ReadState{};
}

}  // namespace quarvel
