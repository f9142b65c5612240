// Tests of the diagnostic log: file choice, masks, stamps and line continuation.
#include "platform/debug_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/fatal_exit.h"
#include "platform/program_folders.h"

namespace quarvel {
namespace {

namespace fs = std::filesystem;

class DebugLogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qlog" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    log_folder = dir_.string() + "/";
    console_mode = false;
    log_mask = 256;
    debug_log_reset();
    time_t now = time(nullptr);
    struct tm tm_utc;
    gmtime_r(&now, &tm_utc);
    char d[16];
    strftime(d, sizeof d, "%y%m%d", &tm_utc);
    date_ = d;
  }
  void TearDown() override {
    debug_log_reset();
    fs::remove_all(dir_);
  }
  // kThreads threads each log kLines numbered lines (some beyond 512 bytes) while the
  // file is rotated three times under them. Returns the text of every file, in order.
  static constexpr int kThreads = 6;
  static constexpr int kLines = 400;
  std::string log_while_rotating() {
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) {
          std::string filler(static_cast<size_t>(i * 3 % 900), 'x');
          debug_log(LOG_STATS, "conn=%d op=%d RESULT %s\n", t, i, filler.c_str());
        }
      });
    }
    for (int r = 0; r < 3; ++r) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      debug_log_rotate();
    }
    for (std::thread& w : writers) w.join();
    debug_log_stop_writer();  // the buffered way: everything written (else nothing)
    std::string all;
    for (int i = 0; fs::exists(name(i)); ++i) all += read(name(i));
    return all;
  }
  std::string name(int counter) {
    char n[32];
    snprintf(n, sizeof n, "id%s.%3.3d", date_.c_str(), counter);
    return (dir_ / n).string();
  }
  std::string read(const std::string& path) {
    debug_log_reset();  // flushes and closes
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_;
  std::string date_;
};

TEST_F(DebugLogFile, TakesTheCounterAfterTheHighestInUse) {
  for (int i = 0; i < 5; ++i) std::ofstream(name(i)) << "old";
  debug_log(LOG_STATS, "hello\n");
  std::string text = read(name(5));
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{8}  \d\d:\d\d:\d\d\thello\n)"))) << text;
}

TEST_F(DebugLogFile, MaskFiltersLevels) {
  debug_log(LOG_TRACE, "trace\n");  // not in the initial mask
  // LOG_ANY (0xffff) shares bit 0x100 with the mask of 256, LOG_TRACE (0x1) does not. A mask of 0
  // stops even LOG_ANY.
  debug_log(LOG_ANY, "any\n");
  log_mask = 0;
  debug_log(LOG_ANY, "silenced\n");
  std::string text = read(name(0));
  EXPECT_EQ(text.find("trace"), std::string::npos);
  EXPECT_NE(text.find("any"), std::string::npos);
  EXPECT_EQ(text.find("silenced"), std::string::npos);
}

TEST_F(DebugLogFile, MessageWithoutNewlineIsContinued) {
  debug_log(LOG_STATS, "SRCH \"%s\" %d %d", "o=x", 2, 0);
  debug_log(LOG_STATS, " more\n");
  // The line end is judged on the formatted text, not on the format string, which has no newline
  // here. Otherwise "next" would get no stamp of its own.
  debug_log(LOG_STATS, "%s", "Kovara quarvel 3.4\n");  // ends its line through %s
  debug_log(LOG_STATS, "next\n");
  std::string text = read(name(0));
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\S+  \S+\tSRCH "o=x" 2 0 more\n\S+  \S+\tKovara quarvel 3.4\n)"
                       R"(\S+  \S+\tnext\n)")))
      << text;
}

TEST_F(DebugLogFile, AllNamesTakenWritesNothing) {
  // Empty files suffice, as a name counts as taken once it can be opened. Counters run from 000 to
  // 998, so 999 must never appear.
  for (int i = 0; i < 999; ++i) std::ofstream(name(i));
  testing::internal::CaptureStderr();
  debug_log(LOG_ANY, "lost\n");
  debug_log(LOG_ANY, "lost again\n");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("taken"), std::string::npos);
  EXPECT_EQ(err.find("taken"), err.rfind("taken"));  // said once
  EXPECT_FALSE(fs::exists(name(999)));
}

TEST_F(DebugLogFile, RotationGoesOnInTheNextFile) {
  debug_log(LOG_STATS, "before");  // a line left open is not continued in the next file
  debug_log_rotate();
  debug_log(LOG_STATS, "after\n");
  EXPECT_TRUE(std::regex_match(read(name(0)), std::regex(R"(\S+  \S+\tbefore)")));
  EXPECT_TRUE(std::regex_match(read(name(1)), std::regex(R"(\S+  \S+\tafter\n)")));
}

