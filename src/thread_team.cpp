#include "thread_team.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#if !defined(_WIN32)
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#define TAVLORN_POSIX_TEAM 1
#endif

namespace tavlorn {
namespace {

inline void cpu_relax() {
#if defined(__SSE2__)
  _mm_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

// How long a waiting thread spins before it sleeps: passes over the units
// follow each other within microseconds, and waking a sleeping thread costs
// tens of them on a virtual machine.
const std::chrono::microseconds kSpin(2000);

// A word one thread posts and one other thread waits on, with the job it
// announces beside it (one cache line to move). The waiter spins for a
// while, then sleeps; a post wakes it only when it sleeps. (The post's
// store and the waiter's flag are sequentially consistent, so that the
// poster sees the flag or the waiter sees the value before it sleeps.)
struct signal_word {
  std::atomic<std::uint64_t> value{0};
  std::atomic<bool> sleeping{false};
  const std::function<void(int)>* job = nullptr;
  std::mutex mutex;
  std::condition_variable wake;

  void post(std::uint64_t v) {
    value.store(v, std::memory_order_seq_cst);
    if (sleeping.load(std::memory_order_seq_cst)) {
      std::lock_guard<std::mutex> hold(mutex);
      wake.notify_one();
    }
  }

  // Waits until done(value) holds; returns that value.
  template <class Done>
  std::uint64_t wait(Done done) {
    std::uint64_t v = value.load(std::memory_order_acquire);
    if (done(v)) return v;
    const auto until = std::chrono::steady_clock::now() + kSpin;
    for (int i = 1;; ++i) {
      cpu_relax();
      v = value.load(std::memory_order_acquire);
      if (done(v)) return v;
      if (i % 64 == 0 && std::chrono::steady_clock::now() > until) break;
    }
    std::unique_lock<std::mutex> hold(mutex);
    sleeping.store(true, std::memory_order_seq_cst);
    while (!done(v = value.load(std::memory_order_seq_cst))) wake.wait(hold);
    sleeping.store(false, std::memory_order_relaxed);
    return v;
  }
};

// Keeps the terminal's signals (Ctrl-C) off the threads started while it
// lives: they are blocked in the calling thread meanwhile, and its mask is
// restored after, so that they reach it, where R's handler expects them.
class signals_blocked {
 public:
#ifdef TAVLORN_POSIX_TEAM
  signals_blocked() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGQUIT);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~signals_blocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t old_;
#endif
};

// Set for good on the workers, and on the calling thread during a pass.
thread_local bool in_pass = false;

// Moves a worker's claim word up to `pass` unless it is there already:
// true for the one thread, the worker or the caller, that moved it, which
// then runs the worker's job for that pass.
bool claim(std::atomic<std::uint64_t>& claimed, std::uint64_t pass) {
  std::uint64_t v = claimed.load(std::memory_order_acquire);
  while (v < pass)
    if (claimed.compare_exchange_weak(v, pass, std::memory_order_acq_rel)) return true;
  return false;
}

struct worker {
  signal_word go;  // the pass number to run, posted by the caller
  // the last pass whose job for this worker someone has taken on
  std::atomic<std::uint64_t> claimed{0};
  // go and done on cache lines of their own, however the allocation is
  // aligned (a 64-byte alignment of the type is not kept by new before
  // C++17)
  char apart[64];
  signal_word done;  // the pass number last finished
  std::thread thread;
};

// Pass number reserved for the request to end.
const std::uint64_t kQuit = ~std::uint64_t(0);

void work(worker* w, int t) {
  in_pass = true;
  // (not read from the word: the first pass may be posted before this
  // thread runs)
  std::uint64_t seen = 0;
  for (;;) {
    const std::uint64_t pass = w->go.wait([seen](std::uint64_t v) { return v != seen; });
    if (pass == kQuit) return;
    seen = pass;
    // a pass the caller has run for this worker is skipped (and its job,
    // on the caller's stack, no longer read)
    if (!claim(w->claimed, pass)) continue;
    (*w->go.job)(t);
    w->done.post(pass);
  }
}

class team {
 public:
  void run(int threads, const std::function<void(int)>& job) {
    adopt_after_fork();
    grow(threads - 1);
    const std::uint64_t pass = ++pass_;
    for (int i = 0; i + 1 < threads; ++i) {
      workers_[i]->go.job = &job;
      workers_[i]->go.post(pass);
    }
    in_pass = true;
    job(0);
    // A worker that has not started this pass yet (the system or the host
    // has not given it a processor) has its job run here rather than
    // waited for: on a loaded machine a pass would otherwise last as long
    // as the worker's wait for a processor.
    for (int i = 0; i + 1 < threads; ++i) {
      ran_here_[i] = claim(workers_[i]->claimed, pass);
      if (ran_here_[i]) job(i + 1);
    }
    in_pass = false;
    for (int i = 0; i + 1 < threads; ++i)
      if (!ran_here_[i]) workers_[i]->done.wait([pass](std::uint64_t v) { return v == pass; });
  }

  void stop() {
    adopt_after_fork();
    for (std::size_t i = 0; i < workers_.size(); ++i) workers_[i]->go.post(kQuit);
    for (std::size_t i = 0; i < workers_.size(); ++i) workers_[i]->thread.join();
    workers_.clear();
  }

 private:
  // Workers of the process this one was forked from do not exist here:
  // their records are left as they are (a lock one of them held stays held)
  // and never touched again.
  void adopt_after_fork() {
#ifdef TAVLORN_POSIX_TEAM
    const pid_t self = getpid();
    if (self == owner_) return;
    for (std::size_t i = 0; i < workers_.size(); ++i) workers_[i].release();
    workers_.clear();
    owner_ = self;
#endif
  }

  void grow(int count) {
    if (static_cast<int>(workers_.size()) >= count) return;
    signals_blocked held;  // the workers inherit the calling thread's mask
    // reserved first: a push_back that threw would drop a running thread
    workers_.reserve(count);
    ran_here_.resize(count);
    while (static_cast<int>(workers_.size()) < count) {
      std::unique_ptr<worker> w(new worker);
      w->thread = std::thread(work, w.get(), static_cast<int>(workers_.size()) + 1);
      workers_.push_back(std::move(w));
    }
  }

  std::vector<std::unique_ptr<worker> > workers_;
  // which workers' jobs the calling thread ran in the current pass
  std::vector<char> ran_here_;
  std::uint64_t pass_ = 0;
#ifdef TAVLORN_POSIX_TEAM
  pid_t owner_ = getpid();
#endif
};

// Never destroyed: at exit the workers may still be waiting on it.
team& the_team() {
  static team* t = new team;
  return *t;
}

}  // namespace

bool team_available() { return !in_pass; }

void team_run(int threads, const std::function<void(int)>& job) {
  if (threads <= 1 || in_pass) {
    for (int t = 0; t < threads; ++t) job(t);
    return;
  }
  the_team().run(threads, job);
}

void team_stop() { the_team().stop(); }

}  // namespace tavlorn
