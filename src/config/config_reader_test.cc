// Tests of the configuration reader: logical lines, the tokeniser, includes and the
// global and per-database directives with their messages.
#include "config/config_reader.h"

#include <stdio.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "backend/ldbm/ldbm_tool.h"
#include "config/config_test_support.h"
#include "model/access_level.h"
#include "model/settings.h"
#include "model/test_log_capture.h"
#include "platform/debug_log.h"
#include "platform/program_folders.h"

namespace quarvel {
namespace {

// The text is taken by value because config_tokenize cuts the line up in place. The tokens are
// copied into strings before this buffer goes away and before the next call reuses the shared argv
// array.
std::vector<std::string> tokenize(std::string text) {
  int argc;
  char** argv;
  config_tokenize(text.data(), &argc, &argv);
  std::vector<std::string> out(argv, argv + argc);
  // The array holds argc + 1 entries, so this read past the last token is legal and checks the
  // null end marker on each call, also for a text with no tokens, where argv[0] is the marker.
  EXPECT_EQ(argv[argc], nullptr);
  return out;
}

// Quoting is a switch inside a token, not a delimiter of it. In x"a b"y the first quote turns
// quoting on, the space is kept, the second turns it off and y joins the same token: "xa by".
TEST(ConfigTokenize, QuotesAndBackslashes) {
  using V = std::vector<std::string>;
  // Deleting quotes and backslashes does not delete the token they stood in: a text of two
  // backslashes gives one empty token, while an empty or blank text gives none. Changing this
  // would shift the arguments of a line that passes "" on purpose.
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
  // The text is streamed into the failure message because the loop gives no other hint of which
  // case failed.
  for (const auto& [text, tokens] : cases) EXPECT_EQ(tokenize(text), tokens) << text;
}

TEST(ConfigTokenize, NextTokenStopsAfterTheEnd) {
  // A writable array, not a pointer to a literal: the scanner overwrites the separator after "a"
  // with a NUL.
  char text[] = "a b";
  EXPECT_STREQ(config_next_token(text, " "), "a");
  EXPECT_STREQ(config_next_token(nullptr, " "), "b");
  // The end is a stable state: asking again with null keeps returning null and does not start the
  // text over or run past its NUL.
  EXPECT_EQ(config_next_token(nullptr, " "), nullptr);
  EXPECT_EQ(config_next_token(nullptr, " "), nullptr);
}

// Gives n one-letter tokens with a trailing space, so the limit test also shows that a separator
// at the end does not count as one more token.
std::string words(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "w ";
  return s;
}

// Checks both sides of the limit: 100 tokens still fit with their end marker, and the 101st ends
// the process.
TEST(ConfigTokenizeDeath, AtMostOneHundredTokens) {
  EXPECT_EQ(tokenize(words(100)).size(), 100u);
  // Set before the death test so that the child process that runs the statement starts with it.
  console_mode = true;
  // The parentheses are escaped because the expected text is a regular expression matched against
  // the child's standard error output.
  EXPECT_EXIT(tokenize(words(101)), testing::ExitedWithCode(1), "Too many tokens \\(max 100\\)");
}

// Every logical line of the text with its line number, the first empty line 0
// included.
std::vector<std::pair<int, std::string>> lines_of(const std::string& text) {
  // The stream reads straight from the string's own buffer, so text has to outlive it. Mode "r"
  // means nothing is written through the pointer, which is why the const can be cast away.
  FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  std::vector<std::pair<int, std::string>> out;
  int lineno;
  // Has to come before the first read: the look-ahead line is shared by the process and could
  // still hold text of an earlier stream, and lineno has no value until this call sets it to -1.
  config_reset_reader(&lineno);
  while (char* line = config_next_line(f, &lineno)) out.emplace_back(lineno, line);
  fclose(f);
  return out;
}

// Numbers follow the last physical line taken, not the first. In "a", "  b", "\tc", "d" the first
// three lines join as "a  b\tc" and report 3, then "d" reports 4.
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

// The comment ends in words that form an access rule. If a long line were cut at some buffer size,
// that tail would come back as a line of its own and grant write access.
TEST(ConfigNextLine, LinesOfAnyLengthAreReadWhole) {
  // A comment longer than any buffer stays one comment: nothing of it becomes a line.
  const std::string comment = "#" + std::string(100000, 'x') + " access to * by * write";
  // The last 600 characters have no newline after them, so this also covers a file that ends in
  // the middle of a line.
  auto lines = lines_of(comment + "\nb\n" + std::string(600, 'y'));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], std::make_pair(1, comment));
  EXPECT_EQ(lines[2], std::make_pair(2, std::string("b")));
  EXPECT_EQ(lines[3], std::make_pair(3, std::string(600, 'y')));
}

