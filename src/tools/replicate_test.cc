// Tests of the replication feeder's pieces that need no network: the configuration's
// replica lines, reading the records the server writes, and what an answer means.
#include "tools/replicate.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include "model/attr.h"
#include "model/entry.h"
#include "backend/replog.h"

namespace quarvel {
namespace {

// Fixture giving each test a directory of its own, so configuration files written by one test
// can't be seen by another or be left over from an earlier run.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the template has to be a writable array, not a
    // pointer to a literal.
    char tmpl[] = "/tmp/replicate_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
  // The stream is a temporary that closes at the end of its statement, so the text is in the file
  // before the path is returned. Writing the same name again replaces the earlier content.
  std::string write(const std::string& name, const std::string& text) {
    std::ofstream(dir + "/" + name) << text;
    return dir + "/" + name;
  }
  std::string dir;
};

using ReplicateConfig = TempDir;

// Covers both places a log can come from. The o=one database names no log and falls back to the
// global all.log, while o=two, reached through the include, brings its own two.log.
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
  // Two logs from three databases: o=none has no replica line, so it adds neither a log nor a
  // target. The size is asserted because the lines below index into the vector.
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
    // rfind with start 0 can match only at the beginning, so this is a prefix test that leaves the
    // rest of the message free.
    EXPECT_EQ(error.rfind(conf + ": line 3: ", 0), 0u) << error;
  }
}

// The change lines come from the server's own replog functions, not from literals, so a format
// change on only one side shows up here.
TEST(ReplogRecord, ReadsWhatTheServerWrites) {
  Modification add;
  add.op = MOD_ADD;
  add.type = "description";
  // Values that are hard to carry in a line-based record: one contains a line break, the other is
  // 120 characters long. Both must come back unchanged.
  add.values = ValueArray{"first\nsecond", std::string(120, 'x')};
  Modification drop;
  drop.op = MOD_DELETE;
  drop.type = "seealso";
  std::string text = "replica: a:389\nreplica: b\ntime: 870000000\ndn: cn=one,o=sample\n" +
                     replog_modify_lines({add, drop});
  ReplogRecord rec;
  ASSERT_EQ(replog_parse_record(text, &rec), 0);
  EXPECT_EQ(rec.replicas, (std::vector<std::string>{"a:389", "b"}));
  EXPECT_EQ(rec.time, 870000000);
  EXPECT_EQ(rec.dn, "cn=one,o=sample");
  ASSERT_EQ(rec.mods.size(), 2u);
  EXPECT_EQ(rec.mods[0].op, MOD_ADD);
  EXPECT_EQ(*rec.mods[0].values, *add.values);
  EXPECT_EQ(rec.mods[1].op, MOD_DELETE);
  // A delete without values must stay distinct from one with an empty list, so the optional itself
  // has to be unset.
  EXPECT_FALSE(rec.mods[1].values.has_value());

  Entry e;
  e.dn = "cn=" + std::string(100, 'l') + ",o=sample";
  attr_merge(&e, "objectclass", ValueArray{"top", "person"});
  // The leading space belongs to the value and must not be swallowed with the space that follows
  // the colon.
  attr_merge(&e, "cn", ValueArray{" lead"});
  ASSERT_EQ(replog_parse_record("time: 1\ndn: " + e.dn + "\n" + replog_add_lines(e), &rec), 0);
  ASSERT_EQ(rec.attrs.size(), 2u);
  EXPECT_EQ(rec.attrs[0].second, (ValueArray{"top", "person"}));
  EXPECT_EQ(rec.attrs[1].second, (ValueArray{" lead"}));

  // The flag goes in as 7, not 1, and must still read back as true.
  ASSERT_EQ(replog_parse_record("time: 1\ndn: cn=a\n" + replog_modrdn_lines("cn=b", 7), &rec), 0);
  EXPECT_EQ(rec.new_rdn, "cn=b");
  EXPECT_TRUE(rec.delete_old_rdn);
  EXPECT_EQ(replog_parse_record("time: 1\nchangetype: delete\n", &rec), -1);
}

// Offsets count from the start of the whole text: each record is 34 bytes with its empty line, so
// the ends are 34 and 68. The unfinished third record yields none.
TEST(ReplogRecord, EndsAreFoundAfterEachEmptyLine) {
  std::string one = "time: 1\ndn: a\nchangetype: delete\n\n";
  std::string two = "time: 2\ndn: b\nchangetype: delete\n\n";
  EXPECT_EQ(replog_record_ends(one + two + "time: 3\ndn:"),
            (std::vector<size_t>{one.size(), one.size() + two.size()}));
  EXPECT_TRUE(replog_record_ends("time: 3\ndn: c\n").empty());
}

// The same code can mean different things by change type: 32 counts as done for a delete or
// modrdn, but is a rejection for an add or modify.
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
    // All cases share this one check, so the type and code are printed to tell which row failed.
    EXPECT_EQ(replicate_verdict(c.changetype, c.code), c.want) << c.changetype << " " << c.code;
  }
}

}  // namespace
}  // namespace quarvel
