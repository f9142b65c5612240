// Tests of the ldbm database set-up: defaults, built-in index definitions, the
// "index" line and the other directives of an ldbm database definition.
#include "backend/ldbm/ldbm_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/ldbm/index_spec.h"
#include "backend/ldbm/ldbm.h"
#include "backend/ldbm/ldbm_private.h"
#include "model/settings.h"
#include "model/syntax.h"
#include "platform/fatal_exit.h"
#include "platform/program_folders.h"
#include "platform/test_text.h"

namespace quarvel {
namespace {

// Gives each test a backend fresh from ldbm_init. Tests feed it directive lines through config(),
// which captures the messages and turns a fatal exit into a flag, then read the effect from li_ or
// through mask(). The attribute syntax table is shared by the whole process, so it is cleared on
// both sides of a test.
class LdbmConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    console_mode = true;  // the messages of bad values are logged on standard error
    // Must come before ldbm_init, which enters the syntax of "dn" in this table.
    attr_syntax_table_clear();
    ldbm_init(&be_);
    li_ = ldbm_private(&be_);
  }
  void TearDown() override {
    ldbm_private_free(li_);
    attr_syntax_table_clear();
  }

  // Runs the directive line (words separated by single spaces) and returns what it
  // wrote to standard error; failed_ tells whether the line was an error (it left
  // through fatal_exit), result_ is what ldbm_config returned otherwise.
  std::string config(const std::string& line, int lineno = 3) {
    Words w(line);
    testing::internal::CaptureStderr();
    // Throwing carries control out of ldbm_config at the point of the fatal exit, so the test
    // process goes on and the rest of the directive is not run.
    FatalExitHook previous = set_fatal_exit_hook([](int) { throw LineFailed{}; });
    failed_ = false;
    try {
      // When the line fails, no assignment happens and result_ keeps its earlier value; look at
      // failed_ first.
      result_ = ldbm_config(&be_, "t.conf", lineno, w.argc(), w.argv());
    } catch (const LineFailed&) {
      failed_ = true;
    }
    // Reached on both paths, since the catch above swallows LineFailed; otherwise the throwing
    // hook would stay set for later code.
    set_fatal_exit_hook(previous);
    // The lines without the log's time stamps.
    std::string out, written = testing::internal::GetCapturedStderr();
    // Logged lines carry a stamp that ends at the first tab, while lines written with fprintf have
    // no tab and are kept whole. A last line without a newline ends at the end of the text.
    for (size_t at = 0; at < written.size();) {
      size_t end = written.find('\n', at);
      end = end == std::string::npos ? written.size() : end + 1;
      std::string line = written.substr(at, end - at);
      const size_t tab = line.find('\t');
      out += tab == std::string::npos ? line : line.substr(tab + 1);
      at = end;
    }
    return out;
  }
  struct LineFailed {};
  // The mask of the attribute's definition, or -1 when it has none.
  int mask(const std::string& attr) {
    const IndexSpec* def = index_spec_find(li_, attr);
    // 0 and -1 differ: a definition made with "none" exists with an empty mask.
    return def == nullptr ? -1 : def->mask;
  }

  Backend be_;
  LdbmPrivate* li_ = nullptr;
  bool failed_ = false;
  int result_ = 0;
};

TEST_F(LdbmConfig, Defaults) {
  EXPECT_EQ(li_->next_id, -1);
  EXPECT_EQ(li_->entry_cache.max_entries, 1000);
  EXPECT_EQ(li_->db_cache_bytes, 100000);
  EXPECT_EQ(li_->file_mode, 0600);
  EXPECT_EQ(li_->directory, ".");
  // The bits are presence 1, equality 2, approx 4, substring 8 and built-in 0x20, so "sub" gives
  // 0x28 here, "eq" 0x22 and "pres,eq" 0x23.
  EXPECT_EQ(mask("dn"), 0x28);
  EXPECT_EQ(mask("ID2CHILDREN"), 0x22);
  EXPECT_EQ(mask("objectClass"), 0x23);
  EXPECT_EQ(mask("default"), -1);
  EXPECT_EQ(attr_type_syntax("dn"), 17);
  // A definition copies the syntax when it is made, so this holds only because ldbm_init parses
  // the "dn" attribute line before it adds the index.
  EXPECT_EQ(index_spec_find(li_, "dn")->syntax, 17);
}

