// Tests of the replication feeder's pieces that need no network: the configuration's
// replica lines and what an answer means (reading records: backend/replog_test.cc).
#include "tools/replicate.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

namespace quarvel {
namespace {

// Gives each test a fresh directory and removes it afterwards, so the configuration files of
// different tests never meet. The alias below only lets the tests run under the name
// ReplicateConfig.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/replicate_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  // Runs even when the assertion in SetUp failed: dir is then still empty, and rm -f passes over
  // the empty name.
  void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
  std::string write(const std::string& name, const std::string& text) {
    // The stream is a temporary that closes at the end of the statement, so the text is in the
    // file before the caller gets its path.
    std::ofstream(dir + "/" + name) << text;
    return dir + "/" + name;
  }
  std::string dir;
};

using ReplicateConfig = TempDir;

// The replogfile line ahead of the first database serves o=one, which names no log itself, while
// the included o=two has its own. o=none has no replica line and adds nothing, so three databases
// give two logs.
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
  // A host given without a port gets 389, the standard LDAP port.
  EXPECT_EQ(logs[0].replicas[1].port, 389);
  EXPECT_EQ(logs[0].replicas[1].credentials, "p w");
  EXPECT_EQ(logs[1].path, "two.log");
  EXPECT_EQ(logs[1].replicas[0].credentials, "pw3");
}

TEST_F(ReplicateConfig, AReplicaLineWithoutCredentialsNamesFileAndLine) {
  // In the third case all three fields are present, but 99999 is past 65535, the highest port, so
  // the host itself is refused.
  struct Case {
    const char* line;
    std::string error;  // after "<file>: "
  } cases[] = {
      {"replica host=10.9.0.1", "line 4: \"replica\" line needs host=, binddn= and credentials="},
      {"replica host=10.9.0.1 binddn=cn=x",
       "line 4: \"replica\" line needs host=, binddn= and credentials="},
      {"replica host=10.9.0.1:99999 binddn=cn=x credentials=y",
       "line 4: bad host in \"replica\" line"},
      // The server's reader refuses a replica line without a host (and says why).
      {"replica binddn=cn=x credentials=y", "1 error in the configuration"},
  };
  for (const Case& c : cases) {
    std::string conf = write("q.conf", std::string("replogfile r.log\ndatabase ldbm\n"
                                                   "suffix o=x\n") +
                                           c.line + "\n");
    std::vector<FeedLog> logs;
    std::string error;
    EXPECT_EQ(replicate_read_config(conf, &logs, &error), -1) << c.line;
    EXPECT_EQ(error, conf + ": " + c.error) << c.line;
  }
}

// The server's reader takes the lines: whatever else a server configuration holds is
// read as the server reads it, and its errors stop the feeder as they stop the server.
TEST_F(ReplicateConfig, TheServersOwnLinesAreReadAsTheServerReadsThem) {
  // The directory line names a path the test never makes, and the read must still succeed: only
  // the log and its replica show up in the result.
  std::string conf = write("q.conf",
                           "schemacheck on\nsizelimit 10\n"
                           "database ldbm\nsuffix \"o=one\"\ndirectory /nonexistent\n"
                           "cachesize 100\nindex cn eq\nreplogfile one.log\n"
                           "replica host=h1 binddn=\"cn=up,o=one\" credentials=pw\n"
                           "updatedn \"cn=up,o=one\"\n");
  std::vector<FeedLog> logs;
  std::string error;
  ASSERT_EQ(replicate_read_config(conf, &logs, &error), 0) << error;
  ASSERT_EQ(logs.size(), 1u);
  ASSERT_EQ(logs[0].replicas.size(), 1u);
  EXPECT_EQ(logs[0].replicas[0].name, "h1");
  std::string bad = write("bad.conf",
                          "database ldbm\nsuffix o=one\nnosuchkeyword 1\n"
                          "replogfile one.log\nreplica host=h1 binddn=x credentials=y\n");
  EXPECT_EQ(replicate_read_config(bad, &logs, &error), -1);
  EXPECT_EQ(error, bad + ": 1 error in the configuration");
  // Before the failed call logs still held the entry of the good read above, so this shows that a
  // failure leaves nothing of an earlier result behind.
  EXPECT_TRUE(logs.empty());
}

// A record may be sent again after a crash, so an answer saying that the change is already in
// place counts as applied. What a code means thus depends on the change type: 32 (no such object)
// shows that a delete is done, but rejects an add or a modify.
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
