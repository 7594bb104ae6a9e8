// Compares every kernel path of the core, called directly, with a plain
// literal implementation of the solver's arithmetic (the product summed row
// by row), bit for bit, on random inputs: odd sizes, sizes below and around
// every vector width, zeros of both signs, NaN and infinite entries; and the
// engine's dense factorisation on 1 to 3 threads against the column-by-column
// order it keeps, on rank-deficient systems with a ridge; and the thread
// team's passes, each job run exactly once whichever thread runs it. Built
// together with the core's sources by tests/testthat/test-native-kernel.R;
// prints one line per path and a summary, and exits with status 1 on any
// mismatch.
#include "exact_fp.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "thread_team.h"
#include "tavlorn_core.h"
#include "tavlorn_engine.h"
#include "tavlorn_kernels.h"

namespace {

namespace K = tavlorn::kernels;

long long n_comparisons = 0;
long long n_failures = 0;

bool same_bits(double a, double b) {
  return std::memcmp(&a, &b, sizeof(double)) == 0;
}

// Two NaN values count as equal whatever their payload: which operand's
// payload an addition keeps depends on operand order, and no NaN ever
// reaches the solver's output.
bool same_value(double a, double b) {
  return same_bits(a, b) || (std::isnan(a) && std::isnan(b));
}

void check(bool ok, const std::string& what) {
  ++n_comparisons;
  if (!ok) {
    ++n_failures;
    if (n_failures <= 20) std::printf("MISMATCH: %s\n", what.c_str());
  }
}

void check_arrays(const std::vector<double>& got,
                  const std::vector<double>& want, bool nan_any_payload,
                  const std::string& what) {
  bool ok = got.size() == want.size();
  for (std::size_t i = 0; ok && i < got.size(); ++i)
    ok = nan_any_payload ? same_value(got[i], want[i])
                         : same_bits(got[i], want[i]);
  check(ok, what);
}

// ---- literal reference ------------------------------------------------------

void reference_project(const std::vector<double>& z, std::vector<double>& x) {
  const std::size_t n = z.size();
  std::vector<double> u;
  for (double v : z)
    if (!std::isnan(v)) u.push_back(v);
  // Selection of the largest remaining value: slow, obviously correct.
  for (std::size_t i = 0; i < u.size(); ++i)
    for (std::size_t j = i + 1; j < u.size(); ++j)
      if (u[j] > u[i]) std::swap(u[i], u[j]);
  for (double v : z)
    if (std::isnan(v)) u.push_back(v);
  double s = 0.0, theta = 0.0;
  for (std::size_t k = 1; k <= n; ++k) {
    s = s + u[k - 1];
    const double tk = (s - 1.0) / static_cast<double>(k);
    if (0.0 < u[k - 1] - tk) theta = tk;
  }
  x.assign(n, 0.0);
  for (std::size_t j = 0; j < n; ++j) {
    const double d = z[j] - theta;
    x[j] = (0.0 < d) ? d : 0.0;
  }
}

void reference_fista(const std::vector<double>& Q, const std::vector<double>& c,
                     int J, double lam, const std::vector<double>& w_ref,
                     const std::vector<double>& w_init, double L_bound,
                     int max_iter, double tol, std::vector<double>& out) {
  const std::size_t n = static_cast<std::size_t>(J);
  std::vector<double> y(w_init), g(n), z(n), x_new(n);
  const double step = 1.0 / (((L_bound + L_bound) + (lam + lam)) + 1e-12);
  out = w_init;
  if (max_iter <= 0) return;
  double t = 1.0;
  int i = 0;
  for (;;) {
    for (std::size_t j = 0; j < n; ++j) {
      double s = 0.0;
      for (std::size_t k = 0; k < n; ++k) {
        const double p = Q[j + k * n] * y[k];
        s = s + p;
      }
      const double r = s - c[j];
      g[j] = r + r;
    }
    if (lam > 0.0)
      for (std::size_t j = 0; j < n; ++j) {
        const double p = (y[j] - w_ref[j]) * (lam + lam);
        g[j] = p + g[j];
      }
    for (std::size_t j = 0; j < n; ++j) {
      const double p = g[j] * step;
      z[j] = y[j] - p;
    }
    reference_project(z, x_new);
    const double t_new = (std::sqrt((4.0 * t) * t + 1.0) + 1.0) * 0.5;
    const double beta = (t - 1.0) / t_new;
    double diff = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      const double d = x_new[j] - out[j];
      const double p = d * beta;
      y[j] = p + x_new[j];
      if (std::fabs(d) > diff) diff = std::fabs(d);
    }
    out = x_new;
    if (tol > diff) return;
    if (++i == max_iter) return;
    t = t_new;
  }
}

