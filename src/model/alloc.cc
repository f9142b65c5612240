// Allocation wrappers and the new-handler that end the process on exhausted memory.
#include "model/alloc.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "platform/debug_log.h"

namespace quarvel {

namespace {

// Set by the first failure. Logging itself allocates; when that fails too, the
// handler is entered again and must not try a second message.
std::atomic<bool> failing{false};

// Writes out whatever the log streams hold and ends the process at once: other
// threads keep running, so static destructors must not run under them.
[[noreturn]] void end_process() {
  fflush(nullptr);
  _exit(1);
}

// operator new does not pass the size it failed on to its handler: 0 stands for it.
void new_handler() {
  if (!failing.exchange(true)) debug_log(LOG_ANY, "malloc of %d bytes failed\n", 0);
  end_process();
}

}  // namespace

void install_memory_handler() { std::set_new_handler(new_handler); }

// The wrappers print sizes in full (%zu); below 2^31 that is the same text as %d.
void* checked_malloc(size_t size) {
  void* p = malloc(size == 0 ? 1 : size);
  if (p == nullptr) {
    if (!failing.exchange(true)) debug_log(LOG_ANY, "malloc of %zu bytes failed\n", size);
    end_process();
  }
  return p;
}

void* checked_realloc(void* block, size_t size) {
  // realloc to 0 bytes may free the block and return null; keep one byte instead.
  void* p = block == nullptr ? malloc(size == 0 ? 1 : size) : realloc(block, size == 0 ? 1 : size);
  if (p == nullptr) {
    if (!failing.exchange(true)) debug_log(LOG_ANY, "realloc of %zu bytes failed\n", size);
    end_process();
  }
  return p;
}

void* checked_calloc(size_t count, size_t size) {
  void* p = (count == 0 || size == 0) ? calloc(1, 1) : calloc(count, size);
  if (p == nullptr) {
    if (!failing.exchange(true)) {
      debug_log(LOG_ANY, "calloc of %zu elems of %zu bytes failed\n", count, size);
    }
    end_process();
  }
  return p;
}

}  // namespace quarvel
