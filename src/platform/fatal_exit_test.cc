// Tests of fatal_exit: it ends the process with the status, or leaves through a hook.
#include "platform/fatal_exit.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace quarvel {
namespace {

struct Left {
  int status;
};

TEST(FatalExit, HookLeavesInsteadOfTheProcessEnding) {
  set_fatal_exit_hook([](int status) { throw Left{status}; });
  int seen = 0;
  try {
    fatal_exit(3);
  } catch (const Left& left) {
    seen = left.status;
  }
  set_fatal_exit_hook(nullptr);
  EXPECT_EQ(seen, 3);
}

TEST(FatalExitDeath, EndsWithTheStatusAfterFlushing) {
  EXPECT_EXIT(
      {
        static char buffer[1024];
        std::setvbuf(stderr, buffer, _IOFBF, sizeof buffer);  // held until flushed
        std::fputs("buffered message", stderr);
        fatal_exit(1);
      },
      testing::ExitedWithCode(1), "buffered message");
}

}  // namespace
}  // namespace quarvel
