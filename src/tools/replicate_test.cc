// Tests of the replication feeder's pieces that need no network: the configuration's
// replica lines and what an answer means (reading records: backend/replog_test.cc).
#include "tools/replicate.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

namespace quarvel {
namespace {

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/replicate_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
  std::string write(const std::string& name, const std::string& text) {
    std::ofstream(dir + "/" + name) << text;
    return dir + "/" + name;
  }
  std::string dir;
};

using ReplicateConfig = TempDir;

TEST_F(ReplicateConfig, ReplicasOfEachLogWithTheirBindCredentials) {
  std::string inc = write("more.conf",
                          "database ldbm\nsuffix o=two\nreplogfile two.log\n"
                          "replica host=10.9.0.3 binddn=\"cn=up, o=two\" credentials=pw3\n");
  std::string conf = write("q.conf",
                           "replogfile all.log\n"
                           "database ldbm\nsuffix o=one\n"
                           "replica host=10.9.0.1:1389 binddn=\"cn=up, o=one\" credentials=pw1\n"
                           "replica host=10.9.0.2 binddn=\"cn=up, o=one\" credentials=\"p w\"\n"
                           "database ldbm\nsuffix o=none\n"
                           "include " +
                               inc + "\n");
  std::vector<FeedLog> logs;
  std::string error;
  ASSERT_EQ(replicate_read_config(conf, &logs, &error), 0) << error;
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].path, "all.log");
  ASSERT_EQ(logs[0].replicas.size(), 2u);
  EXPECT_EQ(logs[0].replicas[0].name, "10.9.0.1:1389");
  EXPECT_EQ(logs[0].replicas[0].host, "10.9.0.1");
  EXPECT_EQ(logs[0].replicas[0].port, 1389);
  EXPECT_EQ(logs[0].replicas[0].bind_dn, "cn=up, o=one");
  EXPECT_EQ(logs[0].replicas[1].port, 389);
  EXPECT_EQ(logs[0].replicas[1].credentials, "p w");
  EXPECT_EQ(logs[1].path, "two.log");
  EXPECT_EQ(logs[1].replicas[0].credentials, "pw3");
}

TEST_F(ReplicateConfig, AReplicaLineWithoutCredentialsNamesFileAndLine) {
  for (const char* line : {"replica host=10.9.0.1", "replica host=10.9.0.1 binddn=cn=x",
                           "replica binddn=cn=x credentials=y"}) {
    std::string conf =
        write("q.conf", std::string("replogfile r.log\ndatabase ldbm\n") + line + "\n");
    std::vector<FeedLog> logs;
    std::string error;
    EXPECT_EQ(replicate_read_config(conf, &logs, &error), -1) << line;
    EXPECT_EQ(error.rfind(conf + ": line 3: ", 0), 0u) << error;
  }
}

TEST(ReplicateVerdict, AnswersOfAChangeAlreadyDoneCountAsDone) {
  struct Case {
    const char* changetype;
    int code;
    ReplicaVerdict want;
  } cases[] = {
      {"add", 0, ReplicaVerdict::kApplied},      {"add", 68, ReplicaVerdict::kApplied},
      {"add", 32, ReplicaVerdict::kRejected},    {"add", 65, ReplicaVerdict::kRejected},
      {"add", 50, ReplicaVerdict::kRejected},    {"delete", 32, ReplicaVerdict::kApplied},
      {"delete", 66, ReplicaVerdict::kRejected}, {"modify", 20, ReplicaVerdict::kApplied},
      {"modify", 16, ReplicaVerdict::kApplied},  {"modify", 32, ReplicaVerdict::kRejected},
      {"modrdn", 32, ReplicaVerdict::kApplied},  {"modrdn", 68, ReplicaVerdict::kApplied},
      {"modify", 1, ReplicaVerdict::kRetry},     {"add", 51, ReplicaVerdict::kRetry},
      {"delete", 9, ReplicaVerdict::kRetry},     {"modify", 49, ReplicaVerdict::kRetry},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(replicate_verdict(c.changetype, c.code), c.want) << c.changetype << " " << c.code;
  }
}

}  // namespace
}  // namespace quarvel
