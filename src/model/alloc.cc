// The new-handler that ends the process on exhausted memory.
#include "model/alloc.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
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

}  // namespace quarvel