// A rotation as logrotate does it, twice on one day: the live file is renamed (and
// compressed), the signal makes the server go on in a new file. Neither the renamed
// copies nor the files of earlier runs are ever opened again.
TEST_F(DebugLogFile, RotationNeverReusesARenamedName) {
  debug_log(LOG_STATS, "first\n");
  debug_log_reset();  // flush, so that the rename below moves the whole file
  fs::rename(name(0), name(0) + ".1");
  debug_log(LOG_STATS, "second\n");  // a new run of the same day
  EXPECT_FALSE(fs::exists(name(0)));
  fs::rename(name(1), name(1) + ".1");
  fs::rename(name(0) + ".1", name(0) + ".1.gz");
  debug_log_rotate();
  debug_log(LOG_STATS, "third\n");
  EXPECT_TRUE(std::regex_match(read(name(2)), std::regex(R"(\S+  \S+\tthird\n)")));
  fs::rename(name(2), name(2) + "-20270101");  // logrotate's dateext
  debug_log_rotate();
  debug_log(LOG_STATS, "fourth\n");
  debug_log_rotate();
  fs::remove(name(3));  // gone, yet its name is not taken again by this process
  debug_log(LOG_STATS, "fifth\n");
  EXPECT_TRUE(std::regex_match(read(name(4)), std::regex(R"(\S+  \S+\tfifth\n)")));
  EXPECT_FALSE(fs::exists(name(0)) || fs::exists(name(1)) || fs::exists(name(2)));
  EXPECT_TRUE(std::regex_match(read(name(0) + ".1.gz"), std::regex(R"(\S+  \S+\tfirst\n)")));
  EXPECT_TRUE(std::regex_match(read(name(1) + ".1"), std::regex(R"(\S+  \S+\tsecond\n)")));
}

TEST_F(DebugLogFile, NamesOfOtherFilesDoNotCount) {
  for (const std::string& other : {name(7) + "0", std::string((dir_ / "id991231.500").string()),
                                   (dir_ / ("xid" + date_ + ".300")).string()}) {
    std::ofstream(other) << "other";
  }
  std::ofstream(name(2) + ".1.gz") << "rotated";
  debug_log(LOG_STATS, "hello\n");
  EXPECT_TRUE(fs::exists(name(3)));
}

// Once the counters above the highest name are gone, a counter without any file is
// taken; only when every counter has a file is nothing written.
TEST_F(DebugLogFile, TheLastCounterTakenFallsBackToAGap) {
  std::ofstream(name(998) + ".1") << "rotated";
  std::ofstream(name(0)) << "old";
  debug_log(LOG_STATS, "hello\n");
  EXPECT_TRUE(fs::exists(name(1)));
}

// Writers on several threads while the file is rotated under them: every line is whole
// with its own stamp, in one of the files, and none is lost or written twice.
TEST_F(DebugLogFile, ConcurrentLinesStayWholeAcrossRotation) {
  const std::string all = log_while_rotating();
  std::regex line(R"(\d{8}  \d\d:\d\d:\d\d\tconn=(\d+) op=(\d+) RESULT (x*)\n)");
  std::vector<int> seen(kThreads * kLines, 0);
  size_t matched = 0;
  for (auto it = std::sregex_iterator(all.begin(), all.end(), line); it != std::sregex_iterator();
       ++it) {
    int t = std::stoi((*it)[1]);
    int i = std::stoi((*it)[2]);
    EXPECT_EQ((*it)[3].length(), static_cast<size_t>(i * 3 % 900));
    ++seen[static_cast<size_t>(t * kLines + i)];
    matched += static_cast<size_t>(it->length());
  }
  EXPECT_EQ(matched, all.size()) << "text outside whole lines";
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kThreads * kLines);
}

// The buffered way: lines go into each thread's buffer and the writer thread writes
// them. Every line is written once and whole, each thread's in the order made, the
// rotation keeps its files apart, and stopping the writer writes everything.
TEST_F(DebugLogFile, BufferedLinesStayWholeAndInOrderAcrossRotation) {
  ASSERT_TRUE(debug_log_start_writer());
  const std::string all = log_while_rotating();
  std::regex line(R"(\d{8}  \d\d:\d\d:\d\d\tconn=(\d+) op=(\d+) RESULT (x*)\n)");
  std::vector<int> next(kThreads, 0);
  size_t matched = 0;
  for (auto it = std::sregex_iterator(all.begin(), all.end(), line); it != std::sregex_iterator();
       ++it) {
    int t = std::stoi((*it)[1]);
    int i = std::stoi((*it)[2]);
    EXPECT_EQ((*it)[3].length(), static_cast<size_t>(i * 3 % 900));
    EXPECT_EQ(i, next[static_cast<size_t>(t)]) << "thread " << t << " out of order";
    next[static_cast<size_t>(t)] = i + 1;
    matched += static_cast<size_t>(it->length());
  }
  EXPECT_EQ(matched, all.size()) << "text outside whole lines";
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[static_cast<size_t>(t)], kLines);
}