// Adds ways to observe a read to the base fixture: logged returns what went to the log under a
// mask, and the written functions return what reached standard error. Each of them also leaves the
// number of errors of its read in errors_, which the tests check next to the text.
class ConfigRead : public ConfigTest {
 protected:
  // Messages name a file by the path it was opened with, so expected texts are built with this and
  // not with the bare name.
  std::string path(const std::string& name) const { return folder_ + "/" + name; }
  // Reads the text and returns what it logged.
  std::string logged(const std::string& text, int mask = 256) {
    return capture_log(mask, [&] { read(text); });
  }
  // Everything the read writes on the standard error stream: the log lines without
  // their time stamps, and the lines of the database type and the access rules too.
  std::string written(const std::string& text, bool whole = false) {
    // With whole set the text goes through config_read, which also checks the suffixes of the
    // finished configuration. The plain read skips those checks, so short texts such as a lone
    // "database ldbm" can be tested without a suffix error.
    return written_by([&] {
      if (whole) {
        errors_ = config_read(write("test.conf", text));
      } else {
        read(text);
      }
    });
  }
  // The same for a whole read of the file at this path.
  std::string written_main(const std::string& file) {
    // Takes a path and writes no file, so that a missing file or a folder can be passed.
    return written_by([&] { errors_ = config_read(file); });
  }
  template <typename F>
  std::string written_by(F&& run) {
    // The log state is reset and the capture started before run, so that only output of this one
    // read is returned.
    debug_log_reset();
    testing::internal::CaptureStderr();
    run();
    std::string out;
    std::istringstream lines(testing::internal::GetCapturedStderr());
    // The output is taken apart line by line and put together again with a newline after each, so
    // a last line written without one gets it too.
    for (std::string line; std::getline(lines, line);) {
      // The time stamp ends at the first tab: "stamp\ttext" becomes "text". A line without a tab
      // is kept whole, which lets through messages written without a stamp. An unstamped message
      // that holds a tab would lose its beginning here.
      const size_t tab = line.find('\t');
      out += line.substr(tab == std::string::npos ? 0 : tab + 1) + "\n";
    }
    return out;
  }
};

// The same directive before and after the "database" line goes to different places: replogfile,
// lastmod and defaultaccess first set the global value, then the value of the definition. The
// checks below look at both to show that neither overwrites the other.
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
  // A referral is global even inside a definition, so the second line replaces the first. It is
  // stored with the "Referral:" line already in front.
  EXPECT_EQ(default_referral, "Referral:\nldap://b.example/");
  EXPECT_EQ(schema_check, 1);
  EXPECT_EQ(configured_log_level, 264);
  EXPECT_EQ(srvtab_file, "/etc/srvtab");
  EXPECT_EQ(global_replog_file, "global.log");
  // "on" is stored as 1 and "off" as -1, which leaves 0 for a configuration without a lastmod
  // line. Testing the value as a plain boolean would take "off" for set.
  EXPECT_EQ(global_lastmod, 1);
  EXPECT_EQ(global_default_access, ACL_NONE);

  EXPECT_EQ(be->type, "ldbm");
  // Names are stored in a normal form: the space after the comma goes, the case of the letters
  // stays.
  EXPECT_EQ(be->suffixes, (std::vector<std::string>{"o=Example,c=US", "o=other"}));
  EXPECT_EQ(be->root_dn, "cn=Manager,o=Example,c=US");
  EXPECT_EQ(be->root_password, "s3cret");
  EXPECT_EQ(be->read_only, 1);
  // The text has no sizelimit line, so this is the global default passed on to the definition.
  EXPECT_EQ(be->size_limit, 500);
  EXPECT_EQ(be->time_limit, 7);
  EXPECT_EQ(be->replicas, (std::vector<std::string>{"r1.example:389"}));
  EXPECT_EQ(be->update_dn, "cn=Updater,o=Example,c=US");
  EXPECT_EQ(be->replog_file, "db.log");
  EXPECT_EQ(be->lastmod, -1);
  // The word "selfwrite" is two flags joined, the self flag and the write level, so the stored
  // value has to be compared with both.
  EXPECT_EQ(be->default_access, ACL_SELF | ACL_WRITE);
  EXPECT_EQ(ldbm_directory(be), "db");  // what "cachesize 20" sets: LdbmConfig.OtherDirectives
}

TEST_F(ConfigRead, OnOffValues) {
  // Checked before any read, so that the "on" below is seen to change something.
  EXPECT_FALSE(allow_unauth_bind);
  read("allowunauthbind on\n");
  EXPECT_TRUE(allow_unauth_bind);
  read("allowunauthbind off\n");
  EXPECT_FALSE(allow_unauth_bind);
  // lastmod stands before the "database" line and readonly after it, so one lands in the global
  // setting and the other in the definition. On and off are taken in any mix of upper and lower
  // case.
  read("schemacheck off\nlastmod OFF\nldapv3 On\ndatabase ldbm\nreadonly off\n");
  EXPECT_EQ(errors_, 0);
  EXPECT_EQ(schema_check, 0);
  EXPECT_EQ(ldapv3_enabled, 1);
  EXPECT_EQ(global_lastmod, -1);
  EXPECT_EQ(backend_table[0].read_only, 0);
}

