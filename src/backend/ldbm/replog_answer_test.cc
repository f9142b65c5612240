// The replication record of an update is on disk before the database sends its success
// answer, and a failed update writes none.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "backend/backend.h"
#include "backend/ldbm/ldbm_update_test_support.h"
#include "backend/replog.h"

namespace quarvel {
namespace {

class ReplogBeforeAnswer : public LdbmUpdateTest {
 protected:
  static std::string log_text() {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Records the log as it stands when each answer goes out.
  static void watch(int code) { seen_.emplace_back(code, log_text()); }
  static inline std::string path_;
  static inline std::vector<std::pair<int, std::string>> seen_;
};

TEST_F(ReplogBeforeAnswer, TheRecordIsInTheLogWhenSuccessIsSent) {
  ASSERT_EQ(add("o=org", {{"objectclass", {"organization"}}, {"o", {"org"}}}), LDAP_SUCCESS);
  path_ = folder_ + "/replog";
  be_.replog_file = path_;
  be_.replicas = {"r1:389"};
  seen_.clear();
  op_.on_result = &watch;

  replog_pending_set(&op_.context.record, &be_, "cn=a,o=org", "changetype: add\ncn: a\n");
  replog_pending_finish(&op_.context.record,
                        ldbm_add(&be_, op_, make_entry("cn=a,o=org", {{"cn", {"a"}}})) == 0);
  // The same add again fails: no second record.
  replog_pending_set(&op_.context.record, &be_, "cn=a,o=org", "changetype: add\ncn: a\n");
  replog_pending_finish(&op_.context.record,
                        ldbm_add(&be_, op_, make_entry("cn=a,o=org", {{"cn", {"a"}}})) == 0);

  ASSERT_EQ(seen_.size(), 2u);
  const std::string record = "replica: r1:389\ntime: ";
  EXPECT_EQ(seen_[0].first, LDAP_SUCCESS);
  EXPECT_EQ(seen_[0].second.rfind(record, 0), 0u) << seen_[0].second;
  EXPECT_NE(seen_[0].second.find("dn: cn=a,o=org\nchangetype: add\ncn: a\n\n"), std::string::npos);
  EXPECT_EQ(seen_[1].first, LDAP_ALREADY_EXISTS);
  EXPECT_EQ(log_text(), seen_[0].second);
  be_.replog_file.reset();
}

// A record that cannot be written turns the success into operationsError: no client
// holds an acknowledgement of a change that no replica will get.
TEST_F(ReplogBeforeAnswer, ARecordThatCannotBeWrittenIsNotAcknowledged) {
  ASSERT_EQ(add("o=org", {{"objectclass", {"organization"}}, {"o", {"org"}}}), LDAP_SUCCESS);
  path_ = folder_ + "/full";
  ASSERT_EQ(symlink("/dev/full", path_.c_str()), 0);
  be_.replog_file = path_;
  std::vector<int> codes;
  op_.on_result = [&codes](int code) { codes.push_back(code); };
  replog_pending_set(&op_.context.record, &be_, "cn=b,o=org", "changetype: add\ncn: b\n");
  replog_pending_finish(&op_.context.record,
                        ldbm_add(&be_, op_, make_entry("cn=b,o=org", {{"cn", {"b"}}})) == 0);
  EXPECT_EQ(codes, std::vector<int>{LDAP_OPERATIONS_ERROR});
  be_.replog_file.reset();
}

TEST_F(ReplogBeforeAnswer, RecordsFollowTheOrderOfTheTurnsNotOfTheAnswers) {
  Backend be;
  be.replog_file = folder_ + "/ordered";
  std::promise<void> first_took_turn;
  std::promise<void> second_waits;
  ReplogPending first_record;
  ReplogPending second_record;
  std::thread first([&] {
    replog_pending_set(&first_record, &be, "cn=first", "changetype: delete\n");
    replog_take_turn(&first_record);
    first_took_turn.set_value();
    second_waits.get_future().wait();
    // The second answer is already waiting; this one goes out last but logs first.
    replog_before_answer(&first_record, true);
    replog_pending_finish(&first_record, true);
  });
  first_took_turn.get_future().wait();
  std::thread second([&] {
    replog_pending_set(&second_record, &be, "cn=second", "changetype: delete\n");
    replog_take_turn(&second_record);
    second_waits.set_value();
    replog_before_answer(&second_record, true);
    replog_pending_finish(&second_record, true);
  });
  first.join();
  second.join();
  std::ifstream in(*be.replog_file);
  std::stringstream text;
  text << in.rdbuf();
  size_t a = text.str().find("dn: cn=first\n");
  size_t b = text.str().find("dn: cn=second\n");
  ASSERT_NE(a, std::string::npos) << text.str();
  ASSERT_NE(b, std::string::npos) << text.str();
  EXPECT_LT(a, b);
}

}  // namespace
}  // namespace quarvel
