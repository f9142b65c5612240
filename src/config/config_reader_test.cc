// Tests of the configuration reader: logical lines, the tokeniser, includes and the
// global and per-database directives with their messages.
#include "config/config_reader.h"

#include <stdio.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "backend/ldbm/ldbm_private.h"
#include "config/config_test_support.h"
#include "model/test_log_capture.h"

namespace quarvel {
namespace {

std::vector<std::string> tokenize(std::string text) {
  int argc;
  char** argv;
  config_tokenize(text.data(), &argc, &argv);
  std::vector<std::string> out(argv, argv + argc);
  EXPECT_EQ(argv[argc], nullptr);
  return out;
}

TEST(ConfigTokenize, QuotesAndBackslashes) {
  using V = std::vector<std::string>;
  const std::pair<const char*, V> cases[] = {
      {"", {}},
      {" \t ", {}},
      {"a b", {"a", "b"}},
      {"  a\t\tb  ", {"a", "b"}},
      {"\"a b\" c", {"a b", "c"}},
      {"x\"a b\"y", {"xa by"}},
      {"\"\"", {""}},
      {"a \"\" b", {"a", "", "b"}},
      {"\"unclosed runs\tto the end", {"unclosed runs\tto the end"}},
      {"a\\ b", {"a", "b"}},     // a backslash escapes nothing
      {"a\\\"b c\"", {"ab c"}},  // a quote after a backslash still switches
      {"c:\\dir\\file x", {"c:dirfile", "x"}},
      {"\\\\", {""}},
      {"suffix \"o=Example, c=US\"", {"suffix", "o=Example, c=US"}},
  };
  for (const auto& [text, tokens] : cases) EXPECT_EQ(tokenize(text), tokens) << text;
}

TEST(ConfigTokenize, NextTokenStopsAfterTheEnd) {
  char text[] = "a b";
  EXPECT_STREQ(config_next_token(text, " "), "a");
  EXPECT_STREQ(config_next_token(nullptr, " "), "b");
  EXPECT_EQ(config_next_token(nullptr, " "), nullptr);
  EXPECT_EQ(config_next_token(nullptr, " "), nullptr);
}

std::string words(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "w ";
  return s;
}

TEST(ConfigTokenizeDeath, AtMostOneHundredTokens) {
  EXPECT_EQ(tokenize(words(100)).size(), 100u);
  console_mode = true;
  EXPECT_EXIT(tokenize(words(101)), testing::ExitedWithCode(1), "Too many tokens \\(max 100\\)");
}

// Every logical line of the text with its line number, the first empty line 0
// included.
std::vector<std::pair<int, std::string>> lines_of(const std::string& text) {
  FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  std::vector<std::pair<int, std::string>> out;
  int lineno;
  config_reset_reader(&lineno);
  while (char* line = config_next_line(f, &lineno)) out.emplace_back(lineno, line);
  fclose(f);
  return out;
}

TEST(ConfigNextLine, ContinuationLines) {
  using L = std::vector<std::pair<int, std::string>>;
  const std::pair<std::string, L> cases[] = {
      {"a\nb\n", {{0, ""}, {1, "a"}, {2, "b"}}},
      // Indentation continues the line, kept as written, without a separator.
      {"a\n  b\n\tc\nd", {{0, ""}, {3, "a  b\tc"}, {4, "d"}}},
      // An indented "#" is a continuation, not a comment.
      {"a\n  #b\n", {{0, ""}, {2, "a  #b"}}},
      {"a\n\nb\n", {{0, ""}, {1, "a"}, {2, ""}, {3, "b"}}},
      // An indented first line joins the empty line 0.
      {"  a\nb\n", {{1, "  a"}, {2, "b"}}},
      // An include line is never continued, and the line after it is not read yet.
      {"include x\n  y\n", {{0, ""}, {1, "include x"}, {3, "  y"}}},
      {"INCLUDE x\nb\n", {{0, ""}, {1, "INCLUDE x"}, {2, ""}, {3, "b"}}},
      {"a\r\nb\r\n", {{0, ""}, {1, "a"}, {2, "b"}}},
      {"", {}},
  };
  for (const auto& [text, lines] : cases) EXPECT_EQ(lines_of(text), lines) << text;
}

TEST(ConfigNextLine, LongLinesArriveInPiecesOf511) {
  auto lines = lines_of(std::string(600, 'x') + "\n");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].second, std::string(511, 'x'));
  EXPECT_EQ(lines[2].second, std::string(89, 'x'));
}

