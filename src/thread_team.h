#ifndef TAVLORN_THREAD_TEAM_H
#define TAVLORN_THREAD_TEAM_H

#include <functional>

namespace tavlorn {

// The process's worker threads: started on first use, with the terminal's
// signals blocked in them (Ctrl-C reaches the calling thread, where R's
// handler expects it), then kept for later passes, each waiting on a word
// of its own, so that starting a pass costs one cache line per worker.
// A forked child (parallel::mclapply, a multicore future plan) inherits no
// threads: it starts its own on first use.

// Whether a pass may run on threads here: false inside a pass (on any of
// its threads), where a nested loop runs on the calling thread.
bool team_available();

// Runs job(t) once for each t = 0, ..., threads - 1, t = 0 on the calling
// thread and the others on the workers, at once, and returns when all have
// returned. A worker that has not started its job by the time the calling
// thread has finished job(0) has it run on the calling thread instead, so
// a job may wait for another only where job(0) cannot return before the
// others have started. job must not throw. Only where team_available().
// Throws, having run nothing, when the system starts no more threads.
void team_run(int threads, const std::function<void(int)>& job);

// Ends the worker threads and waits for them (when the package's library
// is unloaded); a later pass starts new ones.
void team_stop();

}  // namespace tavlorn

#endif
