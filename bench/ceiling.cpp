// What two threads of this process can do at the moment, for
// bench/scale-child.R: the same compute kernel on one thread, then on two
// threads at once, each on data of its own (64 kB, held in its core's
// cache), so that nothing is shared or waited for. On a machine with two
// free cores the two threads finish together (ratio 2); where the host runs
// them on one physical core, or other work takes a core's share, the ratio
// falls. It also times the round trip of one cache line between the two
// threads. It runs on the package's own worker threads, the threads its
// fits use (through the C entry point "run_on_threads" the package
// registers). bench/scale.R builds it with R CMD SHLIB; the fitting
// processes load it once the package is loaded.
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

namespace {

double kernel(int reps) {
  const int n = 8192;
  std::vector<double> a(n), b(n);
  for (int i = 0; i < n; ++i) {
    a[i] = 1.0 + i * 1e-6;
    b[i] = 1.0 - i * 1e-6;
  }
  double total = 0.0;
  for (int r = 0; r < reps; ++r) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    for (int i = 0; i < n; i += 4) {
      s0 += a[i] * b[i];
      s1 += a[i + 1] * b[i + 1];
      s2 += a[i + 2] * b[i + 2];
      s3 += a[i + 3] * b[i + 3];
    }
    total += s0 + s1 + s2 + s3;
    a[r % n] += 1e-12;  // keeps the passes from being folded into one
  }
  return total;
}

// The package's own worker threads, on which its fits run: job(t, data)
// for t = 0, ..., threads - 1 at once, t = 0 on this thread.
typedef void (*thread_job)(int, void*);
void run_on_threads(int threads, thread_job job, void* data) {
  typedef int (*runner)(int, thread_job, void*);
  static const runner run = reinterpret_cast<runner>(R_GetCCallable("tavlorn", "run_on_threads"));
  if (!run(threads, job, data)) Rf_error("the package's threads could not run the probe");
}

struct kernel_job {
  int reps;
  std::atomic<double>* sink;
};

void kernel_on(int, void* data) {
  kernel_job* k = static_cast<kernel_job*>(data);
  const double s = kernel(k->reps);
  double old = k->sink->load();
  while (!k->sink->compare_exchange_weak(old, old + s)) {
  }
}

double seconds_on(int threads, int reps, std::atomic<double>* sink) {
  kernel_job job = {reps, sink};
  const auto t0 = std::chrono::steady_clock::now();
  run_on_threads(threads, kernel_on, &job);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Round trips of one cache line between the two threads: thread 0 writes
// an odd count, thread 1 answers with the next even one.
struct trip_job {
  long trips;
  std::atomic<int> ready{0};
  std::atomic<long> flag{0};
  double seconds = 0.0;
};

void trips_on(int t, void* data) {
  trip_job* j = static_cast<trip_job*>(data);
  // both threads in place before the clock starts
  j->ready.fetch_add(1);
  while (j->ready.load() < 2) {
  }
  const auto t0 = std::chrono::steady_clock::now();
  for (long i = 0; i < j->trips; ++i) {
    if (t == 0) {
      j->flag.store(2 * i + 1, std::memory_order_release);
      while (j->flag.load(std::memory_order_acquire) != 2 * i + 2) {
      }
    } else {
      while (j->flag.load(std::memory_order_acquire) != 2 * i + 1) {
      }
      j->flag.store(2 * i + 2, std::memory_order_release);
    }
  }
  if (t == 0) j->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The time of one round trip, in nanoseconds.
double round_trip_ns(long trips) {
  trip_job job;
  job.trips = trips;
  run_on_threads(2, trips_on, &job);
  return job.seconds > 0.0 ? 1e9 * job.seconds / trips : NA_REAL;
}

}  // namespace

// Best of `tries` timings of one thread and of two: the ratio of their
// throughputs, 2 t1 / t2, and the round trip.
extern "C" SEXP two_thread_ceiling(SEXP reps_, SEXP tries_) {
  const int reps = Rf_asInteger(reps_), tries = Rf_asInteger(tries_);
  std::atomic<double> sink(0.0);
  double one = R_PosInf, two = R_PosInf;
  seconds_on(2, reps / 10, &sink);  // starts the threads where no fit has
  for (int t = 0; t < tries; ++t) {
    one = std::min(one, seconds_on(1, reps, &sink));
    two = std::min(two, seconds_on(2, reps, &sink));
  }
  const double ratio = 2.0 * one / two;
  const double trip = round_trip_ns(20000);
  SEXP out = PROTECT(Rf_allocVector(REALSXP, 3));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
  REAL(out)[0] = ratio;
  REAL(out)[1] = trip;
  REAL(out)[2] = sink.load();
  SET_STRING_ELT(names, 0, Rf_mkChar("ratio"));
  SET_STRING_ELT(names, 1, Rf_mkChar("round_trip_ns"));
  SET_STRING_ELT(names, 2, Rf_mkChar("sink"));
  Rf_setAttrib(out, R_NamesSymbol, names);
  UNPROTECT(2);
  return out;
}