// ---- random inputs ----------------------------------------------------------

std::mt19937_64 rng(20261215);

double unif() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng); }
int pick(int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); }

const double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

// A value that is usually an ordinary number and now and then a zero of
// either sign, a NaN or an infinity (with the given chance of a special).
double spiky(double special) {
  if (unif() < special) {
    const double pool[] = {0.0, -0.0, nan, inf, -inf, 1e300, -1e-310};
    return pool[pick(7)];
  }
  return (unif() - 0.5) * std::pow(10.0, pick(7) - 3);
}

// Sizes below, at and around every vector width, odd ones and larger ones.
const int sizes[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 11, 15, 16, 17, 23, 31,
                     32, 33, 47, 63, 64, 65, 100, 127, 130, 257};

// ---- kernel-level comparisons -----------------------------------------------

void test_kernels(int path) {
  const K::ops& ops = K::ops_for(path);
  const std::string name = K::path_name(path);
  for (int n : sizes) {
    for (int rep = 0; rep < 6; ++rep) {
      const std::size_t N = static_cast<std::size_t>(n);
      const double special = rep < 2 ? 0.0 : 0.05;
      std::vector<double> Q(N * N), v(N), c(N), y(N), w(N), zz(N);
      for (double& q : Q) q = spiky(special);
      for (std::size_t j = 0; j < N; ++j) {
        v[j] = spiky(rep % 3 == 0 ? 0.0 : 0.2);
        c[j] = spiky(special);
        y[j] = spiky(special);
        w[j] = spiky(special);
      }
      const std::string tag = name + " n=" + std::to_string(n) + " rep=" +
                              std::to_string(rep);

      // The product over a random increasing column list, empty included.
      std::vector<int> cols;
      std::vector<double> vc;
      const double keep = rep == 5 ? 0.0 : (rep == 4 ? 0.3 : 1.0);
      for (std::size_t k = 0; k < N; ++k)
        if (unif() < keep) {
          cols.push_back(static_cast<int>(k));
          vc.push_back(v[k]);
        }
      std::vector<double> s(N, 12345.0), s_ref(N);
      ops.matvec(Q.data(), N, N, cols.data(), vc.data(), cols.size(), s.data());
      for (std::size_t j = 0; j < N; ++j) {
        double a = 0.0;
        for (std::size_t b = 0; b < cols.size(); ++b) {
          const double p = Q[j + static_cast<std::size_t>(cols[b]) * N] * vc[b];
          a = a + p;
        }
        s_ref[j] = a;
      }
      check_arrays(s, s_ref, true, tag + " matvec");
      // The same matrix with its columns padded and shifted in memory.
      const std::size_t ld = N + static_cast<std::size_t>(rep % 3) * 3;
      std::vector<double> padded(ld * N + 5, nan);
      for (std::size_t k = 0; k < N; ++k)
        for (std::size_t j = 0; j < N; ++j) padded[1 + j + k * ld] = Q[j + k * N];
      std::vector<double> s_pad(N, -1.0);
      ops.matvec(padded.data() + 1, N, ld, cols.data(), vc.data(), cols.size(),
                 s_pad.data());
      check_arrays(s_pad, s_ref, true, tag + " matvec, padded columns");

      // The gradient step, with and without penalty.
      for (int pen = 0; pen < 2; ++pen) {
        const double two_lam = pen ? 0.75 : 0.0;
        const double step = 0.0625 + unif();
        std::vector<double> z(N), z_ref(N);
        const bool got_nan = ops.gradient_step(s_ref.data(), c.data(), y.data(),
                                               w.data(), two_lam, pen == 1,
                                               step, N, z.data());
        bool ref_nan = false;
        for (std::size_t j = 0; j < N; ++j) {
          const double r = s_ref[j] - c[j];
          double g = r + r;
          if (pen) {
            const double p = (y[j] - w[j]) * two_lam;
            g = p + g;
          }
          const double p = g * step;
          z_ref[j] = y[j] - p;
          if (std::isnan(z_ref[j])) ref_nan = true;
        }
        check_arrays(z, z_ref, true, tag + " gradient_step");
        check(got_nan == ref_nan, tag + " gradient_step NaN flag");
        if (pen) zz = z_ref;
      }

      // theta over a sorted vector with its prefix sums: values near the
      // simplex so that the test passes and fails at various k.
      std::vector<double> u(N), p(N), ks(N);
      for (std::size_t k = 0; k < N; ++k) {
        u[k] = rep < 3 ? (unif() - 0.3) * 2.0 / (n + 1) : spiky(0.1);
        ks[k] = static_cast<double>(k + 1);
      }
      for (std::size_t i = 0; i < N; ++i)
        for (std::size_t j = i + 1; j < N; ++j)
          if (u[j] > u[i] || std::isnan(u[i])) std::swap(u[i], u[j]);
      double acc = 0.0;
      for (std::size_t k = 0; k < N; ++k) p[k] = acc = acc + u[k];
      double th_ref = 0.0;
      for (std::size_t k = 0; k < N; ++k) {
        const double tk = (p[k] - 1.0) / ks[k];
        if (0.0 < u[k] - tk) th_ref = tk;
      }
      const double th = ops.theta(u.data(), p.data(), ks.data(), N);
      check(same_bits(th, th_ref), tag + " theta");

      // The update of x, y and the change. Some z_j equal theta, and with
      // theta = 0 some are -0: both differences must give +0, never -0.
      const double theta_value =
          rep < 3 ? th_ref : (rep == 3 ? 0.0 : spiky(0.3));
      for (std::size_t j = 0; j < N; j += 3)
        zz[j] = (j % 2 == 0) ? theta_value : -0.0;
      const double beta = unif();
      std::vector<double> x(N), yy(N), x_ref(N), y_ref(N);
      std::size_t zeros = N + 1;
      const double diff = ops.update(zz.data(), theta_value, beta, w.data(),
                                     N, x.data(), yy.data(), &zeros);
      double diff_ref = 0.0;
      std::size_t zeros_ref = 0;
      for (std::size_t j = 0; j < N; ++j) {
        const double dz = zz[j] - theta_value;
        x_ref[j] = (0.0 < dz) ? dz : 0.0;
        const double d = x_ref[j] - w[j];
        const double db = d * beta;
        y_ref[j] = db + x_ref[j];
        if (std::fabs(d) > diff_ref) diff_ref = std::fabs(d);
        if (y_ref[j] == 0.0) ++zeros_ref;
      }
      check(zeros == zeros_ref, tag + " update zero count");
      check_arrays(x, x_ref, false, tag + " update x");
      check_arrays(yy, y_ref, true, tag + " update y");
      check(same_bits(diff, diff_ref), tag + " update diff");

      // Finiteness of a column.
      bool fin_ref = true;
      for (std::size_t j = 0; j < N; ++j)
        if (!std::isfinite(Q[j])) fin_ref = false;
      check(ops.all_finite(Q.data(), N) == fin_ref, tag + " all_finite");
    }
  }
}