class ConfigRead : public ConfigTest {
 protected:
  std::string path(const std::string& name) const { return folder_ + "/" + name; }
  // Reads the text and returns what it logged.
  std::string logged(const std::string& text, int mask = 256) {
    return capture_log(mask, [&] { read(text); });
  }
};

TEST_F(ConfigRead, GlobalAndDatabaseDirectives) {
  Backend* be = read(
      "# comment\n"
      "referral ldap://a.example/\n"
      "schemacheck on\n"
      "loglevel 264\n"
      "srvtab /etc/srvtab\n"
      "replogfile global.log\n"
      "lastmod on\n"
      "defaultaccess none\n"
      "database LDBM\n"
      "suffix \"o=Example, c=US\"\n"
      "suffix o=other\n"
      "rootdn \"cn=Manager, o=Example, c=US\"\n"
      "rootpw s3cret\n"
      "readonly ON\n"
      "timelimit 7\n"
      "replica host=r1.example:389 binddn=x\n"
      "updatedn \"cn=Updater, o=Example, c=US\"\n"
      "replogfile db.log\n"
      "lastmod off\n"
      "defaultaccess selfwrite\n"
      "directory db\n"
      "cachesize 20\n"
      "referral ldap://b.example/\n");
  ASSERT_EQ(backend_count(), 1);
  ASSERT_EQ(be, &backend_table[0]);
  EXPECT_EQ(default_referral, "Referral:\nldap://b.example/");
  EXPECT_EQ(schema_check, 1);
  EXPECT_EQ(configured_log_level, 264);
  EXPECT_EQ(srvtab_file, "/etc/srvtab");
  EXPECT_EQ(global_replog_file, "global.log");
  EXPECT_EQ(global_lastmod, 1);
  EXPECT_EQ(global_default_access, ACL_NONE);

  EXPECT_EQ(be->type, "ldbm");
  EXPECT_EQ(be->suffixes, (std::vector<std::string>{"o=Example,c=US", "o=other"}));
  EXPECT_EQ(be->root_dn, "cn=Manager,o=Example,c=US");
  EXPECT_EQ(be->root_password, "s3cret");
  EXPECT_EQ(be->read_only, 1);
  EXPECT_EQ(be->size_limit, 500);
  EXPECT_EQ(be->time_limit, 7);
  EXPECT_EQ(be->replicas, (std::vector<std::string>{"r1.example:389"}));
  EXPECT_EQ(be->update_dn, "cn=Updater,o=Example,c=US");
  EXPECT_EQ(be->replog_file, "db.log");
  EXPECT_EQ(be->lastmod, -1);
  EXPECT_EQ(be->default_access, ACL_SELF | ACL_WRITE);
  EXPECT_EQ(ldbm_private(be)->directory, "db");
  EXPECT_EQ(ldbm_private(be)->entry_cache.max_entries, 20);
}

TEST_F(ConfigRead, OnOffValues) {
  EXPECT_FALSE(allow_unauth_bind);
  read("allowunauthbind on\n");
  EXPECT_TRUE(allow_unauth_bind);
  read("allowunauthbind off\n");
  EXPECT_FALSE(allow_unauth_bind);
  read("schemacheck off\nlastmod yes\nldapv3 On\ndatabase ldbm\nreadonly off\n");
  EXPECT_EQ(schema_check, 0);
  EXPECT_EQ(ldapv3_enabled, 1);
  EXPECT_EQ(global_lastmod, -1);
  EXPECT_EQ(backend_table[0].read_only, 0);
}

