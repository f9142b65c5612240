// Tests that exhausted memory ends the process with its message and status 1.
#include "model/alloc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <new>

#include "platform/debug_log.h"
#include "platform/startup_state.h"

#if defined(__SANITIZE_ADDRESS__)
#define QUARVEL_ASAN 1
#endif

namespace quarvel {
namespace {

TEST(MemoryHandlerDeathTest, OperatorNewFailureEndsProcess) {
#ifdef QUARVEL_ASAN
  GTEST_SKIP() << "the address sanitizer reports failed operator new itself";
#else
  // Far more than any machine can give, but not a size the allocator rejects outright
  // as a programming error.
  volatile size_t huge = SIZE_MAX / 4;
  EXPECT_EXIT(
      {
        console_mode = true;
        log_mask = 256;
        debug_log_reset();
        install_memory_handler();
        void* p = ::operator new(huge);
        ::operator delete(p);
      },
      testing::ExitedWithCode(1), "\tmalloc of [0-9]+ bytes failed\n");
#endif
}

}  // namespace
}  // namespace quarvel
