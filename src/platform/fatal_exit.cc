// fatal_exit and its hook.
#include "platform/fatal_exit.h"

#include <unistd.h>

#include <cstdio>

#include "platform/debug_log.h"

namespace quarvel {

namespace {
FatalExitHook fatal_exit_hook = nullptr;
}  // namespace

void fatal_exit(int status) {
  if (fatal_exit_hook != nullptr) fatal_exit_hook(status);
  // The control-signal thread may be running: static destructors must not run under
  // it, and what the start-up made (the database definitions) lives until the end.
  debug_log_flush();  // the log's buffered lines, written before the end
  std::fflush(nullptr);
  _exit(status);
}

FatalExitHook set_fatal_exit_hook(FatalExitHook hook) {
  FatalExitHook previous = fatal_exit_hook;
  fatal_exit_hook = hook;
  return previous;
}

}  // namespace quarvel