TEST_F(ConfigRead, ValuesThatMeanNothingAreReportedAndKeepTheirEffect) {
  struct Case {
    const char* line;     // read inside a database definition (line 2)
    const char* message;  // after "<file>: line 2: "; empty when nothing is reported
    std::function<bool(const Backend&)> effect;
  };
  const Case cases[] = {
      {"schemacheck of",
       "expecting on or off in \"schemacheck <on|off>\" line, got \"of\" (taken as off)",
       [](const Backend&) { return schema_check == 0; }},
      {"schemacheck ON", "", [](const Backend&) { return schema_check == 1; }},
      {"readonly yes",
       "expecting on or off in \"readonly <on|off>\" line, got \"yes\" (taken as off)",
       [](const Backend& be) { return be.read_only == 0; }},
      {"lastmod 1", "expecting on or off in \"lastmod <on|off>\" line, got \"1\" (taken as off)",
       [](const Backend& be) { return be.lastmod == -1; }},
      {"lastmod Off", "", [](const Backend& be) { return be.lastmod == -1; }},
      {"loglevel lots",
       "expecting a number in \"loglevel <level>\" line, got \"lots\" (taken as 0)",
       [](const Backend&) { return configured_log_level == 0; }},
      {"loglevel 264", "", [](const Backend&) { return configured_log_level == 264; }},
      {"sizelimit 50x",
       "expecting a number in \"sizelimit <limit>\" line, got \"50x\" (taken as 50)",
       [](const Backend& be) { return be.size_limit == 50; }},
      {"sizelimit -1", "", [](const Backend& be) { return be.size_limit == -1; }},
      {"timelimit 99999999999",
       "expecting a number in \"timelimit <limit>\" line, got \"99999999999\" (taken as "
       "2147483647)",
       [](const Backend& be) { return be.time_limit == 2147483647; }},
      {"rootpw {MD5}X03MO1qnZdYdgyfeuILPmQ==",
       "unknown password scheme in \"rootpw <passwd>\" line, expecting {SSHA512}, {SSHA}, "
       "{SHA512}, {SHA} or {CRYPT} (compared as clear text)",
       [](const Backend& be) { return be.root_password == "{MD5}X03MO1qnZdYdgyfeuILPmQ=="; }},
      {"rootpw {SHA}5en6G6MezRroT3XKqkdPOmY/BfQ=", "",
       [](const Backend& be) { return be.root_password == "{SHA}5en6G6MezRroT3XKqkdPOmY/BfQ="; }},
      {"rootpw s3cret", "", [](const Backend& be) { return be.root_password == "s3cret"; }},
  };
  const std::string f = path("test.conf");
  for (const Case& c : cases) {
    reset_settings();
    const std::string log = logged(std::string("database ldbm\n") + c.line + "\n");
    EXPECT_EQ(log, *c.message ? f + ": line 2: " + c.message + "\n" : "") << c.line;
    ASSERT_EQ(backend_count(), 1);
    EXPECT_TRUE(c.effect(backend_table[0])) << c.line;
  }
}

TEST_F(ConfigRead, LimitsBeforeTheFirstDatabaseAreInherited) {
  read(
      "sizelimit 50\ntimelimit 60\n"
      "database ldbm\nsizelimit 7\n"
      "database ldbm\n"
      "timelimit 9x\n");
  ASSERT_EQ(backend_count(), 2);
  EXPECT_EQ(backend_table[0].size_limit, 7);
  EXPECT_EQ(backend_table[0].time_limit, 60);
  EXPECT_EQ(backend_table[1].size_limit, 50);
  EXPECT_EQ(backend_table[1].time_limit, 9);  // leading digits count
  EXPECT_EQ(global_size_limit, 50);           // a line inside a definition is not global
  EXPECT_EQ(global_time_limit, 60);
}