TEST_F(ConfigRead, ValuesThatMeanSomething) {
  struct Case {
    const char* line;  // read inside a database definition (line 2)
    // Gets the single definition of the text. Effects on global settings leave the argument
    // unused, so one table serves both kinds of directive.
    std::function<bool(const Backend&)> effect;
  };
  // The limits are tried at the ends of their range, -1 and 2147483647, and with a leading plus
  // sign. The two mode lines are octal and hexadecimal spellings of the same number, 416.
  const Case cases[] = {
      {"schemacheck ON", [](const Backend&) { return schema_check == 1; }},
      {"lastmod Off", [](const Backend& be) { return be.lastmod == -1; }},
      {"loglevel 264", [](const Backend&) { return configured_log_level == 264; }},
      {"loglevel -1", [](const Backend&) { return configured_log_level == -1; }},
      {"sizelimit -1", [](const Backend& be) { return be.size_limit == -1; }},
      {"sizelimit +20", [](const Backend& be) { return be.size_limit == 20; }},
      {"timelimit 2147483647", [](const Backend& be) { return be.time_limit == 2147483647; }},
      {"rootpw {SHA}5en6G6MezRroT3XKqkdPOmY/BfQ=",
       [](const Backend& be) { return be.root_password == "{SHA}5en6G6MezRroT3XKqkdPOmY/BfQ="; }},
      {"rootpw s3cret", [](const Backend& be) { return be.root_password == "s3cret"; }},
      // The values of the database type's own directives are its subject
      // (LdbmConfig.OtherDirectives); here: read inside the definition without a word.
      {"mode 0640", [](const Backend&) { return true; }},
      {"mode 0x1a0", [](const Backend&) { return true; }},
      {"cachesize 1", [](const Backend&) { return true; }},
      {"dbcachesize 0", [](const Backend&) { return true; }},
  };
  for (const Case& c : cases) {
    // Definitions pile up in backend_table from one read to the next. Without the reset the second
    // case would find two of them, and its effect would be looked up in the wrong one.
    reset_settings();
    // An empty log matters as much as the value: a line could be taken with a warning, as the
    // unknown password scheme below is, and still count no error.
    EXPECT_EQ(logged(std::string("database ldbm\n") + c.line + "\n"), "") << c.line;
    EXPECT_EQ(errors_, 0) << c.line;
    ASSERT_EQ(backend_count(), 1);
    EXPECT_TRUE(c.effect(backend_table[0])) << c.line;
  }
  // An unknown password scheme is compared as clear text, with a warning.
  reset_settings();
  // A warning, not an error: the count stays 0 and the password is stored whole, with the scheme
  // prefix as part of the clear text.
  EXPECT_EQ(logged("database ldbm\nrootpw {MD5}X03MO1qnZdYdgyfeuILPmQ==\n"),
            path("test.conf") +
                ": line 2: unknown password scheme in \"rootpw <passwd>\" line, expecting "
                "{SSHA512}, {SSHA}, {SHA512}, {SHA} or {CRYPT} (compared as clear text)\n");
  EXPECT_EQ(errors_, 0);
  EXPECT_EQ(backend_table[0].root_password, "{MD5}X03MO1qnZdYdgyfeuILPmQ==");
}

// Each definition starts from the global limits, not from the definition before it. The first ends
// with 7 and 60, the second with 50 and 9: its size limit is the global 50, although the first had
// been set to 7.
TEST_F(ConfigRead, LimitsBeforeTheFirstDatabaseAreInherited) {
  read(
      "sizelimit 50\ntimelimit 60\n"
      "database ldbm\nsizelimit 7\n"
      "database ldbm\n"
      "timelimit 9\n");
  ASSERT_EQ(backend_count(), 2);
  EXPECT_EQ(backend_table[0].size_limit, 7);
  EXPECT_EQ(backend_table[0].time_limit, 60);
  EXPECT_EQ(backend_table[1].size_limit, 50);
  EXPECT_EQ(backend_table[1].time_limit, 9);
  EXPECT_EQ(global_size_limit, 50);  // a line inside a definition is not global
  EXPECT_EQ(global_time_limit, 60);
}

TEST_F(ConfigRead, IdleTimeoutIsGlobalWhereverItStands) {
  const std::pair<const char*, int> cases[] = {
      {"", 0},
      {"idletimeout 90\n", 90},
      {"database ldbm\nidletimeout 7\n", 7},
      {"idletimeout 0\n", 0},
  };
  for (const auto& [text, expected] : cases) {
    // Needed between cases, as an idle timeout left over from the case before would otherwise show
    // through in a text that does not set it.
    reset_settings();
    read(text);
    EXPECT_EQ(global_idle_timeout, expected) << text;
  }
}

// A limit of 0 is stored as -1, so code that reads the setting has one value to test for "no
// bound". The same -1 is the default without a line.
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

