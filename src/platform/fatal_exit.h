// The end of the process for a fatal start-up error: a malformed configuration line,
// a missing argument, an unknown database type.
//
// Such errors end the process with exit status 1 after their message. A program that
// reads configurations many times in one process (the configuration fuzz target) sets
// a hook that leaves the read in its own way instead; the configuration reader sets one
// while it reads, so that an error ends only its line and every error is reported.
#pragma once

namespace quarvel {

// Called with the exit status in place of exit; must not return (it may throw).
using FatalExitHook = void (*)(int status);

// Ends the process at once with status, after flushing the standard streams (no
// static destructors run), or calls the hook when one is set.
[[noreturn]] void fatal_exit(int status);

// Sets the hook (null: exit again) and returns the one it replaces. Not thread-safe: set
// it before any thread starts.
FatalExitHook set_fatal_exit_hook(FatalExitHook hook);

}  // namespace quarvel