// ---- whole solves -----------------------------------------------------------

struct problem {
  int J;
  std::vector<double> Q, c, w_ref, w_init;
  double lam, L_bound, tol;
  int max_iter;
};

// Q = X'X / rows plus a small ridge, c = X'b / rows for a b that favours a few
// weights (sparse answers) or many (dense answers); now and then NaN or
// infinite entries, off-simplex starts and odd penalties.
problem random_problem(int J, int kind) {
  problem P;
  P.J = J;
  const std::size_t N = static_cast<std::size_t>(J);
  const std::size_t rows = N + 5;
  std::vector<double> X(rows * N), b(rows, 0.0), truth(N, 0.0);
  std::normal_distribution<double> gauss(0.0, 1.0);
  for (double& x : X) x = gauss(rng);
  const bool sparse = kind % 2 == 0;
  for (std::size_t j = 0; j < N; ++j)
    truth[j] = sparse ? (unif() < 0.15 ? unif() : 0.0) : 0.5 + unif();
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t j = 0; j < N; ++j) b[r] += X[r + j * rows] * truth[j];
    b[r] += 0.1 * gauss(rng);
  }
  P.Q.assign(N * N, 0.0);
  P.c.assign(N, 0.0);
  for (std::size_t j = 0; j < N; ++j) {
    for (std::size_t k = 0; k < N; ++k) {
      double s = 0.0;
      for (std::size_t r = 0; r < rows; ++r) s += X[r + j * rows] * X[r + k * rows];
      P.Q[j + k * N] = s / rows + (j == k ? 1e-3 : 0.0);
    }
    double s = 0.0;
    for (std::size_t r = 0; r < rows; ++r) s += X[r + j * rows] * b[r];
    P.c[j] = s / rows;
  }
  double lmax = 0.0;
  for (std::size_t j = 0; j < N; ++j) {
    double row = 0.0;
    for (std::size_t k = 0; k < N; ++k) row += std::fabs(P.Q[j + k * N]);
    if (row > lmax) lmax = row;
  }
  P.L_bound = lmax;
  const double lams[] = {0.0, 0.0, 0.05, 1.0, -0.1, nan};
  P.lam = lams[pick(6)];
  P.w_ref.assign(N, 0.0);
  P.w_init.assign(N, N ? 1.0 / J : 0.0);
  for (std::size_t j = 0; j < N; ++j) P.w_ref[j] = unif() * 2.0 / (J + 1);
  if (kind >= 4 && N > 0) {
    // Faults and odd starts.
    switch (pick(5)) {
      case 0: P.Q[pick(J) + N * pick(J)] = nan; break;
      case 1: P.Q[pick(J) + N * pick(J)] = inf; break;
      case 2: P.c[pick(J)] = nan; break;
      case 3: P.w_init[pick(J)] = -0.5; break;
      default: P.Q[pick(J) + N * pick(J)] = -inf; break;
    }
  }
  const int caps[] = {0, 1, 2, 7, 60, 400};
  P.max_iter = caps[pick(6)];
  const double tols[] = {0.0, 1e-9, 1e-6, -1.0, nan};
  P.tol = tols[pick(5)];
  return P;
}

