// Tests that exhausted memory ends the process with its message and status 1.
#include "model/alloc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <new>

#include "platform/debug_log.h"
#include "platform/program_folders.h"

#if defined(__SANITIZE_ADDRESS__)
#define QUARVEL_ASAN 1
#endif
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
// The same for the thread sanitizer, which also ends the program on a failed new.
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }
#define QUARVEL_SANITIZER_NEW 1
#endif
#endif

namespace quarvel {
namespace {

TEST(MemoryHandlerDeathTest, OperatorNewFailureEndsProcess) {
#if defined(QUARVEL_ASAN) || defined(QUARVEL_SANITIZER_NEW)
  GTEST_SKIP() << "the sanitizer reports failed operator new itself";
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