TEST_F(ConfigRead, IdleTimeoutIsGlobalWhereverItStands) {
  const std::pair<const char*, int> cases[] = {
      {"", 0},
      {"idletimeout 90\n", 90},
      {"database ldbm\nidletimeout 7\n", 7},
      {"idletimeout -3\n", 0},
      {"idletimeout 0\n", 0},
  };
  for (const auto& [text, expected] : cases) {
    reset_settings();
    read(text);
    EXPECT_EQ(global_idle_timeout, expected) << text;
  }
}

TEST_F(ConfigRead, PagedSizeLimitBoundsWholePagedSearchesOrNothing) {
  const std::pair<const char*, int> cases[] = {
      {"", -1},
      {"pagedsizelimit 5000\n", 5000},
      {"pagedsizelimit 0\n", -1},
      {"pagedsizelimit -1\n", -1},
  };
  for (const auto& [text, expected] : cases) {
    reset_settings();
    read(text);
    EXPECT_EQ(global_paged_size_limit, expected) << text;
  }
}

TEST_F(ConfigRead, MisplacedAndUnknownLinesAreReportedAndIgnored) {
  const std::string f = path("test.conf");
  EXPECT_EQ(logged("suffix o=a\n"
                   "rootdn cn=x\n"
                   "rootpw x\n"
                   "readonly on\n"
                   "replica host=h\n"
                   "updatedn cn=u\n"
                   "frobnicate 1\n"),
            f + ": line 1: suffix line must appear inside a database definition (ignored)\n" + f +
                ": line 2: rootdn line must appear inside a database definition (ignored)\n" + f +
                ": line 3: rootpw line must appear inside a database definition (ignored)\n" + f +
                ": line 4: readonly line must appear inside a database definition (ignored)\n" + f +
                ": line 5: replica line must appear inside a database definition (ignored)\n" + f +
                ": line 6: updatedn line must appear inside a database definition (ignored)\n" + f +
                ": line 7: unknown directive \"frobnicate\" outside database definition "
                "(ignored)\n");
}

TEST_F(ConfigRead, LinesWithoutTokens) {
  // An indented line after an include joins the empty line the include leaves.
  write("empty.conf", "");
  const std::string f = path("test.conf");
  EXPECT_EQ(logged("include " + path("empty.conf") + "\n \t\n"),
            f + ": line 2: bad config line (ignored)\n");
}

TEST_F(ConfigRead, SuffixAndReplicaOddities) {
  const std::string f = path("test.conf");
  std::string log = logged("database ldbm\nsuffix o=a o=b\nreplica binddn=x\nreplica HOST=h:1\n");
  EXPECT_EQ(log, f + ": line 2: extra cruft after <dn> in \"suffix o=a\" line (ignored)\n" + f +
                     ": line 3: missing host in \"replica\" line (ignored)\n");
  EXPECT_EQ(backend_table[0].suffixes, std::vector<std::string>{"o=a"});
  EXPECT_EQ(backend_table[0].replicas, std::vector<std::string>{"h:1"});
}

TEST_F(ConfigRead, UnknownDirectiveInsideGoesToTheDatabaseType) {
  const std::string f = path("test.conf");
  testing::internal::CaptureStderr();
  read("database ldbm\nfrobnicate 1\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            f + ": line 2: unknown directive \"frobnicate\" in ldbm database definition "
                "(ignored)\n");

  // A type without a config operation.
  Backend* plain = &backend_table.emplace_back();
  Backend* current = plain;
  std::string log = capture_log(
      256, [&] { config_read_file(write("plain.conf", "frobnicate 1\n"), &current, nullptr); });
  EXPECT_EQ(log, path("plain.conf") +
                     ": line 1: unknown directive \"frobnicate\" inside database definition "
                     "(ignored)\n");
}

