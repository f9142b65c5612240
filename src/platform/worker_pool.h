// Reusable threads for tasks that may block: a task runs on a thread that waits idle,
// or on a new one while fewer than WORKER_POOL_MAX_THREADS exist; beyond that it waits
// in the queue for the next thread that finishes one. So a task never waits behind one
// that blocks as long as fewer than WORKER_POOL_MAX_THREADS tasks run at once; a caller
// that hands over tasks that wait for each other keeps their count below it (the front
// end hands over at most one task per connection slot).
#pragma once

namespace quarvel {

// The most threads the pool runs at once.
inline constexpr int WORKER_POOL_MAX_THREADS = 32;

// Runs routine(arg) on a thread of the pool. Returns 0 when the task was handed over
// (it runs now, or once a thread is free), nonzero when the pool has no thread and
// none could be started; then routine is never called.
int worker_run(void* (*routine)(void*), void* arg);

// Lets the threads of the pool end once the queue is empty, now and later (a task
// handed over afterwards still runs), so that they do not keep the process alive.
void worker_pool_stop();

}  // namespace quarvel
