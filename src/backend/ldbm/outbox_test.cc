// The replication outbox: a change's record is kept with its commit, let go once it is
// in the log, and put into the log once at the next open when a run stopped first.
#include "backend/ldbm/outbox.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "backend/backend.h"
#include "backend/ldbm/dbenv.h"
#include "backend/ldbm/ldbm_txn.h"
#include "backend/ldbm/ldbm_update_test_support.h"
#include "backend/replog.h"

namespace quarvel {
namespace {

class OutboxTest : public LdbmUpdateTest {
 protected:
  void SetUp() override {
    LdbmUpdateTest::SetUp();
    log_path_ = folder_ + "/replog";
    be_.replog_file = log_path_;
    be_.replicas = {"r1:389"};
    std::string error;
    ASSERT_EQ(ldbm_env_open(&be_, &error), 0) << error;
    ASSERT_NE(outbox(), nullptr);
  }

  LdbmOutbox* outbox() { return ldbm_env_outbox(li_); }

  std::vector<std::pair<std::uint64_t, std::string>> kept() {
    std::vector<std::pair<std::uint64_t, std::string>> records;
    std::string error;
    EXPECT_EQ(outbox()->leftovers(&records, &error), 0) << error;
    return records;
  }

  std::string log_text() const {
    std::ifstream in(log_path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Commits a change whose record is kept in the outbox and never written to the log,
  // as when the server stops between the commit and the write. Returns the record.
  std::string commit_unwritten(const std::string& dn) {
    ReplogPending record;
    replog_pending_set(&record, &be_, dn, replog_delete_lines());
    LdbmTxn txn;
    EXPECT_EQ(ldbm_txn_begin(&be_, &txn), 0);
    txn.record = &record;
    EXPECT_EQ(ldbm_txn_commit(&txn), 0);
    std::string text = record.text;
    replog_before_answer(&record, false);  // the turn ends; nothing is written
    return text;
  }

  std::string log_path_;
};

TEST_F(OutboxTest, ARecordOfAnUndoneChangeLeavesNothing) {
  LdbmTxn txn;
  ASSERT_EQ(ldbm_txn_begin(&be_, &txn), 0);
  std::uint64_t key = 0;
  ASSERT_EQ(outbox()->put(&txn, "time: 1\ndn: cn=a\nchangetype: delete\n\n", &key), 0);
  ldbm_txn_abort(&txn);
  EXPECT_TRUE(kept().empty());
  EXPECT_EQ(log_text(), "");
}

TEST_F(OutboxTest, CommittedRecordsGoToTheLogInOrderAndAreLetGo) {
  for (const char* dn : {"o=org", "cn=a,o=org", "cn=b,o=org"}) {
    replog_pending_set(&op_.context.record, &be_, dn, "changetype: add\nobjectclass: top\n");
    replog_pending_finish(&op_.context.record,
                          ldbm_add(&be_, op_, make_entry(dn, {{"objectclass", {"top"}}})) == 0);
    EXPECT_EQ(take_code(), LDAP_SUCCESS);
    // In the log before the answer, then gone from the outbox.
    EXPECT_TRUE(kept().empty()) << dn;
    EXPECT_EQ(outbox()->held(), 0u);
  }
  const std::string log = log_text();
  size_t o = log.find("dn: o=org\n"), a = log.find("dn: cn=a,o=org\n"),
         b = log.find("dn: cn=b,o=org\n");
  ASSERT_NE(b, std::string::npos) << log;
  EXPECT_LT(o, a);
  EXPECT_LT(a, b);
  EXPECT_EQ(log.rfind("replica: r1:389\ntime: ", 0), 0u) << log;
}

TEST_F(OutboxTest, LeftoversAreMovedOnceAtTheNextOpenAfterWhatTheLogHolds) {
  const std::string first = commit_unwritten("cn=first,o=org");
  const std::string second = commit_unwritten("cn=second,o=org");
  const std::string third = commit_unwritten("cn=third,o=org");
  ASSERT_EQ(kept().size(), 3u);
  // The first was appended and synced; the run stopped before it was let go.
  { std::ofstream(log_path_, std::ios::binary | std::ios::app) << first; }
  ldbm_env_close(li_);
  std::string error;
  ASSERT_EQ(ldbm_env_open(&be_, &error), 0) << error;
  EXPECT_EQ(log_text(), first + second + third);
  EXPECT_TRUE(kept().empty());
  // A record kept after the move follows them, and another open moves nothing again.
  const std::string fourth = commit_unwritten("cn=fourth,o=org");
  ldbm_env_close(li_);
  ASSERT_EQ(ldbm_env_open(&be_, &error), 0) << error;
  ldbm_env_close(li_);
  ASSERT_EQ(ldbm_env_open(&be_, &error), 0) << error;
  EXPECT_EQ(log_text(), first + second + third + fourth);
}

// A record that cannot be written is not lost when the next one can: it goes into the
// log first, in its place, and the outbox keeps it until then.
TEST_F(OutboxTest, ARecordThatCouldNotBeWrittenGoesIntoTheLogBeforeTheNext) {
  auto add = [&](const char* dn) {
    replog_pending_set(&op_.context.record, &be_, dn, "changetype: add\nobjectclass: top\n");
    replog_pending_finish(&op_.context.record,
                          ldbm_add(&be_, op_, make_entry(dn, {{"objectclass", {"top"}}})) == 0);
    return take_code();
  };
  ASSERT_EQ(add("o=org"), LDAP_SUCCESS);
  // The log cannot take the next record (a full disk).
  const std::string saved = log_path_ + ".saved";
  ASSERT_EQ(rename(log_path_.c_str(), saved.c_str()), 0);
  ASSERT_EQ(symlink("/dev/full", log_path_.c_str()), 0);
  EXPECT_EQ(add("cn=a,o=org"), LDAP_OPERATIONS_ERROR);
  EXPECT_EQ(kept().size(), 1u);
  ASSERT_EQ(unlink(log_path_.c_str()), 0);
  ASSERT_EQ(rename(saved.c_str(), log_path_.c_str()), 0);
  EXPECT_EQ(add("cn=b,o=org"), LDAP_SUCCESS);
  const std::string log = log_text();
  size_t o = log.find("dn: o=org\n"), a = log.find("dn: cn=a,o=org\n"),
         b = log.find("dn: cn=b,o=org\n");
  ASSERT_NE(a, std::string::npos) << log;
  ASSERT_NE(b, std::string::npos) << log;
  EXPECT_LT(o, a);
  EXPECT_LT(a, b);
  EXPECT_EQ(log.find("dn: cn=a,o=org\n", a + 1), std::string::npos) << log;
  EXPECT_TRUE(kept().empty());
  EXPECT_TRUE(replog_backlog_drained());
}

// Adds on several threads at once: each record is in the log once, in the order of the
// commits, and the outbox lets every one of them go.
TEST_F(OutboxTest, RecordsOfConcurrentUpdatesAreEachInTheLogOnceAndLetGo) {
  replog_pending_set(&op_.context.record, &be_, "o=org", "changetype: add\nobjectclass: top\n");
  replog_pending_finish(&op_.context.record,
                        ldbm_add(&be_, op_, make_entry("o=org", {{"objectclass", {"top"}}})) == 0);
  constexpr int kThreads = 6;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        TestResponder op;
        op.dn = kRoot;
        const std::string dn = "cn=t" + std::to_string(t) + "-" + std::to_string(i) + ",o=org";
        replog_pending_set(&op.context.record, &be_, dn, "changetype: add\nobjectclass: top\n");
        replog_pending_finish(&op.context.record,
                              ldbm_add(&be_, op, make_entry(dn, {{"objectclass", {"top"}}})) == 0);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const SentResult& r : results()) EXPECT_EQ(r.code, LDAP_SUCCESS);
  EXPECT_TRUE(kept().empty());
  EXPECT_EQ(outbox()->held(), 0u);
  const std::string log = log_text();
  for (int t = 0; t < kThreads; ++t) {
    size_t last = 0;
    for (int i = 0; i < kEach; ++i) {
      const std::string line =
          "dn: cn=t" + std::to_string(t) + "-" + std::to_string(i) + ",o=org\n";
      const size_t at = log.find(line);
      ASSERT_NE(at, std::string::npos) << line;
      EXPECT_EQ(log.find(line, at + 1), std::string::npos) << line;
      EXPECT_GT(at, last) << line;  // each thread's adds in its order
      last = at;
    }
  }
}

TEST_F(OutboxTest, ADatabaseWithoutAReplicationLogHasNoOutbox) {
  ldbm_env_close(li_);
  std::filesystem::remove(folder_ + "/" + LDBM_OUTBOX_FILE + DB_FILE_SUFFIX);
  be_.replog_file.reset();
  std::string error;
  ASSERT_EQ(ldbm_env_open(&be_, &error), 0) << error;
  EXPECT_EQ(outbox(), nullptr);
  replog_pending_set(&op_.context.record, &be_, "o=org", "changetype: add\nobjectclass: top\n");
  replog_pending_finish(&op_.context.record,
                        ldbm_add(&be_, op_, make_entry("o=org", {{"objectclass", {"top"}}})) == 0);
  EXPECT_EQ(take_code(), LDAP_SUCCESS);
  EXPECT_FALSE(std::filesystem::exists(folder_ + "/" + LDBM_OUTBOX_FILE + DB_FILE_SUFFIX));
}

}  // namespace
}  // namespace quarvel