void test_solves(int path, int n_cases) {
  const std::string name = K::path_name(path);
  for (int cs = 0; cs < n_cases; ++cs) {
    const int J = sizes[pick(sizeof(sizes) / sizeof(sizes[0]))];
    problem P = random_problem(J, cs % 6);
    std::vector<double> want;
    reference_fista(P.Q, P.c, J, P.lam, P.w_ref, P.w_init, P.L_bound,
                    P.max_iter, P.tol, want);
    const std::string tag = name + " solve case " + std::to_string(cs) +
                            " J=" + std::to_string(J);
    // Column flags as found (zero columns skipped where allowed) and all
    // zero (every column summed).
    std::vector<unsigned char> found(static_cast<std::size_t>(J)),
        none(static_cast<std::size_t>(J), 0);
    tavlorn::finite_columns(P.Q.data(), J, found.data());
    std::vector<double> out(3, 7.0);
    tavlorn::fista_simplex_on(path, found.data(), nullptr, P.Q.data(),
                              static_cast<std::size_t>(J), P.c.data(), J, P.lam, P.w_ref.data(), P.w_init.data(),
                              P.L_bound, P.max_iter, P.tol, out);
    check_arrays(out, want, false, tag + " (zero columns skipped)");
    out.assign(J + 9, -1.0);
    tavlorn::fista_simplex_on(path, none.data(), nullptr, P.Q.data(),
                              static_cast<std::size_t>(J), P.c.data(), J, P.lam, P.w_ref.data(), P.w_init.data(),
                              P.L_bound, P.max_iter, P.tol, out);
    check_arrays(out, want, false, tag + " (all columns)");
    // Columns padded to a multiple of eight values in a separate buffer.
    {
      const std::size_t N = static_cast<std::size_t>(J);
      const std::size_t ld = (N + 7) / 8 * 8 + 8;
      std::vector<double> padded(ld * N + 1, nan);
      for (std::size_t k = 0; k < N; ++k)
        for (std::size_t j = 0; j < N; ++j) padded[j + k * ld] = P.Q[j + k * N];
      out.assign(1, 0.0);
      tavlorn::fista_simplex_on(path, found.data(), nullptr, padded.data(), ld,
                                P.c.data(), J, P.lam, P.w_ref.data(),
                                P.w_init.data(), P.L_bound, P.max_iter, P.tol,
                                out);
      check_arrays(out, want, false, tag + " (padded columns)");
    }
    // Seeded sorts: a random permutation, then the order the last solve
    // left, then a seed marked invalid holding garbage.
    std::vector<int> order(static_cast<std::size_t>(J));
    for (int k = 0; k < J; ++k) order[k] = k;
    std::shuffle(order.begin(), order.end(), rng);
    tavlorn::sort_seed seed{order.data(), true};
    for (int pass = 0; pass < 3; ++pass) {
      if (pass == 2) {
        for (int& o : order) o = -7;
        seed.valid = false;
      }
      out.assign(2, 0.5);
      tavlorn::fista_simplex_on(path, found.data(), &seed, P.Q.data(),
                                static_cast<std::size_t>(J), P.c.data(), J,
                                P.lam, P.w_ref.data(),
                                P.w_init.data(), P.L_bound, P.max_iter, P.tol,
                                out);
      check_arrays(out, want, false,
                   tag + " (seeded sort, pass " + std::to_string(pass) + ")");
    }
  }
}

