// fatal_exit and its hook.
#include "platform/fatal_exit.h"

#include <cstdio>
#include <cstdlib>

namespace quarvel {

namespace {
FatalExitHook fatal_exit_hook = nullptr;
}  // namespace

void fatal_exit(int status) {
  if (fatal_exit_hook != nullptr) fatal_exit_hook(status);
  std::exit(status);
}

void set_fatal_exit_hook(FatalExitHook hook) { fatal_exit_hook = hook; }

}  // namespace quarvel
