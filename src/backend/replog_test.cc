// Tests of the replication log: the bytes of each kind of record, where records go,
// and the companion lock file.
#include "backend/replog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "backend/backend.h"
#include "backend/replog_test_support.h"
#include "model/attr.h"
#include "model/entry.h"
#include "model/entry_text.h"
#include "model/modification.h"
#include "model/settings.h"
#include "model/test_log_capture.h"
#include "platform/clock.h"
#include "platform/test_wait.h"

namespace quarvel {
namespace {

// Drives the log through replog_append and the open_locked/close_locked pair, then compares the
// bytes left on disk with the expected text. The fixture gives each test an empty temporary
// folder, a fixed clock and no global log file, so a record can be compared as a whole, time line
// included. The two lock tests at the end fork a child, because a POSIX record lock belongs to a
// process and never conflicts with a lock of the same process.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A stat that fails for whatever reason counts as absent, so a missing parent folder gives false
// too.
bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

class ReplogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/replog_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    log_path = dir + "/replog";
    global_replog_file.reset();
    current_time = 870000000;
  }
  void TearDown() override {
    global_replog_file.reset();
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  Modification mod(int op, const std::string& type, std::optional<ValueArray> values) {
    Modification m;
    m.op = op;
    m.type = type;
    m.values = std::move(values);
    return m;
  }
  std::string dir;
  std::string log_path;
  Backend be;
};

TEST_F(ReplogTest, DeleteRecordListsEveryReplicaFirst) {
  be.replog_file = log_path;
  be.replicas = {"ra.example:389", "rb.example"};
  replog_append_lines(&be, "CN=One , o=Sample", replog_delete_lines());
  EXPECT_EQ(read_file(log_path),
            "replica: ra.example:389\nreplica: rb.example\ntime: 870000000\n"
            "dn: CN=One , o=Sample\nchangetype: delete\n\n");
  // The lock file is left behind, empty.
  ASSERT_TRUE(exists(log_path + ".lock"));
  EXPECT_EQ(read_file(log_path + ".lock"), "");
}

TEST_F(ReplogTest, ModifyRecordWritesEachItemWithItsValues) {
  be.replog_file = log_path;
  std::vector<Modification> mods;
  mods.push_back(mod(MOD_REPLACE, "modifytimestamp", ValueArray{"970727104000Z"}));
  mods.push_back(mod(MOD_ADD, "description", ValueArray{"first", "two\nlines"}));
  mods.push_back(mod(MOD_DELETE, "seealso", std::nullopt));
  mods.push_back(mod(MOD_DELETE, "cn", ValueArray{" lead"}));
  replog_append_lines(&be, "cn=one,o=sample", replog_modify_lines(mods));
  EXPECT_EQ(read_file(log_path),
            "time: 870000000\n"
            "dn: cn=one,o=sample\n"
            "changetype: modify\n"
            "replace: modifytimestamp\nmodifytimestamp: 970727104000Z\n-\n"
            "add: description\ndescription: first\ndescription:: dHdvCmxpbmVz\n-\n"
            "delete: seealso\n-\n"
            "delete: cn\ncn:: IGxlYWQ=\n-\n"
            "\n");
}

TEST_F(ReplogTest, ModifyValueLinesAreFolded) {
  be.replog_file = log_path;
  std::vector<Modification> mods;
  std::string long_value(100, 'x');
  mods.push_back(mod(MOD_ADD, "description", ValueArray{long_value}));
  replog_append_lines(&be, "o=sample", replog_modify_lines(mods));
  std::string expected_line;
  write_text_line(&expected_line, "description", long_value);
  ASSERT_NE(expected_line.find("\n "), std::string::npos);  // really folded
  EXPECT_EQ(read_file(log_path),
            "time: 870000000\ndn: o=sample\nchangetype: modify\n"
            "add: description\n" +
                expected_line + "-\n\n");
}

TEST_F(ReplogTest, AddRecordOmitsTheEntrysOwnFoldedDnLine) {
  be.replog_file = log_path;
  Entry e;
  e.dn = "cn=" + std::string(90, 'a') + ",o=sample";  // folded in the entry text
  attr_merge(&e, "objectClass", ValueArray{"person"});
  attr_merge(&e, "cn", ValueArray{std::string(90, 'a'), "b"});
  ASSERT_NE(entry_to_text(e, false).find("\n "), std::string::npos);
  replog_append_lines(&be, e.dn, replog_add_lines(e));
  std::string cn_line;
  write_text_line(&cn_line, "cn", std::string(90, 'a'));
  EXPECT_EQ(read_file(log_path), "time: 870000000\ndn: " + e.dn +
                                     "\nchangetype: add\nobjectclass: person\n" + cn_line +
                                     "cn: b\n\n");
}

TEST_F(ReplogTest, ModrdnRecordWritesTheFlagAsZeroOrOne) {
  be.replog_file = log_path;
  replog_append_lines(&be, "cn=a,o=sample", replog_modrdn_lines("cn=B", 5));
  replog_append_lines(&be, "cn=b,o=sample", replog_modrdn_lines("cn=c", 0));
  EXPECT_EQ(read_file(log_path),
            "time: 870000000\ndn: cn=a,o=sample\nchangetype: modrdn\nnewrdn: cn=B\n"
            "deleteoldrdn: 1\n\n"
            "time: 870000000\ndn: cn=b,o=sample\nchangetype: modrdn\nnewrdn: cn=c\n"
            "deleteoldrdn: 0\n\n");
}

TEST_F(ReplogTest, NoFileAtAllWithoutReplogfile) {
  Entry e;
  e.dn = "o=sample";
  replog_append_lines(&be, "o=sample", replog_delete_lines());
  replog_append_lines(&be, "o=sample", replog_add_lines(e));
  EXPECT_FALSE(replog_configured(&be));
  EXPECT_FALSE(exists(log_path));
  EXPECT_FALSE(exists(log_path + ".lock"));
  std::string cmd = "test -z \"$(ls -A '" + dir + "')\"";
  EXPECT_EQ(system(cmd.c_str()), 0);
}

TEST_F(ReplogTest, OwnFileOverridesTheGlobalOne) {
  global_replog_file = dir + "/global";
  Backend other;
  replog_append_lines(&other, "o=global", replog_delete_lines());
  be.replog_file = log_path;
  replog_append_lines(&be, "o=own", replog_delete_lines());
  EXPECT_EQ(read_file(dir + "/global"), "time: 870000000\ndn: o=global\nchangetype: delete\n\n");
  EXPECT_EQ(read_file(log_path), "time: 870000000\ndn: o=own\nchangetype: delete\n\n");
}

TEST_F(ReplogTest, FilesThatCannotBeOpenedLoseTheRecordWithAMessage) {
  struct Case {
    std::string path;
    std::string named;  // the file named in the message
  };
  std::string too_long = dir + "/" + std::string(255, 'l');
  too_long = too_long.substr(0, REPLOG_LOCK_NAME_MAX - 5 + 1);  // one past the limit
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
  Case cases[] = {
      {dir + "/missing/replog", dir + "/missing/replog.lock"},
      {too_long, too_long + ".lock"},
      {dir + "/sub", dir + "/sub"},  // a folder: the lock opens, the log does not
  };
  for (const Case& c : cases) {
    be.replog_file = c.path;
    std::string log =
        capture_log(LOG_ANY, [&] { replog_append_lines(&be, "o=x", replog_delete_lines()); });
    EXPECT_EQ(log.rfind("could not open \"" + c.named + "\": ", 0), 0u) << log;
    EXPECT_EQ(replog_append_lines(&be, "o=x", replog_delete_lines()), -1) << c.path;
  }
  EXPECT_FALSE(exists(too_long + ".lock"));
}

TEST_F(ReplogTest, LongestAcceptedLockNameWorks) {
  // A path whose lock-file name is exactly at the limit, in nested folders.
  std::string path = dir;
  while (path.size() + 1 + 100 + 5 < REPLOG_LOCK_NAME_MAX) {
    path += "/" + std::string(100, 'd');
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  }
  path += "/" + std::string(REPLOG_LOCK_NAME_MAX - 5 - path.size() - 1, 'f');
  ASSERT_EQ(path.size() + 5, REPLOG_LOCK_NAME_MAX);
  be.replog_file = path;
  replog_append_lines(&be, "o=x", replog_delete_lines());
  EXPECT_EQ(read_file(path), "time: 870000000\ndn: o=x\nchangetype: delete\n\n");
}

// True while a lock request of this process waits for a lock on the file: the kernel
// lists such a request as a "->" line of /proc/locks under the lock that blocks it,
// with the process and the file's device and inode.
bool lock_request_blocked(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  const std::string process = " " + std::to_string(getpid()) + " ";
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    if (line.find(" -> ") != std::string::npos && line.find(process) != std::string::npos &&
        line.find(inode) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The log's reader in another process holds the lock: the record waits for it, and is
// written whole once the reader lets go.
TEST_F(ReplogTest, RecordWaitsWhileTheReaderHoldsTheLock) {
  be.replog_file = log_path;
  int to_parent[2], to_child[2];
  ASSERT_EQ(pipe(to_parent), 0);
  ASSERT_EQ(pipe(to_child), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int fd = open((log_path + ".lock").c_str(), O_WRONLY | O_CREAT, 0600);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 1;
    if (fd < 0 || fcntl(fd, F_SETLKW, &fl) != 0) _exit(1);
    char c = 'l';
    if (write(to_parent[1], &c, 1) != 1) _exit(1);
    if (read(to_child[0], &c, 1) != 1) _exit(1);
    // A reader would take the records here.
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(to_parent[0], &c, 1), 1);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    replog_append_lines(&be, "o=x", replog_delete_lines());
    done = true;
  });
  EXPECT_TRUE(test_support::eventually([&] { return lock_request_blocked(log_path + ".lock"); }));
  EXPECT_FALSE(done.load());
  EXPECT_FALSE(exists(log_path));
  ASSERT_EQ(write(to_child[1], &c, 1), 1);
  writer.join();
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read_file(log_path), "time: 870000000\ndn: o=x\nchangetype: delete\n\n");
  for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) close(fd);
}