// ---- the engine's dense factorisation on threads -----------------------------

// The factor column by column: entry (i, t) is A's entry minus the products
// of columns 0 .. t - 1 in order, divided by the pivot's root.
bool reference_cholesky(std::vector<double>& A, int n) {
  const std::size_t N = static_cast<std::size_t>(n);
  for (int t = 0; t < n; ++t) {
    double pivot = A[t + t * N];
    for (int s = 0; s < t; ++s) pivot -= A[t + s * N] * A[t + s * N];
    if (!(pivot > 0.0)) return false;
    const double root = std::sqrt(pivot);
    A[t + t * N] = root;
    for (int i = t + 1; i < n; ++i) {
      double v = A[i + t * N];
      for (int s = 0; s < t; ++s) v -= A[i + s * N] * A[t + s * N];
      A[i + t * N] = v / root;
    }
  }
  return true;
}

// X'X / rows of fewer rows than columns plus a small ridge (rank-deficient
// and badly conditioned, as the coupled systems are); with `broken`, one
// diagonal entry past the middle made negative, so that its pivot fails.
std::vector<double> gram_with_ridge(int n, bool broken) {
  const std::size_t N = static_cast<std::size_t>(n);
  const std::size_t rows = N / 2 + 3;
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::vector<double> X(rows * N), A(N * N);
  for (double& x : X) x = gauss(rng);
  for (std::size_t j = 0; j < N; ++j)
    for (std::size_t k = j; k < N; ++k) {
      double s = 0.0;
      for (std::size_t r = 0; r < rows; ++r) s += X[r + j * rows] * X[r + k * rows];
      A[k + j * N] = A[j + k * N] = s / rows + (j == k ? 1e-6 : 0.0);
    }
  if (broken) A[(N / 2 + 1) * (N + 1)] = -1.0;
  return A;
}

// The factor on 1, 2 and 3 threads against the reference, bit for bit,
// including sizes whose blocks are split across threads; the entries above
// the diagonal stay as they were.
void test_dense_cholesky() {
  const int dense_sizes[] = {1, 2, 3, 4, 5, 8, 9, 33, 130, 257, 600, 613};
  for (int n : dense_sizes)
    for (int broken = 0; broken < 2; ++broken) {
      if (broken && n < 4) continue;
      const std::vector<double> A = gram_with_ridge(n, broken != 0);
      std::vector<double> want = A;
      const bool want_ok = reference_cholesky(want, n);
      for (int threads = 1; threads <= 3; ++threads) {
        std::vector<double> got = A;
        const bool ok = tavlorn::dense_cholesky(got.data(), n, threads);
        const std::string tag = "dense_cholesky n = " + std::to_string(n) +
                                (broken ? " (failing pivot)" : "") + ", " +
                                std::to_string(threads) + " thread(s)";
        check(ok == want_ok, tag + ": result");
        if (!ok || !want_ok) continue;
        bool same = true;
        for (int j = 0; j < n; ++j)
          for (int i = 0; i < n; ++i) {
            const std::size_t at = i + static_cast<std::size_t>(j) * n;
            same = same && same_bits(got[at], i >= j ? want[at] : A[at]);
          }
        check(same, tag + ": factor");
      }
    }
}