// One connection's operations run on whichever thread is free: two threads take turns
// with its lines, and the file has them in the order they were made.
TEST_F(DebugLogFile, BufferedLinesOfOneConnectionKeepTheirOrderAcrossThreads) {
  ASSERT_TRUE(debug_log_start_writer());
  constexpr int kOps = 300;
  std::atomic<int> turn{0};
  auto take_turns = [&turn](int parity) {
    for (int op = parity; op < kOps; op += 2) {
      while (turn.load() != op) std::this_thread::yield();
      debug_log(LOG_STATS, "conn=7 op=%d RESULT err=0\n", op);
      turn.store(op + 1);
    }
  };
  std::thread even(take_turns, 0);
  std::thread odd(take_turns, 1);
  even.join();
  odd.join();
  debug_log_stop_writer();
  std::string text = read(name(0));
  std::regex op_re(R"(conn=7 op=(\d+) RESULT)");
  int expected = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), op_re);
       it != std::sregex_iterator(); ++it) {
    EXPECT_EQ(std::stoi((*it)[1]), expected);
    ++expected;
  }
  EXPECT_EQ(expected, kOps);
}

// Without any flush, the writer writes a line soon after it is made (an idle writer at
// once, a busy one within LOG_FLUSH_INTERVAL): a crash loses at most the last interval.
// A line left open is continued by its thread's next message into one line.
TEST_F(DebugLogFile, TheWriterWritesLinesWithoutBeingAsked) {
  ASSERT_TRUE(debug_log_start_writer());
  debug_log(LOG_STATS, "SRCH \"%s\" %d %d", "o=x", 2, 0);
  debug_log(LOG_STATS, " attrs: cn\n");
  const std::string path = name(0);
  auto contents = [&path] {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (contents().find("attrs: cn\n") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::string text = contents();
  debug_log_stop_writer();
  EXPECT_TRUE(
      std::regex_match(text, std::regex(R"(\d{8}  \d\d:\d\d:\d\d\tSRCH "o=x" 2 0 attrs: cn\n)")))
      << text;
}

// The ends of a process other than the clean stop write every buffered line too: a
// fatal exit (which skips exit handlers) and exit() (which runs them).
TEST_F(DebugLogFile, BufferedLinesSurviveFatalExitAndExit) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child keeps this test's folder
  struct End {
    const char* line;
    void (*end)(int);
    int status;
  };
  const End ends[] = {{"last words before a fatal exit\n", fatal_exit, 3},
                      {"last words before exit\n", exit, 4}};
  for (int i = 0; i < 2; ++i) {
    const End& e = ends[i];
    EXPECT_EXIT(
        {
          debug_log_start_writer();
          debug_log(LOG_STATS, "%s", e.line);
          e.end(e.status);
        },
        ::testing::ExitedWithCode(e.status), "");
    EXPECT_NE(read(name(i)).find(e.line), std::string::npos) << e.line;
  }
}

TEST_F(DebugLogFile, LeavesErrnoAsItWas) {
  // The folder does not exist, so opening the file fails and sets a different errno, which the
  // call has to undo.
  log_folder = (dir_ / "missing" / "").string();  // the file cannot be made
  errno = EADDRINUSE;
  debug_log(LOG_ANY, "bind() failed errno %d\n", errno);
  EXPECT_EQ(errno, EADDRINUSE);
}

TEST(DebugLogConsole, WritesToStandardErrorWithStamp) {
  // No fixture here, so the test sets the globals itself. The mode must be set before the reset,
  // so that the next message picks standard error; the second reset lets go of it again before
  // file mode returns.
  console_mode = true;
  log_mask = 256;
  debug_log_reset();
  testing::internal::CaptureStderr();
  debug_log(LOG_STATS, "conn=%d op=%d\n", 1, 2);
  std::string err = testing::internal::GetCapturedStderr();
  debug_log_reset();
  console_mode = false;
  EXPECT_TRUE(std::regex_match(err, std::regex(R"(\d{8}  \d\d:\d\d:\d\d\tconn=1 op=2\n)"))) << err;
}

}  // namespace
}  // namespace quarvel
