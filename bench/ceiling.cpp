// What two threads of this process can do at the moment, for
// bench/scale-child.R: the same compute kernel on one thread, then on two
// threads at once, each on data of its own (64 kB, held in its core's
// cache), so that nothing is shared or waited for. On a machine with two
// free cores the two threads finish together (ratio 2); where the host runs
// them on one physical core, or other work takes a core's share, the ratio
// falls. It also times the round trip of one cache line between the two
// threads. It runs on the process's OpenMP team, the threads the package's
// own loops use. bench/scale.R builds it with R CMD SHLIB; the fitting
// processes load it.
#include <R.h>
#include <Rinternals.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>
#ifdef _OPENMP
#include <omp.h>
#endif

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

double seconds_on(int threads, int reps, double* sink) {
  const auto t0 = std::chrono::steady_clock::now();
#ifdef _OPENMP
#pragma omp parallel num_threads(threads)
  {
    const double s = kernel(reps);
#pragma omp critical(tavlorn_bench_ceiling)
    *sink += s;
  }
#else
  (void)threads;
  *sink += kernel(reps);
#endif
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Round trips of one cache line between the two threads: thread 0 writes
// an odd count, thread 1 answers with the next even one. Returns the time
// of one round trip, in nanoseconds.
double round_trip_ns(int trips) {
  std::atomic<long> flag(0);
  double seconds = 0.0;
#ifdef _OPENMP
#pragma omp parallel num_threads(2)
  {
    const bool first = omp_get_thread_num() == 0;
    if (omp_get_num_threads() == 2) {
#pragma omp barrier
      const auto t0 = std::chrono::steady_clock::now();
      for (long i = 0; i < trips; ++i) {
        if (first) {
          flag.store(2 * i + 1, std::memory_order_release);
          while (flag.load(std::memory_order_acquire) != 2 * i + 2) {
          }
        } else {
          while (flag.load(std::memory_order_acquire) != 2 * i + 1) {
          }
          flag.store(2 * i + 2, std::memory_order_release);
        }
      }
      if (first)
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
  }
#else
  (void)trips;
  (void)flag;
  return NA_REAL;
#endif
  return seconds > 0.0 ? 1e9 * seconds / trips : NA_REAL;
}

}  // namespace

// Best of `tries` timings of one thread and of two: the ratio of their
// throughputs, 2 t1 / t2 (NA without OpenMP), and the round trip.
extern "C" SEXP two_thread_ceiling(SEXP reps_, SEXP tries_) {
  const int reps = Rf_asInteger(reps_), tries = Rf_asInteger(tries_);
  double sink = 0.0, one = R_PosInf, two = R_PosInf;
  seconds_on(2, reps / 10, &sink);  // starts the team
  for (int t = 0; t < tries; ++t) {
    one = std::min(one, seconds_on(1, reps, &sink));
    two = std::min(two, seconds_on(2, reps, &sink));
  }
#ifdef _OPENMP
  const double ratio = 2.0 * one / two;
#else
  const double ratio = NA_REAL;
#endif
  const double trip = round_trip_ns(20000);
  SEXP out = PROTECT(Rf_allocVector(REALSXP, 3));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
  REAL(out)[0] = ratio;
  REAL(out)[1] = trip;
  REAL(out)[2] = sink;
  SET_STRING_ELT(names, 0, Rf_mkChar("ratio"));
  SET_STRING_ELT(names, 1, Rf_mkChar("round_trip_ns"));
  SET_STRING_ELT(names, 2, Rf_mkChar("sink"));
  Rf_setAttrib(out, R_NamesSymbol, names);
  UNPROTECT(2);
  return out;
}