TEST_F(ConfigRead, IncludeCarriesTheCurrentDatabase) {
  write("sub.conf", "suffix o=b\ndatabase ldbm\nsuffix o=c\n");
  Backend* be = read("database ldbm\nsuffix o=a\ninclude " + path("sub.conf") + "\nsuffix o=d\n");
  ASSERT_EQ(backend_count(), 2);
  EXPECT_EQ(be, &backend_table[1]);
  EXPECT_EQ(backend_table[0].suffixes, (std::vector<std::string>{"o=a", "o=b"}));
  EXPECT_EQ(backend_table[1].suffixes, (std::vector<std::string>{"o=c", "o=d"}));
}

TEST_F(ConfigRead, LineNumbersGoOnAfterAnInclude) {
  write("sub.conf", "\n\n\nsuffix o=s\n");
  const std::string f = path("test.conf");
  EXPECT_EQ(logged("include " + path("sub.conf") + "\n\nsuffix o=x\n"),
            path("sub.conf") +
                ": line 4: suffix line must appear inside a database definition (ignored)\n" + f +
                ": line 3: suffix line must appear inside a database definition (ignored)\n");
}

TEST_F(ConfigRead, WindowsPathsOnIncludeAndDirectoryLines) {
  write("sub.conf", "database ldbm\n");
  std::string windows = path("sub.conf");
  for (char& c : windows) {
    if (c == '/') c = '\\';
  }
  Backend* be = read("include " + windows + "\ndirectory C:\\quarvel\\db\nsuffix o=a\\b\n");
  ASSERT_NE(be, nullptr);
  EXPECT_EQ(ldbm_private(be)->directory, "C:/quarvel/db");
  EXPECT_EQ(be->suffixes, std::vector<std::string>{"o=ab"});  // other lines drop them
}