// The lines move the settings away from their defaults before the reset, for example the size
// limit from 500 to 7. A new setting needs a line here as well as a check below, or a reset that
// forgets it goes unnoticed.
TEST_F(ConfigRead, ResetPutsBackWhatTheSettingsStartedWith) {
  read(
      "sizelimit 7\ntimelimit 9\npagedsizelimit 5\nidletimeout 4\ndefaultaccess none\n"
      "schemacheck on\nlastmod off\nloglevel 1\nldapv3 on\nallowunauthbind on\n"
      "requiretls on\nreferral ldap://elsewhere/\nreplogfile r.log\nlisten 127.0.0.1\n"
      "tlsprotocolmin 1.3\n");
  // A rejected line does nothing, so its setting would still hold the default and the checks after
  // the reset would pass without proving anything.
  ASSERT_EQ(errors_, 0);
  reset_settings();
  // The literal values: the defaults a configuration without these lines gets.
  EXPECT_EQ(global_size_limit, 500);
  EXPECT_EQ(global_time_limit, 3600);
  EXPECT_EQ(global_paged_size_limit, -1);
  EXPECT_EQ(global_idle_timeout, 0);
  EXPECT_EQ(global_default_access, ACL_READ);
  EXPECT_EQ(schema_check, 0);
  EXPECT_EQ(global_lastmod, 0);
  EXPECT_EQ(configured_log_level, LOG_STATS);
  EXPECT_EQ(ldapv3_enabled, 0);
  EXPECT_FALSE(allow_unauth_bind);
  EXPECT_FALSE(require_tls);
  EXPECT_FALSE(default_referral.has_value());
  EXPECT_FALSE(global_replog_file.has_value());
  EXPECT_TRUE(listen_addresses.empty());
  EXPECT_EQ(tls_settings.protocol_min, 12);
}

TEST_F(ConfigRead, LinesWithoutTokens) {
  // An indented line after an include joins the empty line the include leaves.
  write("empty.conf", "");
  const std::string f = path("test.conf");
  EXPECT_EQ(logged("include " + path("empty.conf") + "\n \t\n"),
            f + ": line 2: bad config line (ignored)\n");
}

// Inside a definition a word the general reader does not know is handed to the database type. The
// ldbm type knows "directory" but not "frobnicate", so the message names that type.
TEST_F(ConfigRead, UnknownDirectiveInsideGoesToTheDatabaseType) {
  const std::string f = path("test.conf");
  EXPECT_EQ(written("database ldbm\ndirectory db\nfrobnicate 1\n"),
            f + ": line 3: unknown directive \"frobnicate\" in ldbm database definition\n");
  EXPECT_EQ(errors_, 1);
  EXPECT_EQ(ldbm_directory(&backend_table[0]), "db");
}

using ConfigReadDeath = ConfigRead;

TEST_F(ConfigReadDeath, UnknownDirectiveInADefinitionWithoutConfigOperation) {
  // A type without a config operation.
  Backend* plain = &backend_table.emplace_back();
  Backend* current = plain;
  // The null last argument means there is no error count, so the error ends the process. That
  // happens in a child process, and the test itself goes on.
  EXPECT_EXIT(
      config_read_file(write("plain.conf", "frobnicate 1\n"), &current, nullptr),
      testing::ExitedWithCode(1),
      regex_literal(folder_ + "/plain.conf: line 1: unknown directive \"frobnicate\" inside "
                              "database definition\n"));
}

// The current database goes into the included file and comes back out. The first definition gets
// o=a and, from the included file, o=b; the "database" line there opens the second, which gets o=c
// and, back in the outer file, o=d.
TEST_F(ConfigRead, IncludeCarriesTheCurrentDatabase) {
  write("sub.conf", "suffix o=b\ndatabase ldbm\nsuffix o=c\n");
  Backend* be = read("database ldbm\nsuffix o=a\ninclude " + path("sub.conf") + "\nsuffix o=d\n");
  ASSERT_EQ(backend_count(), 2);
  // The read returns the definition that was current at the last line, here the one opened in the
  // included file.
  EXPECT_EQ(be, &backend_table[1]);
  EXPECT_EQ(backend_table[0].suffixes, (std::vector<std::string>{"o=a", "o=b"}));
  EXPECT_EQ(backend_table[1].suffixes, (std::vector<std::string>{"o=c", "o=d"}));
}

TEST_F(ConfigRead, LineNumbersGoOnAfterAnInclude) {
  write("sub.conf", "\n\n\nsuffix o=s\n");
  const std::string f = path("test.conf");
  EXPECT_EQ(logged("include " + path("sub.conf") + "\n\nsuffix o=x\ninclude nowhere.conf\n" +
                   "suffix o=y\n"),
            path("sub.conf") + ": line 4: suffix line must appear inside a database definition\n" +
                f + ": line 3: suffix line must appear inside a database definition\n" + f +
                ": line 4: could not open config file \"nowhere.conf\" - absolute path? (No such "
                "file or directory)\n" +
                f + ": line 5: suffix line must appear inside a database definition\n");
  // One misplaced suffix in the included file, two in the outer file and the include that failed.
  EXPECT_EQ(errors_, 4);
}

