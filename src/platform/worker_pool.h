// Reusable threads for short tasks: a task runs on a thread that waits idle, or on a
// new one when every thread is busy, so starting a task never waits for another to
// end (a task may block for as long as it likes).
#pragma once

namespace quarvel {

// Runs routine(arg) on a thread of the pool. Returns 0 when the task was handed to
// a thread, nonzero when no thread was idle and none could be started; then
// routine is never called.
int worker_run(void* (*routine)(void*), void* arg);

// Runs job(arg, i) for every i in 0 .. count-1 at the same time, i = 0 on the calling
// thread and the others on threads of the pool (on the caller, in turn, when no thread
// can be started), and returns once all have returned.
void worker_run_all(int count, void (*job)(void* arg, int i), void* arg);

// Lets the threads of the pool end once the queue is empty, now and later (a task
// handed over afterwards still runs), so that they do not keep the process alive.
void worker_pool_stop();

// The number of threads of the pool that wait for a task (for tests and the monitor).
int worker_idle_count();

}  // namespace quarvel
