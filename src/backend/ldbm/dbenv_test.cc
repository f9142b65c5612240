// Tests of the database environment's open and of what stops updates: the folder's
// leftover region files, the next id raised above the stored ids, the disk reserve and
// a library failure that cannot be recovered from.
#include <db.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "backend/ldbm/ldbm_tool.h"
#include "backend/ldbm/ldbm_update_test_support.h"
#include "model/test_log_capture.h"

namespace quarvel {
namespace {

class LdbmEnvTest : public LdbmUpdateTest {
 protected:
  // Closes the database as a stop does (NEXTID written exactly) and forgets the next id.
  void close_database() {
    ASSERT_TRUE(ldbm_tool_close(&be_));
    MutexGuard guard(li_->next_id_lock);
    li_->next_id = -1;
    li_->next_id_on_disk = -1;
  }
  std::string open_database() {
    std::string error;
    EXPECT_EQ(ldbm_env_open(&be_, &error), 0) << error;
    return error;
  }
  std::string nextid_text() {
    std::ifstream f(folder_ + "/NEXTID");
    std::string text;
    std::getline(f, text);
    return text;
  }
  void write_file(const std::string& name, const std::string& text) {
    std::ofstream(folder_ + "/" + name, std::ios::binary) << text;
  }
};

// The state a power loss leaves of a folder an older server used: empty region files
// and a register holding the slot of a process that is gone.
TEST_F(LdbmEnvTest, RegionFilesAndARegisterLeftBehindAreRemovedAtOpen) {
  seed();
  close_database();
  for (const char* name : {"__db.001", "__db.002", "__db.003"}) write_file(name, "");
  write_file("__db.register", "               999999999\n");
  std::string log = capture_log(LOG_ANY, [&] { open_database(); });
  EXPECT_NE(log.find("removed the library's old region files of " + folder_), std::string::npos)
      << log;
  for (const auto& f : std::filesystem::directory_iterator(folder_)) {
    EXPECT_NE(f.path().filename().string().rfind("__db.", 0), 0u) << f.path();
  }
  EXPECT_EQ(cached_text("cn=a,o=org"), "dn: cn=a,o=org\nobjectclass: person\ncn: a\nsn: smith\n");
  ASSERT_EQ(add("cn=b,o=org", {{"objectclass", {"person"}}, {"cn", {"b"}}, {"sn", {"b"}}}), 0);
}

struct NextIdCase {
  const char* name;
  const char* file;  // NEXTID's text; null: no file
  EntryId next;      // the next id after the open (three entries stored, ids 1 to 3)
  bool logged;       // a repair line is written
};

const NextIdCase kNextIds[] = {
    {"Missing", nullptr, 4, true},      {"Behind", "2\n", 4, true},
    {"AtTheHighestId", "3\n", 4, true}, {"NotANumber", "abc\n", 4, true},
    {"Exact", "4\n", 4, false},         {"Ahead", "70\n", 70, false},
};

class NextIdRepair : public LdbmEnvTest, public ::testing::WithParamInterface<NextIdCase> {};

TEST_P(NextIdRepair, TheNextIdIsAboveEveryStoredId) {
  const NextIdCase& c = GetParam();
  seed();
  ASSERT_EQ(add("cn=c,o=org", {{"objectclass", {"person"}}, {"cn", {"c"}}, {"sn", {"c"}}}), 0);
  close_database();
  std::filesystem::remove(folder_ + "/NEXTID");
  if (c.file != nullptr) write_file("NEXTID", c.file);

  std::string log = capture_log(LOG_ANY, [&] { open_database(); });
  EXPECT_EQ(nextid_peek(&be_), c.next);
  EXPECT_EQ(log.find("but the highest entry id is 3: the next id is set to 4") != std::string::npos,
            c.logged)
      << log;
  if (c.logged) {
    EXPECT_EQ(nextid_text(), "4");
  }

  // The next add gets a new id and replaces nothing.
  ASSERT_EQ(add("cn=d,o=org", {{"objectclass", {"person"}}, {"cn", {"d"}}, {"sn", {"d"}}}), 0);
  EXPECT_EQ(id_of("cn=d,o=org"), c.next);
  EXPECT_EQ(id_of("cn=c,o=org"), 3u);
  EXPECT_NE(cached_text("cn=c,o=org"), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, NextIdRepair, ::testing::ValuesIn(kNextIds),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LdbmEnvTest, BelowTheDiskReserveUpdatesAreRefusedUntilThereIsRoomAgain) {
  seed();
  li_->disk_reserve_bytes = INT64_MAX;  // more than any file system has free
  std::string log = capture_log(LOG_ANY, [&] {
    for (const char* cn : {"x", "y"}) {
      ldbm_add(&be_, op_,
               make_entry(std::string("cn=") + cn + ",o=org",
                          {{"objectclass", {"person"}}, {"cn", {cn}}, {"sn", {cn}}}));
      std::vector<SentResult> r = results();
      clear_sent();
      ASSERT_EQ(r.size(), 1u);
      EXPECT_EQ(r[0].code, LDAP_UNWILLING_TO_PERFORM);
      EXPECT_EQ(r[0].text, "the database disk is full");
    }
    EXPECT_EQ(modify("cn=a,o=org", {mod(MOD_REPLACE, "sn", ValueArray{"jones"})}),
              LDAP_UNWILLING_TO_PERFORM);
    EXPECT_EQ(del("cn=a,o=org"), LDAP_UNWILLING_TO_PERFORM);
    EXPECT_EQ(modrdn("cn=a,o=org", "cn=z", 1), LDAP_UNWILLING_TO_PERFORM);
  });
  // Said once; nothing was written, reads go on.
  const std::string full = "ldbm: the disk of database folder " + folder_ + " is full (";
  EXPECT_NE(log.find(full), std::string::npos) << log;
  EXPECT_EQ(log.find(full), log.rfind(full)) << log;
  EXPECT_EQ(id_of("cn=x,o=org"), NO_ENTRY_ID);
  EXPECT_EQ(compare("cn=a,o=org", "sn", "smith"), LDAP_COMPARE_TRUE);

  li_->disk_reserve_bytes = 1;
  log = capture_log(LOG_ANY, [&] {
    EXPECT_EQ(add("cn=x,o=org", {{"objectclass", {"person"}}, {"cn", {"x"}}, {"sn", {"x"}}}), 0);
    EXPECT_EQ(add("cn=y,o=org", {{"objectclass", {"person"}}, {"cn", {"y"}}, {"sn", {"y"}}}), 0);
  });
  const std::string room = "ldbm: the disk of database folder " + folder_ + " has room again (";
  EXPECT_NE(log.find(room), std::string::npos) << log;
  EXPECT_EQ(log.find(room), log.rfind(room)) << log;
}

TEST_F(LdbmEnvTest, AFailureTheLibraryCannotRecoverFromStopsUpdatesAndReadsGoOn) {
  seed();
  auto* env = static_cast<DB_ENV*>(ldbm_env_handle(li_));
  ASSERT_NE(env, nullptr);
  std::string log = capture_log(LOG_ANY, [&] {
    ASSERT_EQ(env->set_flags(env, DB_PANIC_ENVIRONMENT, 1), 0);
    // The update that meets the failure is not done; every later one is refused.
    EXPECT_EQ(add("cn=x,o=org", {{"objectclass", {"person"}}, {"cn", {"x"}}, {"sn", {"x"}}}),
              LDAP_OPERATIONS_ERROR);
    std::vector<Modification> mods = {mod(MOD_REPLACE, "sn", ValueArray{"jones"})};
    ldbm_modify(&be_, op_, "cn=a,o=org", mods);
    std::vector<SentResult> r = results();
    clear_sent();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].code, LDAP_OPERATIONS_ERROR);
    EXPECT_EQ(r[0].text, "the database cannot be written until the server is restarted");
  });
  const std::string stopped = "the database in folder " + folder_ + " cannot be written any more (";
  EXPECT_NE(log.find(stopped), std::string::npos) << log;
  EXPECT_EQ(log.find(stopped), log.rfind(stopped)) << log;
  EXPECT_NE(log.find("run database recovery"), std::string::npos) << log;  // the library's text
  // What the entry cache holds is still served.
  EXPECT_EQ(compare("cn=a,o=org", "sn", "smith"), LDAP_COMPARE_TRUE);
  // (The library frees a panicked environment's memory only once the panic is gone.)
  ASSERT_EQ(env->set_flags(env, DB_PANIC_ENVIRONMENT, 0), 0);
}

}  // namespace
}  // namespace quarvel