// ---- the thread team ------------------------------------------------------------

// Many short passes on 2 and 3 threads: every job runs exactly once, on the
// calling thread where a worker has not started it in time. Where job(0)
// returns at once, the calling thread often takes a worker's job; where it
// waits for the others to start, it never does, and the pass must still end.
void test_team() {
  const std::thread::id caller = std::this_thread::get_id();
  long long taken_here = 0;
  for (int threads = 2; threads <= 3; ++threads)
    for (int pass = 0; pass < 2000; ++pass) {
      // (few of these: under valgrind, which runs one thread at a time, a
      // thread that waits for another costs a time slice)
      const bool wait_for_others = pass % 100 == 1;
      std::atomic<int> runs[3] = {{0}, {0}, {0}};
      std::atomic<int> started{0};
      std::atomic<int> on_caller{0};
      tavlorn::team_run(threads, [&](int t) {
        runs[t].fetch_add(1);
        started.fetch_add(1);
        if (t > 0 && std::this_thread::get_id() == caller) on_caller.fetch_add(1);
        if (t == 0 && wait_for_others)
          while (started.load() < threads) std::this_thread::yield();
      });
      bool once = true;
      for (int t = 0; t < threads; ++t) once = once && runs[t].load() == 1;
      const std::string tag = "team_run on " + std::to_string(threads) + " threads, pass " +
                              std::to_string(pass);
      check(once, tag + ": each job once");
      if (wait_for_others) check(on_caller.load() == 0, tag + ": workers' jobs on the workers");
      taken_here += on_caller.load();
    }
  std::printf("team_run: workers' jobs run on the calling thread: %lld\n", taken_here);
}

}  // namespace

int main() {
  int paths_run = 0;
  for (int path = 0; path < K::n_paths; ++path) {
    if (!K::path_available(path)) {
      std::printf("path %s: skipped (not available on this CPU or build)\n",
                  K::path_name(path));
      continue;
    }
    const long long before = n_comparisons;
    test_kernels(path);
    test_solves(path, 300);
    ++paths_run;
    std::printf("path %s: %lld comparisons\n", K::path_name(path),
                n_comparisons - before);
  }
  // The entry the library uses, on the path it picks.
  const long long before = n_comparisons;
  for (int cs = 0; cs < 60; ++cs) {
    const int J = sizes[pick(sizeof(sizes) / sizeof(sizes[0]))];
    problem P = random_problem(J, cs % 6);
    std::vector<double> want, out;
    reference_fista(P.Q, P.c, J, P.lam, P.w_ref, P.w_init, P.L_bound,
                    P.max_iter, P.tol, want);
    tavlorn::fista_simplex(P.Q.data(), P.c.data(), J, P.lam, P.w_ref.data(),
                           P.w_init.data(), P.L_bound, P.max_iter, P.tol, out);
    check_arrays(out, want, false, "fista_simplex case " + std::to_string(cs));
  }
  std::printf("fista_simplex (path %s): %lld comparisons\n",
              K::path_name(K::best_path()), n_comparisons - before);
  const long long before_dense = n_comparisons;
  test_dense_cholesky();
  std::printf("dense_cholesky on 1 to 3 threads: %lld comparisons\n",
              n_comparisons - before_dense);
  const long long before_team = n_comparisons;
  test_team();
  std::printf("team_run on 2 and 3 threads: %lld checks\n", n_comparisons - before_team);
  std::printf("%s: %lld comparisons on %d paths, %lld mismatches\n",
              n_failures == 0 ? "OK" : "FAILED", n_comparisons, paths_run,
              n_failures);
  return n_failures == 0 ? 0 : 1;
}