TEST_F(ConfigRead, RootPasswordIsMaskedInTheLog) {
  std::string log = logged("database ldbm\nrootpw   \"my secret\"\n", LOG_CONFIG);
  EXPECT_NE(log.find("line 2 (rootpw ***)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("line 1 (database ldbm)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("reading config file " + path("test.conf") + "\n"), std::string::npos);
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
  EXPECT_EQ(backend_table[0].root_password, "my secret");
}

TEST_F(ConfigRead, ReplicaCredentialsAreMaskedAndOnlyTheHostIsKept) {
  std::string log = logged(
      "database ldbm\n"
      "replica host=10.1.0.2:389 binddn=\"cn=feed, o=ab\" credentials=\"top secret\"\n",
      LOG_CONFIG);
  EXPECT_NE(log.find("line 2 (replica host=10.1.0.2:389 binddn=\"cn=feed, o=ab\" credentials=***)"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
  EXPECT_EQ(backend_table[0].replicas, std::vector<std::string>{"10.1.0.2:389"});
}

TEST_F(ConfigRead, ConfigLinesAreNotLoggedAtTheStartupMask) {
  EXPECT_EQ(logged("database ldbm\nrootpw x\n"), "");
}

using ConfigReadDeath = ConfigRead;

TEST_F(ConfigReadDeath, MissingArgumentsEndTheProcess) {
  const std::pair<const char*, const char*> cases[] = {
      {"database", "missing type in \"database <type>\" line"},
      {"sizelimit", "missing limit in \"sizelimit <limit>\" line"},
      {"timelimit", "missing limit in \"timelimit <limit>\" line"},
      {"idletimeout", "missing seconds in \"idletimeout <seconds>\" line"},
      {"suffix", "missing dn in \"suffix <dn>\" line"},  // even outside a definition
      {"rootdn", "missing dn in \"rootdn <dn>\" line"},
      {"rootpw", "missing passwd in \"rootpw <passwd>\" line"},
      {"readonly", "missing on|off in \"readonly <on|off>\" line"},
      {"referral", "missing URL in \"referral <URL>\" line"},
      {"schemacheck", "missing on|off in \"schemacheck <on|off>\" line"},
      {"defaultaccess", "missing limit in \"defaultaccess <access>\" line"},
      {"loglevel", "missing level in \"loglevel <level>\" line"},
      {"replica", "missing host in \"replica <host[:port]>\" line"},
      {"updatedn", "missing dn in \"updatedn <dn>\" line"},
      {"replogfile", "missing dn in \"replogfile <filename>\" line"},
      {"lastmod", "missing on|off in \"lastmod <on|off>\" line"},
      {"include", "missing filename in \"include <filename>\" line"},
      {"srvtab", "missing filename in \"srvtab <filename>\" line"},
      {"ldapv3", "missing on|off in \"ldapv3 <on|off>\" line"},
      {"allowunauthbind", "missing on|off in \"allowunauthbind <on|off>\" line"},
  };
  const std::string f = path("test.conf");
  for (const auto& [directive, message] : cases) {
    const std::string text = std::string("\n") + directive + "\n";
    EXPECT_EXIT(read(text), testing::ExitedWithCode(1),
                regex_literal(f + ": line 2: " + message + "\n"))
        << directive;
  }
}

// The reader's own checks of a line, in their order: the argument count (fatal, even
// where the line is misplaced), the extra arguments of a one-argument directive, then
// the place; a keyword names a directive only as a whole word, in any case.
TEST_F(ConfigReadDeath, EachDirectiveChecksItsArgumentsBeforeItsPlace) {
  struct Case {
    bool inside;  // the line follows "database ldbm"
    const char* line;
    std::vector<std::string> messages;  // each after "<file>: line <n>: "
    bool fatal;
  };
  const std::string missing_on_off = "missing on|off in \"";
  const Case cases[] = {
      // Every missing argument ends the process inside a database definition too.
      {true, "database", {"missing type in \"database <type>\" line"}, true},
      {true, "sizelimit", {"missing limit in \"sizelimit <limit>\" line"}, true},
      {true, "timelimit", {"missing limit in \"timelimit <limit>\" line"}, true},
      {true, "idletimeout", {"missing seconds in \"idletimeout <seconds>\" line"}, true},
      {true, "suffix", {"missing dn in \"suffix <dn>\" line"}, true},
      {true, "rootdn", {"missing dn in \"rootdn <dn>\" line"}, true},
      {true, "rootpw", {"missing passwd in \"rootpw <passwd>\" line"}, true},
      {true, "readonly", {missing_on_off + "readonly <on|off>\" line"}, true},
      {true, "referral", {"missing URL in \"referral <URL>\" line"}, true},
      {true, "ldapv3", {missing_on_off + "ldapv3 <on|off>\" line"}, true},
      {true, "objectclass", {"missing name in \"objectclass <ocname>\" line"}, true},
      {true, "schemacheck", {missing_on_off + "schemacheck <on|off>\" line"}, true},
      {true, "defaultaccess", {"missing limit in \"defaultaccess <access>\" line"}, true},
      {true, "loglevel", {"missing level in \"loglevel <level>\" line"}, true},
      {true, "replica", {"missing host in \"replica <host[:port]>\" line"}, true},
      {true, "updatedn", {"missing dn in \"updatedn <dn>\" line"}, true},
      {true, "replogfile", {"missing dn in \"replogfile <filename>\" line"}, true},
      {true, "lastmod", {missing_on_off + "lastmod <on|off>\" line"}, true},
      {true, "include", {"missing filename in \"include <filename>\" line"}, true},
      {true, "srvtab", {"missing filename in \"srvtab <filename>\" line"}, true},
      {true, "allowunauthbind", {missing_on_off + "allowunauthbind <on|off>\" line"}, true},
      {false, "Rootpw", {"missing passwd in \"rootpw <passwd>\" line"}, true},
      // The handed-on lines take no count check here.
      {true, "attribute", {"missing name in \"attribute <name>+ <syntax>\" (ignored)"}, false},
      // Extra arguments are reported before the place, and only for suffix.
      {false,
       "SUFFIX o=a o=b",
       {"extra cruft after <dn> in \"suffix o=a\" line (ignored)",
        "suffix line must appear inside a database definition (ignored)"},
       false},
      {true, "rootdn cn=a cn=b", {}, false},
      // The misplaced message names the directive as the table does; the place is
      // checked before a replica line's host.
      {false,
       "RootDN cn=x",
       {"rootdn line must appear inside a database definition (ignored)"},
       false},
      {false,
       "replica binddn=x",
       {"replica line must appear inside a database definition (ignored)"},
       false},
      {false,
       "Suffixes o=a",
       {"unknown directive \"Suffixes\" outside database definition (ignored)"},
       false},
      {false,
       "sizelimitx 5",
       {"unknown directive \"sizelimitx\" outside database definition (ignored)"},
       false},
      // Directives that stand anywhere are not handed to the database type, and only
      // whole keywords are.
      {true,
       "suffixes o=a",
       {"unknown directive \"suffixes\" in ldbm database definition (ignored)"},
       false},
      {true, "SrvTab x", {}, false},
      {true, "referral ldap://x/", {}, false},
      {true, "Schemacheck on", {}, false},
      {true, "allowunauthbind on", {}, false},
      {false, "replogfile x", {}, false},
      {false, "LASTMOD on", {}, false},
  };
  // Everything the read writes on the standard error stream, the log lines without
  // their time stamps, and the database type's own messages too.
  auto everything_written = [this](const std::string& text) {
    debug_log_reset();
    testing::internal::CaptureStderr();
    read(text);
    std::string out;
    std::istringstream lines(testing::internal::GetCapturedStderr());
    for (std::string line; std::getline(lines, line);) {
      out += line.substr(line.find('\t') == std::string::npos ? 0 : line.find('\t') + 1) + "\n";
    }
    return out;
  };
  const std::string f = path("test.conf");
  for (const Case& c : cases) {
    reset_settings();
    const std::string text = std::string(c.inside ? "database ldbm\n" : "") + c.line + "\n";
    const std::string at = f + ": line " + (c.inside ? "2" : "1") + ": ";
    std::string expected;
    for (const std::string& m : c.messages) expected += at + m + "\n";
    if (c.fatal) {
      EXPECT_EXIT(read(text), testing::ExitedWithCode(1), regex_literal(expected)) << c.line;
    } else {
      EXPECT_EQ(everything_written(text), expected) << c.line;
    }
  }
}

TEST_F(ConfigReadDeath, FatalLines) {
  const std::string f = path("test.conf");
  EXPECT_EXIT(read("database bdb\n"), testing::ExitedWithCode(1),
              regex_literal("Unrecognized database type (bdb)\n"));
  EXPECT_EXIT(read("defaultaccess sometimes\n"), testing::ExitedWithCode(1),
              regex_literal(f + ": line 1: bad access \"sometimes\" expecting " +
                            "[self]{none|compare|read|write}\n"));
  const std::pair<const char*, const char*> malformed[] = {
      {"rootpw {SSHA512}not-base64!", "line 2: malformed hash in \"rootpw <passwd>\" line"},
      {"rootpw {SHA}c2hvcnQ=", "line 2: malformed hash in \"rootpw <passwd>\" line"},
      {"rootpw {CRYPT}$6$saltsalt$", "line 2: malformed hash in \"rootpw <passwd>\" line"},
      {"access to dn=[a by * read", "line 2: regular expression \"[a\" bad because of Missing ]"},
      {"access to * by addr=*1 read", "line 2: regular expression \"*1\" bad: Empty closure"},
  };
  for (const auto& [line, message] : malformed) {
    EXPECT_EXIT(read(std::string("database ldbm\n") + line + "\n"), testing::ExitedWithCode(1),
                regex_literal(f + ": " + message))
        << line;
  }
  const std::string missing = path("missing.conf");
  EXPECT_EXIT(
      {
        Backend* current = nullptr;
        config_read_file(missing, &current, nullptr);
      },
      testing::ExitedWithCode(1),
      regex_literal("could not open config file \"" + missing + "\" - absolute path?\n") + ".*" +
          regex_literal(missing + ": No such file or directory"));
}

}  // namespace
}  // namespace quarvel