// The tokeniser deletes backslashes, so a Windows path survives only if they are turned into
// slashes before the line is split. That is done for include and directory lines; on the suffix
// line o=a\b becomes o=ab.
TEST_F(ConfigRead, WindowsPathsOnIncludeAndDirectoryLines) {
  write("sub.conf", "database ldbm\n");
  std::string windows = path("sub.conf");
  for (char& c : windows) {
    if (c == '/') c = '\\';
  }
  Backend* be = read("include " + windows + "\ndirectory C:\\quarvel\\db\nsuffix o=a\\b\n");
  ASSERT_NE(be, nullptr);
  EXPECT_EQ(ldbm_directory(be), "C:/quarvel/db");
  EXPECT_EQ(be->suffixes, std::vector<std::string>{"o=ab"});  // other lines drop them
}

TEST_F(ConfigRead, RootPasswordIsMaskedInTheLog) {
  std::string log = logged("database ldbm\nrootpw   \"my secret\"\n", LOG_CONFIG);
  // The logged line is not the line as written: the run of blanks after rootpw is gone, and the
  // quoted value, including its space, is replaced as a whole.
  EXPECT_NE(log.find("line 2 (rootpw ***)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("line 1 (database ldbm)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("reading config file " + path("test.conf") + "\n"), std::string::npos);
  // Searches for the second word of the password, which would be left over if masking stopped at
  // the first space inside the quotes.
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
  // Masking affects the log alone; the stored password is complete and without its quotes.
  EXPECT_EQ(backend_table[0].root_password, "my secret");
}

TEST_F(ConfigRead, ReplicaCredentialsAreMaskedAndOnlyTheHostIsKept) {
  std::string log = logged(
      "database ldbm\n"
      "replica host=10.1.0.2:389 binddn=\"cn=feed, o=ab\" credentials=\"top secret\"\n",
      LOG_CONFIG);
  // Only the value of credentials is hidden, the other words appear as written with their quotes.
  // The closing parenthesis right after the stars shows that nothing of the quoted value follows
  // them.
  EXPECT_NE(log.find("line 2 (replica host=10.1.0.2:389 binddn=\"cn=feed, o=ab\" credentials=***)"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
  EXPECT_EQ(backend_table[0].replicas, std::vector<std::string>{"10.1.0.2:389"});
}

TEST_F(ConfigRead, ConfigLinesAreNotLoggedAtTheStartupMask) {
  // Reads a password line under the default mask of logged: configuration lines appear only when
  // the mask asks for them, as LOG_CONFIG does in the tests above.
  EXPECT_EQ(logged("database ldbm\nrootpw x\n"), "");
}

// A missing argument is an error of its line, also where the line would be misplaced.
TEST_F(ConfigRead, MissingArgumentsAreErrors) {
  // The messages show the directive in lower case even where the line has "Rootpw", because names
  // are matched without regard to case and the usage text is fixed.
  const std::pair<const char*, const char*> cases[] = {
      {"database", "missing type in \"database <type>\" line"},
      {"sizelimit", "missing limit in \"sizelimit <limit>\" line"},
      {"timelimit", "missing limit in \"timelimit <limit>\" line"},
      {"idletimeout", "missing seconds in \"idletimeout <seconds>\" line"},
      {"suffix", "missing dn in \"suffix <dn>\" line"},  // even outside a definition
      {"rootdn", "missing dn in \"rootdn <dn>\" line"},
      {"Rootpw", "missing passwd in \"rootpw <passwd>\" line"},
      {"readonly", "missing on|off in \"readonly <on|off>\" line"},
      {"referral", "missing URL in \"referral <URL>\" line"},
      {"objectclass", "missing name in \"objectclass <ocname>\" line"},
      {"attribute", "missing name in \"attribute <name>+ <syntax>\""},
      {"schemacheck", "missing on|off in \"schemacheck <on|off>\" line"},
      {"access", "no access clause(s) specified in access line"},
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
    for (const char* before : {"\n", "database ldbm\n"}) {
      reset_settings();
      const std::string out = written(std::string(before) + directive + "\n");
      // Looks for the message anywhere in the output rather than comparing the whole, so further
      // lines written for the same mistake do not matter.
      EXPECT_NE(out.find(f + ": line 2: " + message + "\n"), std::string::npos)
          << directive << " after " << before << out;
      // Exactly one error: a "suffix" without its argument outside a definition is reported for
      // the argument and not a second time for its place.
      EXPECT_EQ(errors_, 1) << directive;
    }
  }
}

// Every mistake of a line is an error naming the file and the line; that line does
// nothing and the reading goes on (the case's next line, "sizelimit 7", is taken).
TEST_F(ConfigRead, MistakesAreErrorsNamingTheFileAndLine) {
  struct Case {
    bool inside;  // the line follows "database ldbm"
    std::string line;
    std::string message;  // the first line written, after "<file>: line <n>: "
  };
  // Shared pieces of the range messages. The full text is this, the usage of the directive, the
  // word that was given and the allowed range, for example any for limits that accept -1.
  const std::string number = "expecting a number in \"";
  const std::string any = " (from -1 to 2147483647)";
  // Suggestions come only for near misses: "databse" gets one, "frobnicate" and the short "ab" do
  // not. Inside a definition the candidates include the general directives and those of the
  // database type, as "acess" and "directroy" show. Numbers must be clean and in range: "50x", a
  // quoted " 5" and 99999999999, which is above 2147483647, are refused.
  std::vector<Case> cases = {
      // Unknown words, with the closest directive where one is close.
      {false, "databse ldbm",
       "unknown directive \"databse\" outside database definition (did you mean \"database\"?)"},
      {false, "acess to attrs=userpassword by * none",
       "unknown directive \"acess\" outside database definition (did you mean \"access\"?)"},
      {false, "Suffixes o=a",
       "unknown directive \"Suffixes\" outside database definition (did you mean \"suffix\"?)"},
      {false, "sizelimitx 5",
       "unknown directive \"sizelimitx\" outside database definition (did you mean "
       "\"sizelimit\"?)"},
      {false, "frobnicate 1", "unknown directive \"frobnicate\" outside database definition"},
      {false, "ab 1", "unknown directive \"ab\" outside database definition"},
      {true, "acess to * by * read",
       "unknown directive \"acess\" in ldbm database definition (did you mean \"access\"?)"},
      {true, "directroy db",
       "unknown directive \"directroy\" in ldbm database definition (did you mean "
       "\"directory\"?)"},
      {true, "cachsize 10",
       "unknown directive \"cachsize\" in ldbm database definition (did you mean "
       "\"cachesize\"?)"},
      {true, "suffixes o=a",
       "unknown directive \"suffixes\" in ldbm database definition (did you mean \"suffix\"?)"},
      // Values that mean nothing.
      {false, "ldapv3 true", "expecting on or off in \"ldapv3 <on|off>\" line, got \"true\""},
      {false, "tlsverifyclient maybe",
       "expecting never, allow or demand in \"tlsverifyclient <never|allow|demand>\" line, got "
       "\"maybe\""},
      {false, "tlsprotocolmin 1.1",
       "expecting 1.2 or 1.3 in \"tlsprotocolmin <1.2|1.3>\" line, got \"1.1\""},
      {false, "schemacheck of", "expecting on or off in \"schemacheck <on|off>\" line, got \"of\""},
      {false, "allowunauthbind 1",
       "expecting on or off in \"allowunauthbind <on|off>\" line, got \"1\""},
      {true, "readonly yes", "expecting on or off in \"readonly <on|off>\" line, got \"yes\""},
      {true, "lastmod 1", "expecting on or off in \"lastmod <on|off>\" line, got \"1\""},
      {false, "sizelimit abc", number + "sizelimit <limit>\" line, got \"abc\"" + any},
      {true, "sizelimit -5", number + "sizelimit <limit>\" line, got \"-5\"" + any},
      {true, "sizelimit 50x", number + "sizelimit <limit>\" line, got \"50x\"" + any},
      {true, "sizelimit \" 5\"", number + "sizelimit <limit>\" line, got \" 5\"" + any},
      {false, "timelimit 99999999999",
       number + "timelimit <limit>\" line, got \"99999999999\"" + any},
      {false, "idletimeout -3",
       number + "idletimeout <seconds>\" line, got \"-3\" (from 0 to 2147483647)"},
      {false, "loglevel lots", number + "loglevel <level>\" line, got \"lots\"" + any},
      {true, "mode 9999", number + "mode <mode>\" line, got \"9999\" (from 0 to 0777)"},
      {true, "mode rw", number + "mode <mode>\" line, got \"rw\" (from 0 to 0777)"},
      {true, "cachesize 0", number + "cachesize <size>\" line, got \"0\" (from 1 to 2147483647)"},
      {true, "dbcachesize -1",
       number + "dbcachesize <size>\" line, got \"-1\" (from 0 to 2147483647)"},
      {true, "index cn foo", "unknown index type \"foo\""},
      {true, "index cn, sn eq",
       "extra junk after \"index <attr> [pres,eq,approx,sub]\" line (a list has no spaces: "
       "\"cn,sn eq,sub\")"},
      {false, "defaultaccess sometimes",
       "bad access \"sometimes\" expecting [self]{none|compare|read|write}"},
      {true, "rootpw {SSHA512}not-base64!",
       "malformed hash in \"rootpw <passwd>\" line, expecting the scheme's base64 digest (or "
       "crypt hash) or a clear-text password"},
      {false, "attribute cn foo", "unknown syntax \"foo\" in attribute line"},
      // Access rules that do not parse.
      {true, "access to dn=[a by * read", "regular expression \"[a\" bad because of Missing ]"},
      {true, "access to * by addr=*1 read", "regular expression \"*1\" bad: Empty closure"},
      {false, "access to * by * wirte", "expecting <access> got \"wirte\""},
      {false, "access by * read", "to clause required before by clause in access line"},
      // Lines that cannot be taken as written, or not where they stand.
      {true, "suffix \"o=a", "unterminated quote (a \" without its closing \")"},
      {true, "rootdn cn=Manager, o=Example",
       "extra cruft after <dn> in \"rootdn cn=Manager,\" line (a value with spaces goes in "
       "double quotes)"},
      {true, "sizelimit 1 2",
       "extra cruft after <limit> in \"sizelimit 1\" line (a value with spaces goes in double "
       "quotes)"},
      {false, "suffix o=a", "suffix line must appear inside a database definition"},
      {false, "RootDN cn=x", "rootdn line must appear inside a database definition"},
      {false, "replica host=h", "replica line must appear inside a database definition"},
      {true, "replica binddn=x", "missing host in \"replica\" line, expecting host=<host[:port]>"},
      // Files that cannot be read.
      {false, "include nowhere.conf",
       "could not open config file \"nowhere.conf\" - absolute path? (No such file or "
       "directory)"},
      {false, "include " + folder_,
       "could not open config file \"" + folder_ + "\" - absolute path? (a folder, not a file)"},
      {false, "include /dev/null",
       "could not open config file \"/dev/null\" - absolute path? (not a regular file)"},
  };
  // File modes do not stop the superuser, so the locked file would be read there, no error would
  // come and the case would fail.
  if (geteuid() != 0) {  // the superuser reads any file
    const std::string locked = write("locked.conf", "sizelimit 1\n");
    chmod(locked.c_str(), 0);
    cases.push_back(
        {false, "include " + locked,
         "could not open config file \"" + locked + "\" - absolute path? (Permission denied)"});
  }
  const std::string f = path("test.conf");
  for (const Case& c : cases) {
    reset_settings();
    // The line after the mistake is the probe: it must still take effect, which also shows that an
    // unterminated quote does not swallow the line that follows.
    const std::string text =
        std::string(c.inside ? "database ldbm\n" : "") + c.line + "\nsizelimit 7\n";
    const std::string out = written(text);
    const std::string at = f + ": line " + (c.inside ? "2" : "1") + ": ";
    // Compares the first line alone, since some mistakes write more after it. With no output at
    // all find returns npos, adding 1 wraps to 0, and the comparison fails with an empty string.
    EXPECT_EQ(out.substr(0, out.find('\n') + 1), at + c.message + "\n") << c.line;
    EXPECT_EQ(errors_, 1) << c.line;
    // The probe sets the limit of the definition or the global one, depending on where it stands.
    // Using at makes a missing definition throw instead of reading outside the table.
    const int limit = c.inside ? backend_table.at(0).size_limit : global_size_limit;
    EXPECT_EQ(limit, 7) << c.line;
  }
}

TEST_F(ConfigRead, EveryErrorIsReportedAndItsLineDoesNothing) {
  const std::string f = path("test.conf");
  const std::string out = written(
      "ldapv3 true\n"
      "sizelimit 9\n"
      "databse ldbm\n"
      "database ldbm\n"
      "suffix o=a\n"
      "acess to * by * write\n"
      "access to * by * read\n"
      "readonly maybe\n");
  EXPECT_EQ(errors_, 4) << out;
  EXPECT_NE(out.find(f + ": line 1: "), std::string::npos) << out;
  EXPECT_NE(out.find(f + ": line 3: "), std::string::npos) << out;
  EXPECT_NE(out.find(f + ": line 6: "), std::string::npos) << out;
  EXPECT_NE(out.find(f + ": line 8: "), std::string::npos) << out;
  EXPECT_EQ(ldapv3_enabled, 0);
  EXPECT_EQ(global_size_limit, 9);
  ASSERT_EQ(backend_count(), 1);
  // The misspelt rule would have granted write to everyone; it is dropped whole, and the read rule
  // after it remains.
  EXPECT_EQ(backend_table[0].acl.size(), 1u);  // only the rule that parsed
  EXPECT_EQ(backend_table[0].read_only, 0);
}

TEST_F(ConfigRead, TooManyTokensIsAnErrorOfItsLine) {
  std::string line = "access to *";
  // Three words and 40 times three more make 123, above the limit of 100.
  for (int i = 0; i < 40; ++i) line += " by * read";
  const std::string out = written(line + "\nsizelimit 3\n");
  // Both lines belong to one error. Within a read that counts errors the line is given up and the
  // reading goes on, whereas a direct call of config_tokenize with too many words ends the
  // process.
  EXPECT_EQ(out, "Too many tokens (max 100)\n" + path("test.conf") + ": line 1: too many words\n");
  EXPECT_EQ(errors_, 1);
  EXPECT_EQ(global_size_limit, 3);
  // The first hundred words would have made usable rules, but none of them is kept: a rule cut
  // short could grant something other than what was written.
  EXPECT_TRUE(global_acl.empty());
}

TEST_F(ConfigRead, ANulByteIsAnError) {
  const std::string f = path("test.conf");
  // The length is given because the text holds a NUL, where the constructor without a length would
  // stop. It is 18 characters, the NUL, 23 more and the newline, 43 in all; a changed text needs a
  // new count.
  EXPECT_EQ(written(std::string("referral ldap://a/\0 access to * by * write\n", 43)),
            f + ": line 1: the line holds a NUL byte\n");
  EXPECT_EQ(errors_, 1);
  // The part before the NUL is a complete referral line, yet it is not taken, as the line counts
  // as a whole.
  EXPECT_FALSE(default_referral.has_value());
}

TEST_F(ConfigRead, AnUnknownDatabaseTypeSkipsItsDefinition) {
  const std::string f = path("test.conf");
  // One error for the type: the lines of its definition are not reported one by one.
  EXPECT_EQ(written("database bdb\ndirectory x\nsuffix o=b\ndatabase ldbm\nsuffix o=a\n"),
            f + ": line 1: Unrecognized database type (bdb), expecting \"ldbm\"\n");
  EXPECT_EQ(errors_, 1);
  ASSERT_EQ(backend_count(), 1);
  EXPECT_EQ(backend_table[0].suffixes, std::vector<std::string>{"o=a"});
}

// The nesting limit is what ends the recursion. The include that goes too deep is the one error;
// the levels above it return normally and add none, so the count is 1 and not one per level.
TEST_F(ConfigRead, AFileThatIncludesItselfIsAnError) {
  const std::string loop = path("loop.conf");
  write("loop.conf", "include " + loop + "\n");
  const std::string out = written("include " + loop + "\n");
  EXPECT_NE(out.find(loop + ": line 1: include of \"" + loop + "\" nested more than 16 deep"),
            std::string::npos)
      << out;
  EXPECT_EQ(errors_, 1);
}

// The checks of a whole configuration: every definition has a suffix of its own.
TEST_F(ConfigRead, DefinitionsWithoutASuffixOrWithAnotherOnesSuffix) {
  const std::string f = path("test.conf");
  struct Case {
    std::string text;
    std::string written;
    int errors;
  };
  // Two suffixes are the same when their normal forms agree regardless of case: "o=x, c=us" equals
  // o=x,c=US. Messages quote the suffix as written. A repeated suffix is reported at its own line,
  // a missing one at the "database" line, since there is no suffix line to name.
  const Case cases[] = {
      {"database ldbm\nsuffix o=a\n", "", 0},
      {"database ldbm\ndirectory db\n",
       f + ": line 1: database without a suffix (expecting a \"suffix <dn>\" line after its "
           "\"database\" line)\n",
       1},
      {"database ldbm\nsuffix o=a\ndatabase ldbm\nsuffix \"O=A\"\nsuffix o=b\n",
       f + ": line 4: suffix \"O=A\" is already the suffix of the database of " + f + " line 1\n",
       1},
      {"database ldbm\nsuffix o=a\nsuffix \"o=a\"\n",
       f + ": line 3: suffix \"o=a\" given twice for this database\n", 1},
      {"database ldbm\nsuffix \"o=x, c=us\"\ndatabase ldbm\nsuffix o=x,c=US\nsuffix o=y\n",
       f + ": line 4: suffix \"o=x,c=US\" is already the suffix of the database of " + f +
           " line 1\n",
       1},
  };
  for (const Case& c : cases) {
    reset_settings();
    // The second argument selects the whole read, because the plain one does not make these
    // checks.
    EXPECT_EQ(written(c.text, true), c.written) << c.text;
    EXPECT_EQ(errors_, c.errors) << c.text;
  }
}

// There is no line to blame when the main file itself fails, so the message has no line number and
// the reason follows on a second line after the path. An include that fails puts both into one
// message with its line.
TEST_F(ConfigRead, AMainFileThatCannotBeRead) {
  const std::string missing = path("missing.conf");
  EXPECT_EQ(written_main(missing), "could not open config file \"" + missing +
                                       "\" - absolute path?\n" + missing +
                                       ": No such file or directory\n");
  EXPECT_EQ(written_main(folder_), "could not open config file \"" + folder_ +
                                       "\" - absolute path?\n" + folder_ +
                                       ": a folder, not a file\n");
}

// Outside config_read (no error count), an error ends the process with status 1.
TEST_F(ConfigReadDeath, OutsideAWholeReadAnErrorEndsTheProcess) {
  // The file is written before the death test starts, so its path is known both to the child that
  // reads it and to the expected message.
  const std::string f = write("bad.conf", "sizelimit lots\n");
  // regex_literal lets the message be matched as plain text, and the match may end early: the
  // pattern stops before the part that quotes the bad value.
  EXPECT_EXIT(
      {
        Backend* current = nullptr;
        config_read_file(f, &current, nullptr);
      },
      testing::ExitedWithCode(1),
      regex_literal(f + ": line 1: expecting a number in \"sizelimit <limit>\" line"));
}

}  // namespace
}  // namespace quarvel
