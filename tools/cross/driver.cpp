#include "exact_fp.h"

// Feeds a fixed, generated set of problems through the numerical core and the
// active-set engine (Q form and data form, on 1 to 3 threads), and prints
// every output as the hex bit pattern of the double, one value a line:
//   <case> <index> <hex>
// Builds of the core by different compilers, flags and architectures must
// print identical files.
//
//   driver                 print all outputs to stdout (and to stderr
//                          whether the build has OpenMP)
//   driver --narrow        the same, with the engine kept off its kernels
//                          on 256-bit registers: the output must not change
//   driver --compare A B   compare two such files; prints the number of values
//                          and bits compared and the differing ones, exits 1
//                          on any difference or mismatch in layout.
//
// The problems are made from a 64-bit integer generator using only exactly
// rounded operations (integer to double conversion, scaling by powers of two,
// +, -, *, /), so every build feeds the core the same bits.

#include "tavlorn_core.h"
#include "tavlorn_engine.h"
#include "tavlorn_kernels.h"

#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

struct Rng {
  std::uint64_t s;
  explicit Rng(std::uint64_t seed) : s(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Uniform on [-1, 1) with 53 random bits: exact.
  double uniform() {
    const std::int64_t m = static_cast<std::int64_t>(next() >> 11);
    return static_cast<double>(m) / 4503599627370496.0 - 1.0;  // 2^52
  }
  int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
};

std::uint64_t bits_of(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

void emit(const std::string& tag, const double* x, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    std::printf("%s %zu %016" PRIx64 "\n", tag.c_str(), i, bits_of(x[i]));
}

// X'X / n for the n x J column-major X, in a fixed summation order.
std::vector<double> cross_product(const std::vector<double>& X, int J, int n) {
  std::vector<double> Q(static_cast<std::size_t>(J) * J);
  for (int a = 0; a < J; ++a)
    for (int b = 0; b < J; ++b) {
      double s = 0.0;
      for (int i = 0; i < n; ++i) s = s + X[i + n * a] * X[i + n * b];
      Q[a + J * b] = s / static_cast<double>(n);
    }
  return Q;
}

// Q = X'X / n for a random n x J matrix X; some problems get a scaled or
// rank-deficient Q.
std::vector<double> random_Q(Rng& rng, int J, int n) {
  std::vector<double> X(static_cast<std::size_t>(n) * J);
  for (double& v : X) v = rng.uniform();
  return cross_product(X, J, n);
}

// Largest absolute row sum: an upper bound of Q's largest eigenvalue.
double row_sum_bound(const std::vector<double>& Q, int J) {
  double best = 0.0;
  for (int a = 0; a < J; ++a) {
    double s = 0.0;
    for (int b = 0; b < J; ++b) {
      const double v = Q[a + J * b];
      s = s + (v < 0.0 ? -v : v);
    }
    if (s > best) best = s;
  }
  return best;
}

std::vector<double> random_vector(Rng& rng, int J, double scale) {
  std::vector<double> v(static_cast<std::size_t>(J));
  for (double& x : v) x = rng.uniform() * scale;
  return v;
}

std::string tag_of(const char* kind, int id) {
  std::ostringstream os;
  os << kind << id;
  return os.str();
}

void projection_cases() {
  Rng rng(11);
  const double specials[] = {kNaN, kInf, -kInf, -0.0, 0.0, 1e308, -1e308,
                             5e-324, 1.0, 0.5};
  const int sizes[] = {0, 1, 2, 3, 4, 5, 7, 8, 16, 33, 100, 300, 1000};
  int id = 0;
  for (int J : sizes) {
    for (int variant = 0; variant < 6; ++variant) {
      std::vector<double> z = random_vector(rng, J, variant == 1 ? 1e6 : 2.0);
      if (variant == 2 && J > 0)  // ties
        for (int j = 0; j < J; ++j) z[j] = static_cast<double>(j % 3) * 0.25;
      if (variant >= 3)
        for (int j = 0; j < J; ++j)
          if (rng.below(3) == 0) z[j] = specials[rng.below(10)];
      std::vector<double> u(z.size()), x(z.size());
      tavlorn::project_to_simplex(z.data(), J, u.data(), x.data());
      emit(tag_of("project", id++), x.data(), x.size());
    }
  }
}

void fista_cases() {
  Rng rng(23);
  const int sizes[] = {0, 1, 2, 3, 5, 8, 13, 21};
  const double lams[] = {0.0, 0.3, 7.5, -0.5, kNaN, kInf, 1e-300, 1e12};
  const int caps[] = {0, 1, 3, 500};
  const double tols[] = {1e-10, 0.0, -1.0, kNaN};
  int id = 0;
  for (int J : sizes) {
    for (int variant = 0; variant < 10; ++variant) {
      const int n = J + 1 + rng.below(2 * J + 3);
      std::vector<double> Q = random_Q(rng, J, n);
      std::vector<double> c = random_vector(rng, J, 1.0);
      std::vector<double> w_ref = random_vector(rng, J, 1.0);
      std::vector<double> w_init(static_cast<std::size_t>(J),
                                 J > 0 ? 1.0 / static_cast<double>(J) : 0.0);
      if (variant % 3 == 1) w_init = random_vector(rng, J, 1.0);
      double L = row_sum_bound(Q, J);
      if (variant == 7) L = L * 0.125;  // too small a bound: may not settle
      if (variant == 8) L = kNaN;
      if (variant == 9 && J > 0) c[rng.below(J)] = kInf;
      const double lam = lams[rng.below(8)];
      const int cap = caps[rng.below(4)];
      const double tol = tols[rng.below(4)];
      std::vector<double> out;
      tavlorn::fista_simplex(Q.data(), c.data(), J, lam, w_ref.data(),
                             w_init.data(), L, cap, tol, out);
      const std::string tag = tag_of("fista", id++);
      emit(tag, out.data(), out.size());
      // Every kernel path must give the same bits. A path the build or the
      // CPU lacks runs the plain one, so each line exists on every platform.
      std::vector<unsigned char> flags(static_cast<std::size_t>(J));
      tavlorn::finite_columns(Q.data(), J, flags.data());
      for (int path = 0; path < tavlorn::kernels::n_paths; ++path) {
        const int run = tavlorn::kernels::path_available(path)
                            ? path : static_cast<int>(tavlorn::kernels::path_plain);
        tavlorn::fista_simplex_on(run, flags.data(), nullptr, Q.data(),
                                  static_cast<std::size_t>(J), c.data(), J, lam,
                                  w_ref.data(), w_init.data(), L, cap, tol, out);
        emit(tag + "-path" + static_cast<char>('0' + path), out.data(), out.size());
      }
    }
  }
}

void path_cases() {
  Rng rng(37);
  const int Ks[] = {1, 2, 3, 5};
  const int Js[] = {0, 1, 2, 3, 4, 7, 10};
  const double lam_pool[] = {0.0, -0.0, kInf, -kInf, kNaN, -0.25, 1e-8, 0.01,
                             0.5, 3.0, 1e6};
  int id = 0;
  for (int K : Ks) {
    for (int J : Js) {
      for (int variant = 0; variant < 3; ++variant) {
        std::vector<std::vector<double> > Qs, cs;
        std::vector<double> L_bounds;
        const int n = J + 2;
        for (int k = 0; k < K; ++k) {
          Qs.push_back(random_Q(rng, J, n));
          cs.push_back(random_vector(rng, J, 1.0));
          L_bounds.push_back(row_sum_bound(Qs.back(), J));
        }
        std::vector<double> Q_pool(static_cast<std::size_t>(J) * J, 0.0);
        std::vector<double> c_pool(static_cast<std::size_t>(J), 0.0);
        for (int k = 0; k < K; ++k) {
          for (std::size_t i = 0; i < Q_pool.size(); ++i)
            Q_pool[i] = Q_pool[i] + Qs[k][i];
          for (std::size_t i = 0; i < c_pool.size(); ++i)
            c_pool[i] = c_pool[i] + cs[k][i];
        }
        for (double& v : Q_pool) v = v / static_cast<double>(K);
        for (double& v : c_pool) v = v / static_cast<double>(K);
        double L_pool = row_sum_bound(Q_pool, J);
        if (variant == 2) {
          L_pool = -1.0;
          L_bounds[0] = kNaN;
        }

        const int n_lams = 1 + rng.below(8);
        std::vector<double> lams;
        for (int l = 0; l < n_lams; ++l) lams.push_back(lam_pool[rng.below(11)]);

        std::vector<const double*> Qp, cp;
        for (int k = 0; k < K; ++k) {
          Qp.push_back(Qs[k].data());
          cp.push_back(cs[k].data());
        }
        const int max_iter = variant == 1 ? 7 : 300;
        const int max_outer = variant == 1 ? 2 : 40;
        const int max_inner = variant == 1 ? 3 : 100;
        tavlorn::weight_set separate;
        std::vector<double> pooled;
        tavlorn::fit_unpenalised(K, J, Qp.data(), cp.data(), L_bounds.data(),
                                 Q_pool.data(), c_pool.data(), L_pool,
                                 max_iter, 1e-10, separate, pooled);
        std::vector<double> result(static_cast<std::size_t>(n_lams) * K * J);
        tavlorn::walk_grid(lams.data(), n_lams, K, J, Qp.data(), cp.data(),
                           L_bounds.data(), separate, pooled, max_outer, 1e-8,
                           max_inner, result.data());
        const std::string tag = tag_of("path", id++);
        for (int k = 0; k < K; ++k) emit(tag + "-separate", separate[k].data(), separate[k].size());
        emit(tag + "-pooled", pooled.data(), pooled.size());
        emit(tag + "-result", result.data(), result.size());
      }
    }
  }
}

// Q = X'X / n where X has n rows and, when `collinear`, its last column a
// copy of the first: few rows or a copied column make Q singular.
std::vector<double> engine_Q(Rng& rng, int J, int n, bool collinear) {
  std::vector<double> X(static_cast<std::size_t>(n) * J);
  for (double& v : X) v = rng.uniform();
  if (collinear && J > 1)
    for (int i = 0; i < n; ++i) X[i + n * (J - 1)] = X[i];
  return cross_product(X, J, n);
}

// The mean of the units' vectors (J values each), summed in unit order as
// the engine's glue does.
std::vector<double> mean_vector(const std::vector<std::vector<double> >& cs, int J) {
  std::vector<double> mean(static_cast<std::size_t>(J), 0.0);
  for (std::size_t k = 0; k < cs.size(); ++k)
    for (int j = 0; j < J; ++j) mean[j] = mean[j] + cs[k][j];
  for (double& v : mean) v = v / static_cast<double>(cs.size());
  return mean;
}

// Emits one solve's weights and figures.
void emit_result(const std::string& tag, const std::vector<double>& W,
                 const tavlorn::engine_result& r) {
  emit(tag + "-W", W.data(), W.size());
  const double figures[] = {static_cast<double>(r.status),
                            static_cast<double>(r.iterations),
                            static_cast<double>(r.eps_changes),
                            static_cast<double>(r.factorisations), r.gap,
                            r.objective};
  emit(tag + "-figures", figures, 6);
}

// Emits one solve's weights and figures, then the certificate of the result
// unit by unit (computed on `threads` threads).
void emit_solve(const std::string& tag, const tavlorn::joint_problem& p,
                const std::vector<double>& W, const tavlorn::engine_result& r,
                int threads = 1) {
  emit_result(tag, W, r);
  const std::size_t K = p.Q.size();
  std::vector<double> unit_gap(K), unit_obj(K);
  double gap = 0.0, objective = 0.0;
  tavlorn::certify(p, W.data(), &gap, &objective, unit_gap.data(), unit_obj.data(),
                   threads);
  const double total[] = {gap, objective};
  emit(tag + "-certify", total, 2);
  emit(tag + "-unit-gap", unit_gap.data(), K);
  emit(tag + "-unit-objective", unit_obj.data(), K);
}

// The joint problem of K units' operators and targets (lam is set by the
// solves).
template <class Op>
tavlorn::joint_problem problem_of(const std::vector<Op>& ops,
                                  const std::vector<std::vector<double> >& cs, int J) {
  tavlorn::joint_problem p;
  p.J = J;
  p.lam = 0.0;
  for (std::size_t k = 0; k < ops.size(); ++k) {
    p.Q.push_back(&ops[k]);
    p.c.push_back(cs[k].data());
  }
  return p;
}

// Whether lams[l] is the grid's first positive value, where the front end
// opens the faces of units of low rank.
bool first_positive(const double* lams, int l) {
  for (int i = 0; i < l; ++i)
    if (lams[i] > 0.0) return false;
  return lams[l] > 0.0;
}

// The active-set engine along a grid, as the R front end drives it: lam = 0
// from the units' best vertices, each positive value warm-started from the
// previous one (the first with open faces), and the pooled problem
// (mean_operator) from its best vertex.
// Full-rank and singular matrices (few rows, a copied column); the
// certificate of a fixed point that is not optimal as well.
void engine_cases() {
  Rng rng(53);
  const int Ks[] = {1, 2, 3, 4};
  const int Js[] = {1, 2, 3, 5, 8};
  const double lams[] = {0.0, 1e-3, 0.1, 1.0, 10.0, 1e4};
  int id = 0;
  for (int K : Ks) {
    for (int J : Js) {
      for (int variant = 0; variant < 3; ++variant) {
        // variant 0: full rank; 1: fewer rows than columns; 2: a copied column.
        const int n = variant == 1 ? 1 + rng.below(J < 2 ? 1 : J - 1) : J + 3;
        std::vector<std::vector<double> > Qs, cs;
        for (int k = 0; k < K; ++k) {
          Qs.push_back(engine_Q(rng, J, n, variant == 2));
          cs.push_back(random_vector(rng, J, 1.0));
        }
        std::vector<tavlorn::dense_operator> dense;
        for (int k = 0; k < K; ++k) dense.push_back(tavlorn::dense_operator(Qs[k].data(), J));
        tavlorn::joint_problem p = problem_of(dense, cs, J);
        tavlorn::engine_options opt;
        opt.gap_target = 1e-10;
        opt.gap_enough = 1e-9;  // as the front end sets it
        opt.max_iter = 1000;
        const std::string tag = tag_of("engine", id++);

        std::vector<double> cold(static_cast<std::size_t>(K) * J, 0.0);
        std::vector<double> vertex(static_cast<std::size_t>(K) + 1);
        for (int k = 0; k < K; ++k) {
          const int v = tavlorn::best_vertex(dense[k], cs[k].data());
          vertex[k] = static_cast<double>(v);
          cold[static_cast<std::size_t>(k) * J + v] = 1.0;
        }
        // A feasible point that is not optimal: the certificate alone.
        std::vector<double> fixed(static_cast<std::size_t>(K) * J);
        for (int k = 0; k < K; ++k) {
          double total = 0.0;
          for (int j = 0; j < J; ++j) {
            const double v = rng.uniform() + 1.0;
            fixed[static_cast<std::size_t>(k) * J + j] = v;
            total = total + v;
          }
          for (int j = 0; j < J; ++j) fixed[static_cast<std::size_t>(k) * J + j] /= total;
        }
        for (double lam : lams) {
          p.lam = lam;
          double gap = 0.0, objective = 0.0;
          tavlorn::certify(p, fixed.data(), &gap, &objective, nullptr, nullptr);
          const double both[] = {gap, objective};
          emit(tag + "-fixed-certify", both, 2);
        }

        std::vector<double> W = cold;
        // each value's factor handed on to the next, as along the front end's path
        tavlorn::path_memory memory;
        opt.memory = &memory;
        for (std::size_t l = 0; l < sizeof lams / sizeof lams[0]; ++l) {
          p.lam = lams[l];
          if (lams[l] == 0.0) W = cold;
          opt.open_faces = first_positive(lams, static_cast<int>(l));
          const tavlorn::engine_result r = tavlorn::solve_joint(p, W, opt);
          emit_solve(tag + tag_of("-lam", static_cast<int>(l)), p, W, r);
        }
        opt.memory = nullptr;

        // The pooled problem: one unit, the mean of the matrices and vectors.
        std::vector<const tavlorn::unit_operator*> ops(p.Q);
        tavlorn::mean_operator mean(ops);
        const std::vector<double> c_pool = mean_vector(cs, J);
        tavlorn::joint_problem pooled;
        pooled.J = J;
        pooled.lam = 0.0;
        pooled.Q.push_back(&mean);
        pooled.c.push_back(c_pool.data());
        const int pv = tavlorn::best_vertex(mean, c_pool.data());
        vertex[K] = static_cast<double>(pv);
        emit(tag + "-vertex", vertex.data(), vertex.size());
        std::vector<double> Wp(static_cast<std::size_t>(J), 0.0);
        Wp[pv] = 1.0;
        const tavlorn::engine_result r = tavlorn::solve_joint(pooled, Wp, opt);
        emit_solve(tag + "-pooled", pooled, Wp, r);
      }
    }
  }
}

// Solves a problem along its grid on 1, 2 and 3 threads (tags "-t1-" ...)
// as the front end does: the pooled problem (lam = Inf) from its best
// vertex, lam = 0 from the units' best vertices, and the other values from
// the last in the grid to the first, the first of them from the pooled
// weights and each next one warm-started from the one before.
void solve_grid_on_threads(const std::string& tag, tavlorn::joint_problem& p,
                           const std::vector<std::vector<double> >& cs,
                           const double* lams, int n_lams) {
  const int K = static_cast<int>(p.Q.size()), J = p.J;
  std::vector<double> cold(static_cast<std::size_t>(K) * J, 0.0);
  for (int k = 0; k < K; ++k)
    cold[static_cast<std::size_t>(k) * J + tavlorn::best_vertex(*p.Q[k], cs[k].data())] = 1.0;
  std::vector<const tavlorn::unit_operator*> ops(p.Q);
  tavlorn::mean_operator mean(ops);
  const std::vector<double> c_pool = mean_vector(cs, J);
  const int pv = tavlorn::best_vertex(mean, c_pool.data());
  for (int threads = 1; threads <= 3; ++threads) {
    const std::string ttag = tag + tag_of("-t", threads) + "-";
    tavlorn::engine_options opt;
    opt.gap_target = 1e-10;
    opt.gap_enough = 1e-9;  // as the front end sets it
    opt.max_iter = 1000;
    opt.threads = threads;
    // the pooled problem's products on the same threads, summed in unit order
    tavlorn::mean_operator mean_on(ops, threads);
    tavlorn::joint_problem pooled;
    pooled.J = J;
    pooled.lam = 0.0;
    pooled.Q.push_back(&mean_on);
    pooled.c.push_back(c_pool.data());
    std::vector<double> Wp(static_cast<std::size_t>(J), 0.0);
    Wp[pv] = 1.0;
    const tavlorn::engine_result r = tavlorn::solve_joint(pooled, Wp, opt);
    emit_result(ttag + "pooled", Wp, r);
    // as the front end's path: lam = 0 from the vertices, the positive
    // values from the largest down, the largest from the pooled weights,
    // each handing its factor on to the next
    tavlorn::path_memory memory;
    opt.memory = &memory;
    std::vector<double> W(static_cast<std::size_t>(K) * J);
    for (int k = 0; k < K; ++k)
      std::copy(Wp.begin(), Wp.end(), W.begin() + static_cast<std::ptrdiff_t>(k) * J);
    for (int l = n_lams - 1; l >= 0; --l) {
      p.lam = lams[l];
      if (lams[l] == 0.0) {
        std::vector<double> W0 = cold;
        const tavlorn::engine_result r0 = tavlorn::solve_joint(p, W0, opt);
        emit_solve(ttag + tag_of("lam", l), p, W0, r0, threads);
        continue;
      }
      const tavlorn::engine_result rl = tavlorn::solve_joint(p, W, opt);
      emit_solve(ttag + tag_of("lam", l), p, W, rl, threads);
    }
    opt.memory = nullptr;
  }
}

// The engine in data form: each unit's data X_k (T_k x J) read in place
// through data_operator, T_k cycling through one row, fewer rows than J, J,
// and more, so that every problem mixes them; some with a copied column. The
// grid as in engine_cases, the certificates of the results, the pooled
// problem (mean_operator over the units' data), and the same problems in Q
// form (Q_k = X_k'X_k / T_k formed) on several threads. Every solve and
// certificate runs on 1, 2 and 3 threads, under tags "-t1-", "-t2-" and
// "-t3-": the script checks that the three agree bit for bit in every build
// (where the build lacks OpenMP they run serially).
void data_engine_cases() {
  Rng rng(71);
  const int Ks[] = {1, 2, 3, 5};
  const int Js[] = {1, 2, 3, 5, 8};
  const double lams[] = {0.0, 1e-3, 0.1, 1.0, 10.0, 1e4};
  const int n_lams = static_cast<int>(sizeof lams / sizeof lams[0]);
  int id = 0;
  for (int K : Ks) {
    for (int J : Js) {
      for (int variant = 0; variant < 2; ++variant) {
        const int rows[] = {1, J > 1 ? J - 1 : 1, J, J + 3, 2 * J + 1};
        std::vector<std::vector<double> > Xs, Qs, cs;
        std::vector<int> T;
        for (int k = 0; k < K; ++k) {
          const int n = rows[(k + id) % 5];
          std::vector<double> X(static_cast<std::size_t>(n) * J);
          for (double& v : X) v = rng.uniform();
          if (variant == 1 && J > 1)
            for (int i = 0; i < n; ++i) X[i + n * (J - 1)] = X[i];
          T.push_back(n);
          Qs.push_back(cross_product(X, J, n));
          Xs.push_back(X);
          cs.push_back(random_vector(rng, J, 1.0));
        }
        std::vector<tavlorn::data_operator> data;
        std::vector<tavlorn::dense_operator> dense;
        for (int k = 0; k < K; ++k) {
          data.push_back(tavlorn::data_operator(Xs[k].data(), T[k], J));
          dense.push_back(tavlorn::dense_operator(Qs[k].data(), J));
        }
        const std::string tag = tag_of("engine-data", id++);
        for (int form = 0; form < 2; ++form) {
          tavlorn::joint_problem p;
          p.J = J;
          p.lam = 0.0;
          for (int k = 0; k < K; ++k) {
            p.Q.push_back(form == 0 ? static_cast<const tavlorn::unit_operator*>(&data[k])
                                    : static_cast<const tavlorn::unit_operator*>(&dense[k]));
            p.c.push_back(cs[k].data());
          }
          const std::string ftag = tag + (form == 0 ? "-data" : "-Q");
          std::vector<double> vertex(static_cast<std::size_t>(K) + 1);
          for (int k = 0; k < K; ++k)
            vertex[k] = static_cast<double>(tavlorn::best_vertex(*p.Q[k], cs[k].data()));
          std::vector<const tavlorn::unit_operator*> ops(p.Q);
          tavlorn::mean_operator mean(ops);
          const std::vector<double> c_pool = mean_vector(cs, J);
          vertex[K] = static_cast<double>(tavlorn::best_vertex(mean, c_pool.data()));
          emit(ftag + "-vertex", vertex.data(), vertex.size());
          solve_grid_on_threads(ftag, p, cs, lams, n_lams);
        }
      }
    }
  }
}

// Series over n_times times for J candidates: a few common random walks
// with loadings of each series, an offset, and a little noise of its own
// (column-major, n_times x J). Windows of few consecutive rows of such
// series are nearly collinear: their units' supports spread over most of J.
std::vector<double> panel_series(Rng& rng, int J, int n_times, int n_factors) {
  std::vector<double> factor(static_cast<std::size_t>(n_times) * n_factors);
  for (int f = 0; f < n_factors; ++f) {
    double level = 0.0;
    for (int t = 0; t < n_times; ++t) {
      level = level + (rng.uniform() + 0.0625) * 0.125;
      factor[t + static_cast<std::size_t>(n_times) * f] = level;
    }
  }
  std::vector<double> series(static_cast<std::size_t>(n_times) * J);
  for (int j = 0; j < J; ++j) {
    const double offset = rng.uniform() + 2.0;
    std::vector<double> loading(static_cast<std::size_t>(n_factors));
    for (double& l : loading) l = (rng.uniform() + 1.0) * 0.625 + 0.25;
    double own = 0.0;
    for (int t = 0; t < n_times; ++t) {
      own = own + rng.uniform() * 0.0078125;
      double v = offset + own;
      for (int f = 0; f < n_factors; ++f)
        v = v + loading[f] * factor[t + static_cast<std::size_t>(n_times) * f];
      series[t + static_cast<std::size_t>(n_times) * j] = v;
    }
  }
  return series;
}

// A point of the simplex with `support` positive weights at random indices.
std::vector<double> sparse_weights(Rng& rng, int J, int support) {
  std::vector<double> w(static_cast<std::size_t>(J), 0.0);
  double total = 0.0;
  for (int s = 0; s < support; ++s) {
    const int j = rng.below(J);
    const double v = rng.uniform() + 1.25;
    w[j] = w[j] + v;
    total = total + v;
  }
  for (double& v : w) v = v / total;
  return w;
}

// c = X'y / T for the T x J column-major X, y = X w + noise, in a fixed
// order.
std::vector<double> fitted_target(Rng& rng, const std::vector<double>& X, int T,
                                  int J, const std::vector<double>& w,
                                  double noise) {
  std::vector<double> y(static_cast<std::size_t>(T));
  for (int t = 0; t < T; ++t) {
    double v = 0.0;
    for (int j = 0; j < J; ++j) v = v + X[t + static_cast<std::size_t>(T) * j] * w[j];
    y[t] = v + rng.uniform() * noise;
  }
  std::vector<double> c(static_cast<std::size_t>(J));
  for (int j = 0; j < J; ++j) {
    double v = 0.0;
    for (int t = 0; t < T; ++t) v = v + X[t + static_cast<std::size_t>(T) * j] * y[t];
    c[j] = v / static_cast<double>(T);
  }
  return c;
}


// The engine on large faces, which the small problems above never reach:
//  - data form, many weights and few rows per unit (collinear windows of
//    common series): faces far beyond each unit's rank take the low-rank
//    (Woodbury) face systems and their tiled coupling terms; hundreds of
//    indices shared between units make the coupling system large enough
//    for its panel-tiled pivoted factorisation, for the kept factor to
//    serve as a preconditioner when few units change between steps, and,
//    at the larger penalties, for the units' shared rows to precondition
//    the coupling solves instead;
//  - Q form, full-rank well-conditioned matrices and a dense truth: dense
//    faces of tens of indices go through the tiled Cholesky factor, the
//    blocked solves for the shared columns and the tiled coupling terms.
void large_face_cases() {
  Rng rng(89);
  int id = 0;
  {
    const int K = 10, J = 240, n_times = 24;
    const double lams[] = {0.0, 1e-2, 1e-3, 1.0, 100.0};
    const std::vector<double> series = panel_series(rng, J, n_times, 3);
    const std::vector<double> shared = sparse_weights(rng, J, 5);
    std::vector<std::vector<double> > Xs, cs;
    std::vector<int> T;
    for (int k = 0; k < K; ++k) {
      const int n = 6 + rng.below(7);
      const int start = rng.below(n_times - n + 1);
      std::vector<double> X(static_cast<std::size_t>(n) * J);
      for (int j = 0; j < J; ++j)
        for (int t = 0; t < n; ++t)
          X[t + static_cast<std::size_t>(n) * j] =
              series[start + t + static_cast<std::size_t>(n_times) * j];
      const std::vector<double> own = sparse_weights(rng, J, 5);
      std::vector<double> w(static_cast<std::size_t>(J));
      for (int j = 0; j < J; ++j) w[j] = shared[j] * 0.625 + own[j] * 0.375;
      cs.push_back(fitted_target(rng, X, n, J, w, 0.015625));
      Xs.push_back(X);
      T.push_back(n);
    }
    std::vector<tavlorn::data_operator> data;
    for (int k = 0; k < K; ++k) data.push_back(tavlorn::data_operator(Xs[k].data(), T[k], J));
    tavlorn::joint_problem p = problem_of(data, cs, J);
    solve_grid_on_threads(tag_of("large", id++) + "-data", p, cs, lams,
                          static_cast<int>(sizeof lams / sizeof lams[0]));
  }
  {
    const int K = 4, J = 60, n = J + 24;
    const double lams[] = {0.0, 1e-3, 1e-2, 1e-1};
    std::vector<double> truth(static_cast<std::size_t>(J));
    double total = 0.0;
    for (double& v : truth) {
      v = rng.uniform() + 2.0;
      total = total + v;
    }
    for (double& v : truth) v = v / total;
    std::vector<std::vector<double> > Qs, cs;
    for (int k = 0; k < K; ++k) {
      std::vector<double> X(static_cast<std::size_t>(n) * J);
      for (double& v : X) v = rng.uniform();
      std::vector<double> w(truth);
      for (int j = 0; j < J; ++j) w[j] = w[j] * (rng.uniform() * 0.25 + 1.0);
      Qs.push_back(cross_product(X, J, n));
      cs.push_back(fitted_target(rng, X, n, J, w, 0.001));
    }
    std::vector<tavlorn::dense_operator> dense;
    for (int k = 0; k < K; ++k) dense.push_back(tavlorn::dense_operator(Qs[k].data(), J));
    tavlorn::joint_problem p = problem_of(dense, cs, J);
    solve_grid_on_threads(tag_of("large", id++) + "-dense", p, cs, lams,
                          static_cast<int>(sizeof lams / sizeof lams[0]));
  }
}

// The engine keeps to one thread below K J = 2e4 (starting threads would
// cost more than the work), so the cases above run serially whatever their
// thread count. Here K = 20 units of J = 1000 weights in data form, 2 to 4
// rows each: the solves and certificates on 2 and 3 threads do split the
// units. One small lam from the units' best vertices (a lam = 0 solve from
// there takes ten times as long) keeps the faces and the coupling system
// small, and the case cheap.
void threaded_cases() {
  Rng rng(97);
  const int K = 20, J = 1000;
  const double lams[] = {0.1};
  std::vector<std::vector<double> > Xs, cs;
  std::vector<int> T;
  for (int k = 0; k < K; ++k) {
    const int n = 2 + rng.below(3);
    std::vector<double> X(static_cast<std::size_t>(n) * J);
    for (double& v : X) v = rng.uniform();
    Xs.push_back(X);
    cs.push_back(random_vector(rng, J, 1.0));
    T.push_back(n);
  }
  std::vector<tavlorn::data_operator> data;
  for (int k = 0; k < K; ++k) data.push_back(tavlorn::data_operator(Xs[k].data(), T[k], J));
  tavlorn::joint_problem p = problem_of(data, cs, J);
  solve_grid_on_threads("threaded0-data", p, cs, lams,
                        static_cast<int>(sizeof lams / sizeof lams[0]));
}

// The engine's dense factorisation, which splits the tiles of each column
// block across threads where they are many: X'X / n of fewer rows than
// columns plus a small ridge (rank-deficient and badly conditioned, as the
// coupled systems are), on 1, 2 and 3 threads; at 600 the larger blocks are
// split, at 131 none is.
void dense_factor_cases() {
  Rng rng(101);
  const int sizes[] = {131, 600};
  int id = 0;
  for (int n : sizes) {
    const int rows = n / 2 + 3;
    std::vector<double> X(static_cast<std::size_t>(rows) * n);
    for (double& v : X) v = rng.uniform() - 0.5;
    std::vector<double> A = cross_product(X, n, rows);
    for (int i = 0; i < n; ++i) A[i + static_cast<std::size_t>(n) * i] += 1e-6;
    for (int threads = 1; threads <= 3; ++threads) {
      std::vector<double> L = A;
      const bool ok = tavlorn::dense_cholesky(L.data(), n, threads);
      const std::string ttag = tag_of("cholesky", id) + tag_of("-t", threads) + "-";
      const double flag = ok ? 1.0 : 0.0;
      emit(ttag + "ok", &flag, 1);
      // the lower triangle, column by column
      for (int j = 0; j < n; ++j)
        emit(ttag + tag_of("col", j), L.data() + j + static_cast<std::size_t>(n) * j,
             static_cast<std::size_t>(n - j));
    }
    ++id;
  }
}

int popcount64(std::uint64_t x) {
  int n = 0;
  while (x) {
    x &= x - 1;
    ++n;
  }
  return n;
}

// for_each_unit() runs every item exactly once, for item counts around the
// thread counts and well above them, on 1 to 5 threads, nested calls
// included; false (with the case on stderr) where it does not.
bool items_run_once() {
  const int counts[] = {0, 1, 2, 3, 4, 5, 7, 8, 13, 50, 101};
  for (int n : counts) {
    for (int threads = 1; threads <= 5; ++threads) {
      std::vector<std::atomic<int> > runs(static_cast<std::size_t>(n) * 3);
      for (auto& r : runs) r.store(0);
      tavlorn::for_each_unit(n, threads, [&](int k) {
        runs[k].fetch_add(1);
        // a nested pass over two items of its own
        tavlorn::for_each_unit(2, threads, [&](int i) { runs[n + 2 * k + i].fetch_add(1); });
      });
      for (std::size_t i = 0; i < runs.size(); ++i) {
        if (runs[i].load() != 1) {
          std::fprintf(stderr, "for_each_unit(%d, %d): item %zu ran %d times\n", n, threads, i,
                       runs[i].load());
          return false;
        }
      }
    }
  }
  return true;
}

int compare(const char* a_path, const char* b_path) {
  std::ifstream a(a_path), b(b_path);
  if (!a || !b) {
    std::fprintf(stderr, "cannot open %s or %s\n", a_path, b_path);
    return 2;
  }
  std::string la, lb;
  long long values = 0, differing = 0, bits = 0;
  bool layout_ok = true;
  for (;;) {
    const bool ga = static_cast<bool>(std::getline(a, la));
    const bool gb = static_cast<bool>(std::getline(b, lb));
    if (!ga && !gb) break;
    if (ga != gb) {
      layout_ok = false;
      break;
    }
    std::istringstream sa(la), sb(lb);
    std::string ta, tb;
    std::size_t ia = 0, ib = 0;
    std::string ha, hb;
    sa >> ta >> ia >> ha;
    sb >> tb >> ib >> hb;
    if (ta != tb || ia != ib || ha.size() != 16 || hb.size() != 16) {
      std::printf("layout differs: '%s' vs '%s'\n", la.c_str(), lb.c_str());
      layout_ok = false;
      break;
    }
    const std::uint64_t xa = std::strtoull(ha.c_str(), nullptr, 16);
    const std::uint64_t xb = std::strtoull(hb.c_str(), nullptr, 16);
    ++values;
    if (xa != xb) {
      ++differing;
      bits += popcount64(xa ^ xb);
      if (differing <= 10)
        std::printf("  differs: %s[%zu] %s vs %s\n", ta.c_str(), ia,
                    ha.c_str(), hb.c_str());
    }
  }
  std::printf("values %lld bits %lld differing-values %lld differing-bits %lld%s\n",
              values, values * 64, differing, bits,
              layout_ok ? "" : " LAYOUT-MISMATCH");
  return (layout_ok && differing == 0) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--compare") == 0)
    return compare(argv[2], argv[3]);
  if (argc == 2 && std::strcmp(argv[1], "--narrow") == 0) {
    tavlorn::allow_wide_kernels(false);
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: driver [--narrow] | driver --compare A B\n");
    return 2;
  }
  if (!items_run_once()) return 3;
  projection_cases();
  fista_cases();
  path_cases();
  engine_cases();
  data_engine_cases();
  large_face_cases();
  threaded_cases();
  dense_factor_cases();
#ifdef _OPENMP
  std::fprintf(stderr, "openmp: yes\n");
#else
  std::fprintf(stderr, "openmp: no\n");
#endif
  return 0;
}