TEST_F(LdbmConfig, IndexLines) {
  struct Case {
    std::vector<std::string> lines;
    std::vector<std::pair<std::string, int>> masks;
    std::string messages;
    bool failed = false;  // the last line is an error (and defines nothing)
  };
  // The message spells the name as the rejected second line does, not as the definition that
  // stays.
  const std::string dup = "t.conf: line 3: duplicate index definition for attr \"CN\" (ignored)\n";
  // Kinds add up as bits: "eq,sub" is 2 + 8 = 10. A built-in definition takes new kinds in, so
  // approx turns 0x23 into 0x27, and "none" adds nothing. Within a list "none" resets what came
  // before it: "eq,none" ends at 0 with a message, "none,eq" at 2 without one. Kinds match by
  // their first letters, so "presence" passes but "pr" is too short. The failing lines exit before
  // anything is inserted, hence -1.
  const Case cases[] = {
      {{"index cn"}, {{"cn", 0x0f}}, ""},
      {{"index cn,sn eq,sub"}, {{"cn", 10}, {"sn", 10}}, ""},
      {{"index objectclass approx"}, {{"objectclass", 0x27}}, ""},
      {{"index objectclass none"}, {{"objectclass", 0x23}}, ""},
      {{"index cn eq", "index CN sub"}, {{"cn", 2}}, dup},
      {{"index cn eq,none"},
       {{"cn", 0}},
       "t.conf: line 3: index type \"none\" cannot be combined with other types\n"},
      {{"index cn none,eq"}, {{"cn", 2}}, ""},
      {{"index cn presence,equality,substrings"}, {{"cn", 11}}, ""},
      {{"index cn PRES,Approx"}, {{"cn", 5}}, ""},
      {{"index cn pr,eq"},
       {{"cn", -1}},
       "t.conf: line 3: unknown index type \"pr\"\n"
       "valid index types are \"pres\", \"eq\", \"approx\", or \"sub\"\n",
       true},
      {{"index default pres,eq"}, {{"default", 3}, {"cn", -1}}, ""},
      {{"index ,cn,,sn, eq"}, {{"cn", 2}, {"sn", 2}}, ""},
      {{"index cn eq extra words"},
       {{"cn", -1}},
       "t.conf: line 3: extra junk after \"index <attr> [pres,eq,approx,sub]\" line (a list "
       "has no spaces: \"cn,sn eq,sub\")\n",
       true},
  };
  for (const Case& c : cases) {
    // Definitions pile up in the record, so each case needs a new one. The pair leaves the fixture
    // set up, ready for the framework's own TearDown.
    TearDown();
    SetUp();
    std::string messages;
    for (const std::string& line : c.lines) messages += config(line);
    EXPECT_EQ(messages, c.messages) << c.lines[0];
    EXPECT_EQ(failed_, c.failed) << c.lines[0];
    for (const auto& [attr, m] : c.masks) EXPECT_EQ(mask(attr), m) << c.lines[0] << " " << attr;
  }
}

// The "ces" line precedes the index line and the "tel" line follows it, so cn gets syntax 2 while
// sn keeps the default 1.
TEST_F(LdbmConfig, IndexKeepsTheSyntaxKnownWhenMade) {
  std::vector<std::string> ces = {"cn", "ces"};
  parse_attribute_line("t.conf", 1, ces);
  config("index cn,sn eq");
  std::vector<std::string> tel = {"sn", "tel"};
  parse_attribute_line("t.conf", 2, tel);
  EXPECT_EQ(index_spec_find(li_, "cn")->syntax, 2);
  EXPECT_EQ(index_spec_find(li_, "sn")->syntax, 1);
}

TEST_F(LdbmConfig, OtherDirectives) {
  // The prefix selects the base: 0644 is octal, 6*64 + 4*8 + 4 = 420, and 0x1a0 is 416, the same
  // as 0640. "0" must stay last, because the loop of bad values expects the mode to be 0 still.
  const std::pair<const char*, int> modes[] = {
      {"0644", 420}, {"0x1ff", 511}, {"0640", 0640}, {"0x1a0", 0640}, {"0", 0}};
  for (const auto& [arg, value] : modes) {
    EXPECT_EQ(config(std::string("mode ") + arg), "");
    EXPECT_FALSE(failed_) << arg;
    EXPECT_EQ(li_->file_mode, value) << arg;
  }
  // Not a mode: an error, and the mode stays.
  for (const char* arg : {"644", "abc", "-1", "0644x", "01000"}) {
    // "644" has no leading zero, so it is decimal and above the limit of 0777, which is 511;
    // "01000" is octal for 512, just one too many.
    EXPECT_EQ(config(std::string("mode ") + arg),
              std::string("t.conf: line 3: expecting a number in \"mode <mode>\" line, got \"") +
                  arg + "\" (from 0 to 0777)\n");
    EXPECT_TRUE(failed_) << arg;
    EXPECT_EQ(li_->file_mode, 0) << arg;
  }
  // The keyword matches in any case, and a repeated directive replaces the earlier value.
  config("Directory /var/db");
  config("directory db2");
  EXPECT_EQ(li_->directory, "db2");
  // 1 is the smallest entry cache accepted, whereas dbcachesize below also takes 0.
  config("cachesize 1");
  EXPECT_EQ(li_->entry_cache.max_entries, 1);
  config("cachesize 20");
  EXPECT_EQ(li_->entry_cache.max_entries, 20);
  EXPECT_EQ(config("CACHESIZE lots"),
            "t.conf: line 3: expecting a number in \"cachesize <size>\" line, got \"lots\" (from 1 "
            "to 2147483647)\n");
  EXPECT_TRUE(failed_);
  EXPECT_EQ(li_->entry_cache.max_entries, 20);
  config("dbcachesize 4096");
  EXPECT_EQ(li_->db_cache_bytes, 4096);
  config("dbcachesize 0");
  EXPECT_EQ(li_->db_cache_bytes, 0);
  config("diskreserve 1048576");
  EXPECT_EQ(li_->disk_reserve_bytes, 1048576);
  // Unit suffixes are not understood. The upper limit in the message is LONG_MAX, here that of a
  // 64-bit long.
  EXPECT_EQ(
      config("diskreserve 1M"),
      "t.conf: line 3: expecting a number in \"diskreserve <bytes>\" line, got \"1M\" (from 0 "
      "to 9223372036854775807)\n");
  EXPECT_TRUE(failed_);
  EXPECT_EQ(li_->disk_reserve_bytes, 1048576);
  // Not a directive of this type: said by the result, reported by the reader.
  EXPECT_EQ(config("lastmod on", 9), "");
  EXPECT_FALSE(failed_);
  EXPECT_EQ(result_, 1);
}

