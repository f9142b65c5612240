// The replication record of an update is on disk before the database sends its success
// answer, and a failed update writes none.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "backend/ldbm/ldbm_update_test_support.h"
#include "config/backend.h"
#include "model/replog.h"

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
  static void watch(Operation*, int code, const char*, const char*) {
    seen_.emplace_back(code, log_text());
  }
  static inline std::string path_;
  static inline std::vector<std::pair<int, std::string>> seen_;
};

TEST_F(ReplogBeforeAnswer, TheRecordIsInTheLogWhenSuccessIsSent) {
  ASSERT_EQ(add("o=org", {{"objectclass", {"organization"}}, {"o", {"org"}}}), LDAP_SUCCESS);
  path_ = folder_ + "/replog";
  be_.replog_file = path_;
  be_.replicas = {"r1:389"};
  seen_.clear();
  ldbm_result_hook = &watch;

  replog_pending_set(&be_, "cn=a,o=org", "changetype: add\ncn: a\n");
  replog_pending_finish(ldbm_add(&be_, &conn_, &op_, make_entry("cn=a,o=org", {{"cn", {"a"}}})) ==
                        0);
  // The same add again fails: no second record.
  replog_pending_set(&be_, "cn=a,o=org", "changetype: add\ncn: a\n");
  replog_pending_finish(ldbm_add(&be_, &conn_, &op_, make_entry("cn=a,o=org", {{"cn", {"a"}}})) ==
                        0);

  ASSERT_EQ(seen_.size(), 2u);
  const std::string record = "replica: r1:389\ntime: ";
  EXPECT_EQ(seen_[0].first, LDAP_SUCCESS);
  EXPECT_EQ(seen_[0].second.rfind(record, 0), 0u) << seen_[0].second;
  EXPECT_NE(seen_[0].second.find("dn: cn=a,o=org\nchangetype: add\ncn: a\n\n"), std::string::npos);
  EXPECT_EQ(seen_[1].first, LDAP_ALREADY_EXISTS);
  EXPECT_EQ(log_text(), seen_[0].second);
  be_.replog_file.reset();
}

}  // namespace
}  // namespace quarvel
