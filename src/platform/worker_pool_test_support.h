// Test support for the worker pool: counts of its threads, for the tests that check
// the pool's bound and that its threads end. Nothing in the server reads them.
#pragma once

namespace quarvel {

// The threads of the pool that wait for a task, and all its threads.
int worker_idle_count();
int worker_thread_count();

}  // namespace quarvel