TEST_F(LdbmConfig, TrivialOperations) {
  EXPECT_EQ(ldbm_abandon(&be_, Requester{}, 5), 0);
  EXPECT_EQ(ldbm_unbind(&be_, Requester{}), 0);
}

using LdbmConfigDeath = LdbmConfig;

TEST_F(LdbmConfigDeath, MissingArgumentsEndTheProcess) {
  const std::pair<const char*, const char*> cases[] = {
      {"directory", "missing dir in \"directory <dir>\" line"},
      {"mode", "missing mode in \"mode <mode>\" line"},
      {"index", "missing attr in \"index <attr> [pres,eq,approx,sub]\" line"},
      {"cachesize", "missing size in \"cachesize <size>\" line"},
      {"dbcachesize", "missing size in \"dbcachesize <size>\" line"},
      {"diskreserve", "missing size in \"diskreserve <bytes>\" line"},
  };
  for (const auto& [directive, message] : cases) {
    Words w(directive);
    // Called directly, not through config(), whose hook would throw instead of exiting.
    // EXPECT_EXIT runs the call in a child process, so the loop can go on to the next directive.
    EXPECT_EXIT(ldbm_config(&be_, "t.conf", 4, w.argc(), w.argv()), testing::ExitedWithCode(1),
                regex_literal(std::string("t.conf: line 4: ") + message + "\n"))
        << directive;
  }
}

TEST_F(LdbmConfigDeath, NoPrivateRecord) {
  // Without ldbm_init the private record is null, which ldbm_config tests before it looks at any
  // directive.
  Backend bare;
  Words w("directory x");
  EXPECT_EXIT(ldbm_config(&bare, "t.conf", 2, w.argc(), w.argv()), testing::ExitedWithCode(1),
              regex_literal("t.conf: line 2: ldbm backend info is null!\n"));
}

TEST_F(LdbmConfig, NewLdbmDefinitionThroughTheRegistry) {
  // Set before backend_new, because the new definition takes its limits from these globals.
  global_size_limit = 50;
  global_time_limit = 60;
  backend_table.clear();
  ldbm_register_type();
  // The type is found in any case, but the definition carries the registered spelling "ldbm".
  Backend* be = backend_new("LDBM");
  EXPECT_EQ(be->type, "ldbm");
  EXPECT_EQ(be->size_limit, 50);
  EXPECT_EQ(be->time_limit, 60);
  EXPECT_NE(be->private_data, nullptr);  // the init operation ran
  EXPECT_EQ(be->bind, &ldbm_bind);
  EXPECT_EQ(be->unbind, &ldbm_unbind);
  EXPECT_EQ(be->search, &ldbm_search);
  EXPECT_EQ(be->compare, &ldbm_compare);
  EXPECT_EQ(be->modify, &ldbm_modify);
  EXPECT_EQ(be->modrdn, &ldbm_modrdn);
  EXPECT_EQ(be->add, &ldbm_add);
  EXPECT_EQ(be->del, &ldbm_delete);
  EXPECT_EQ(be->abandon, &ldbm_abandon);
  EXPECT_EQ(be->config, &ldbm_config);
  EXPECT_EQ(be->init, &ldbm_init);
  EXPECT_EQ(be->close, &ldbm_close);
  EXPECT_EQ(be->unbind(be, Requester{}), 0);

  // Ends the life of be, so it follows the last use of it. The fixture's own be_ is not in the
  // table and is freed by TearDown.
  backend_table_clear();  // frees the private data through the type
  // Puts back the global limits changed above, so that later tests do not inherit 50 and 60.
  settings_reset_defaults();
}

}  // namespace
}  // namespace quarvel