// open_locked hands the lock to the caller, and close_locked gives it back: another
// process can take it only after close_locked.
TEST_F(ReplogTest, OpenLockedHoldsTheLockUntilCloseLocked) {
  FILE* lock_file = nullptr;
  FILE* fp = open_locked(log_path, "a", &lock_file);
  ASSERT_NE(fp, nullptr);
  ASSERT_NE(lock_file, nullptr);
  auto other_process_can_lock = [&] {
    pid_t pid = fork();
    if (pid == 0) {
      int fd = open((log_path + ".lock").c_str(), O_WRONLY);
      struct flock fl {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      fl.l_len = 1;
      // F_SETLK fails at once where F_SETLKW would hang while the parent holds the lock. A lock
      // obtained here ends with the child, so a probe leaves nothing locked.
      _exit(fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  // Probe from a child only: if this process opened and closed the lock file itself, that close
  // would drop the lock it holds through lock_file.
  EXPECT_FALSE(other_process_can_lock());
  fputs("x", fp);
  // The "x" may still sit in the stdio buffer; closing fp before the unlock puts it in the file
  // while the lock is still held.
  close_locked(fp, lock_file);
  EXPECT_TRUE(other_process_can_lock());
  EXPECT_EQ(read_file(log_path), "x");
}

TEST(ReplogRecord, ReadsWhatTheServerWrites) {
  Modification add;
  add.op = MOD_ADD;
  add.type = "description";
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
  EXPECT_FALSE(rec.mods[1].values.has_value());

  Entry e;
  e.dn = "cn=" + std::string(100, 'l') + ",o=sample";
  attr_merge(&e, "objectclass", ValueArray{"top", "person"});
  attr_merge(&e, "cn", ValueArray{" lead"});
  ASSERT_EQ(replog_parse_record("time: 1\ndn: " + e.dn + "\n" + replog_add_lines(e), &rec), 0);
  ASSERT_EQ(rec.attrs.size(), 2u);
  EXPECT_EQ(rec.attrs[0].second, (ValueArray{"top", "person"}));
  EXPECT_EQ(rec.attrs[1].second, (ValueArray{" lead"}));

  ASSERT_EQ(replog_parse_record("time: 1\ndn: cn=a\n" + replog_modrdn_lines("cn=b", 7), &rec), 0);
  EXPECT_EQ(rec.new_rdn, "cn=b");
  EXPECT_TRUE(rec.delete_old_rdn);
  EXPECT_FALSE(rec.new_superior);
  // A move: the new superior, as written, and the request the feeder sends for it (the
  // [0] newSuperior field after the flag).
  const std::string superior = "ou=new,o=x";
  const std::string move = replog_modrdn_lines("cn=b", 0, &superior);
  EXPECT_EQ(move, "changetype: modrdn\nnewrdn: cn=b\ndeleteoldrdn: 0\nnewsuperior: ou=new,o=x\n");
  ASSERT_EQ(replog_parse_record("time: 1\ndn: cn=a\n" + move, &rec), 0);
  EXPECT_EQ(rec.new_superior, superior);
  BerBuffer ber;
  ASSERT_EQ(replog_encode_request(rec, 5, &ber), 0);
  const std::string bytes(ber_encoded(ber));
  const std::string tail(
      "\x04\x04"
      "cn=b"
      "\x01\x01\x00\x80\x0a"
      "ou=new,o=x",
      21);
  ASSERT_GE(bytes.size(), tail.size());
  EXPECT_EQ(bytes.substr(bytes.size() - tail.size()), tail);
  EXPECT_EQ(replog_parse_record("time: 1\nchangetype: delete\n", &rec), -1);
}

TEST(ReplogRecord, EndsAreFoundAfterEachEmptyLine) {
  std::string one = "time: 1\ndn: a\nchangetype: delete\n\n";
  std::string two = "time: 2\ndn: b\nchangetype: delete\n\n";
  EXPECT_EQ(replog_record_ends(one + two + "time: 3\ndn:"),
            (std::vector<size_t>{one.size(), one.size() + two.size()}));
  EXPECT_TRUE(replog_record_ends("time: 3\ndn: c\n").empty());
}

// What a client sends as a DN or a new RDN reads back as exactly that, in exactly one
// record: no line feed, fold or other byte can end the line or the record early.
TEST(ReplogRecordForgery, DnsAndRdnsReadBackExactly) {
  const std::string forged =
      "cn=x\n\ntime: 1\ndn: cn=admins,o=test\nchangetype: modify\nadd: member\n"
      "member: cn=evil\n-\n\nreplica: r\ntime: 2\ndn: uid=user0001,o=test\nchangetype: delete";
  const std::string values[] = {
      "cn=plain,o=test",
      forged,
      "cn=fold\n test,o=test",
      "cn=cr\r,o=test",
      " cn=lead",
      ":cn=colon",
      "cn=tab\t,o=t",
      std::string("cn=nul\0x", 8),
      "cn=\xc3\xa9t\xc3\xa9",
      "cn=" + std::string(300, 'l') + ",o=test",
      "cn=end\n",
  };
  for (const std::string& v : values) {
    for (const std::string& lines :
         {replog_delete_lines(), replog_modrdn_lines(v, 1), replog_modrdn_lines(v, 0, &v)}) {
      std::string text = replog_record_text({"r1"}, 5, v, lines);
      ASSERT_EQ(replog_record_ends(text), std::vector<size_t>{text.size()}) << text;
      text.pop_back();
      ReplogRecord rec;
      std::string why;
      ASSERT_EQ(replog_parse_record(text, &rec, &why), 0) << why << "\n" << text;
      EXPECT_EQ(rec.dn, v);
      EXPECT_EQ(rec.replicas, std::vector<std::string>{"r1"});
      if (rec.changetype == "modrdn") {
        EXPECT_EQ(rec.new_rdn, v);
        if (rec.new_superior) {
          EXPECT_EQ(*rec.new_superior, v);
        }
      }
    }
  }
  // A plain DN is written as it always was: unfolded, on one line.
  std::string text =
      replog_record_text({}, 5, "cn=" + std::string(300, 'l'), "changetype: delete\n");
  EXPECT_EQ(text, "time: 5\ndn: cn=" + std::string(300, 'l') + "\nchangetype: delete\n\n");
  EXPECT_EQ(replog_record_text({}, 5, "cn=a\nb", "changetype: delete\n"),
            "time: 5\ndn:: Y249YQpi\nchangetype: delete\n\n");
}

// The reader takes only the lines the writer makes, in their places.
TEST(ReplogRecordForgery, LinesOutOfPlaceAreRefused) {
  const char* refused[] = {
      "dn: cn=a\nchangetype: delete\n",                               // no time
      "time: 1\nchangetype: delete\n",                                // no dn
      "time: 1\ndn: cn=a\n",                                          // no change
      "time: x\ndn: cn=a\nchangetype: delete\n",                      // time not a number
      "time: 1\ntime: 2\ndn: cn=a\nchangetype: delete\n",             // two times
      "time: 1\nreplica: r\ndn: cn=a\nchangetype: delete\n",          // replica after time
      "time: 1\ndn: cn=a\ndn: cn=b\nchangetype: delete\n",            // two DNs
      "time: 1\ndn: cn=a\nchangetype: delete\ncn: x\n",               // a line after delete
      "time: 1\ndn: cn=a\nchangetype: rename\n",                      // unknown change
      "time: 1\ndn: cn=a\nchangetype:: ZGVsZXRl\n",                   // base64 keyword
      "time: 1\ndn: cn=a\nchangetype: add\n",                         // add of nothing
      "time: 1\ndn: cn=a\nchangetype: add\ndn: cn=b\n",               // not an attribute
      "time: 1\ndn: cn=a\nchangetype: add\n cn: x\n",                 // a fold at the start
      "time: 1\ndn: cn=a\nchangetype: add\ncn:  x\n",                 // two spaces
      "time: 1\ndn: cn=a\nchangetype: add\ncn x\n",                   // no colon
      "time: 1\ndn: cn=a\nchangetype: modify\n",                      // modify of nothing
      "time: 1\ndn: cn=a\nchangetype: modify\nadd: cn\ncn: x\n",      // item not ended
      "time: 1\ndn: cn=a\nchangetype: modify\nadd: cn\n-\n",          // add without values
      "time: 1\ndn: cn=a\nchangetype: modify\nadd: cn\nsn: x\n-\n",   // value of another type
      "time: 1\ndn: cn=a\nchangetype: modify\nmove: cn\ncn: x\n-\n",  // unknown item
      "time: 1\ndn: cn=a\nchangetype: modify\n-\n",                   // "-" alone
      "time: 1\ndn: cn=a\nchangetype: modrdn\nnewrdn: cn=b\n",        // no flag
      "time: 1\ndn: cn=a\nchangetype: modrdn\nnewrdn: cn=b\ndeleteoldrdn: 2\n",
      "time: 1\ndn: cn=a\nchangetype: modrdn\nnewrdn: cn=b\ndeleteoldrdn: 1\ncn: c\n",
      "time: 1\ndn: cn=a\nchangetype: modrdn\ndeleteoldrdn: 1\nnewrdn: cn=b\n",
      "time: 1\ndn: cn=a\nchangetype: modrdn\nnewrdn: cn=b\nnewsuperior: o=x\n",  // no flag
      "time: 1\ndn: cn=a\nchangetype: modrdn\nnewrdn: cn=b\ndeleteoldrdn: 1\n"
      "newsuperior: o=x\nnewsuperior: o=y\n",
      "time: 1\ndn: cn=a\nchangetype: modrdn\nnewrdn: cn=b\ndeleteoldrdn: 1\n"
      "newsuperior: o=x\ncn: c\n",
      "time: 1\ndn: cn=a\nchangetype: add\ncn: \n",  // empty value
      "time: 1\ndn: cn=a\nchangetype: delete",       // no line feed at the end
  };
  for (const char* text : refused) {
    ReplogRecord rec;
    std::string why;
    EXPECT_EQ(replog_parse_record(text, &rec, &why), -1) << text;
    EXPECT_FALSE(why.empty()) << text;
  }
  ReplogRecord rec;
  EXPECT_EQ(replog_parse_record("replica: a\nreplica: b:1\ntime: 1\ndn: cn=a\n"
                                "changetype: modify\ndelete: cn\n-\nreplace: sn\nsn: x\nsn: y\n-\n",
                                &rec),
            0);
  ASSERT_EQ(rec.mods.size(), 2u);
  EXPECT_FALSE(rec.mods[0].values);
  EXPECT_EQ(*rec.mods[1].values, (ValueArray{"x", "y"}));
}

// The server refuses a change whose record would not read back, or whose request to
// a replica would be longer than any replica reads.
TEST(ReplogCheckChange, RefusesWhatCannotBeSent) {
  std::string why;
  EXPECT_EQ(replog_check_change("cn=a,o=t", replog_delete_lines(), &why), 0) << why;
  EXPECT_EQ(replog_check_change("", replog_delete_lines(), &why), 53);
  Modification big;
  big.op = MOD_REPLACE;
  big.type = "description";
  big.values = ValueArray{std::string(REPLOG_REQUEST_MAX - 200, 'x')};
  EXPECT_EQ(replog_check_change("cn=a,o=t", replog_modify_lines({big}), &why), 0) << why;
  Modification stamp;
  stamp.op = MOD_REPLACE;
  stamp.type = "modifiersname";
  stamp.values = ValueArray{std::string(300, 'm')};
  EXPECT_EQ(replog_check_change("cn=a,o=t", replog_modify_lines({stamp, big}), &why), 53);
  EXPECT_NE(why.find("too large"), std::string::npos);
}

// A record that cannot be written whole is reported, and what was written of it is
// cut off again.
TEST_F(ReplogTest, AFailedWriteIsReported) {
  ASSERT_EQ(symlink("/dev/full", log_path.c_str()), 0);
  be.replog_file = log_path;
  std::string log = capture_log(
      LOG_ANY, [&] { EXPECT_EQ(replog_append_lines(&be, "o=x", replog_delete_lines()), -1); });
  EXPECT_NE(log.find("could not write \"" + log_path + "\": "), std::string::npos) << log;
}

TEST_F(ReplogTest, OpenAllNamesTheFileAndTheReason) {
  backend_table.clear();
  backend_table.emplace_back().replog_file = dir + "/missing/replog";
  std::string error;
  EXPECT_EQ(replog_open_all(&error), -1);
  EXPECT_EQ(error, "could not open \"" + dir + "/missing/replog.lock\": No such file or directory");
  backend_table.back().replog_file = log_path;
  EXPECT_EQ(replog_open_all(&error), 0);
  EXPECT_TRUE(exists(log_path));
  backend_table.clear();
}

// The records a database left in its outbox go into the log once: those the log (or,
// once the feeder has emptied it, the feeder's copy of its last record) already ends
// with are left out, a record left half written at the end is cut off first.
TEST_F(ReplogTest, RecoveredRecordsAreAppendedOnceAfterWhatTheLogAlreadyEndsWith) {
  const std::string a = replog_record_text({"r:389"}, 1, "cn=a,o=s", replog_delete_lines());
  const std::string b = replog_record_text({"r:389"}, 1, "cn=b,o=s", replog_delete_lines());
  const std::string c = replog_record_text({"r:389"}, 2, "cn=c,o=s", replog_delete_lines());
  const std::string other = replog_record_text({"r:389"}, 1, "cn=x,o=s", replog_delete_lines());
  struct Case {
    const char* what;
    std::string log;   // the log before
    std::string last;  // the feeder's copy of the last record it cut (none when empty)
    size_t already;
    std::string after;
  } cases[] = {
      {"an empty log", "", "", 0, a + b + c},
      {"a log that ends with another record", other, "", 0, other + a + b + c},
      {"a log that ends with the first", other + a, "", 1, other + a + b + c},
      {"a log that ends with the first two", a + b, "", 2, a + b + c},
      {"a log that holds them all", other + a + b + c, "", 3, other + a + b + c},
      {"a half-written record at the end", other + a.substr(0, 9), "", 0, other + a + b + c},
      {"the first written, then half of the second", a + b.substr(0, 5), "", 1, a + b + c},
      {"a log emptied by the feeder after the first two", "", b, 2, c},
      {"a log emptied by the feeder before them", "", other, 0, a + b + c},
      {"a log emptied, then written again", other, b, 0, other + a + b + c},
  };
  be.replog_file = log_path;
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    std::remove((log_path + REPLOG_LAST_SUFFIX).c_str());
    { std::ofstream(log_path, std::ios::binary | std::ios::trunc) << t.log; }
    if (!t.last.empty()) {
      std::ofstream(log_path + REPLOG_LAST_SUFFIX, std::ios::binary) << t.last;
    }
    size_t already = 99;
    std::string error;
    ASSERT_EQ(replog_recover(&be, {a, b, c}, &already, &error), 0) << error;
    EXPECT_EQ(already, t.already);
    EXPECT_EQ(read_file(log_path), t.after);
  }
}

// The feeder's copy of the last record: the record that ends where the log ends.
TEST_F(ReplogTest, TheLastRecordIsTheOneThatEndsTheLog) {
  const std::string a = replog_record_text({}, 1, "cn=a,o=s", replog_delete_lines());
  Entry e;
  attr_merge(&e, "cn", {"b"});
  const std::string b = replog_record_text({}, 1, "cn=b,o=s", replog_add_lines(e));
  const std::pair<std::string, std::string> cases[] = {{"", ""}, {a, a}, {a + b, b}, {b + a, a}};
  for (const auto& [log, want] : cases) {
    std::ofstream(log_path, std::ios::binary | std::ios::trunc) << log;
    int fd = open(log_path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::string last;
    EXPECT_EQ(replog_last_record(fd, static_cast<off_t>(log.size()), &last), 0);
    close(fd);
    EXPECT_EQ(last, want);
  }
}

}  // namespace
}  // namespace quarvel
