#include "exact_fp.h"

#include <Rcpp.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "tavlorn_engine.h"
#include "thread_team.h"

using Rcpp::List;
using Rcpp::NumericMatrix;
using Rcpp::NumericVector;

namespace {

// The units' matrices and vectors, read in place. In Q form Q_list holds
// the J x J matrices Q_k; in data form it holds the units' data X_k (T_k x J,
// any T_k >= 1), and Q_k = X_k'X_k / T_k is never formed. Every size is
// checked before anything is read, so that no read goes past what R holds.
struct units_in_place {
  std::vector<NumericMatrix> Q_handles;
  std::vector<NumericVector> c_handles;
  std::vector<tavlorn::dense_operator> dense;
  std::vector<std::unique_ptr<tavlorn::data_operator> > data;
  std::vector<const tavlorn::unit_operator*> ops;
  std::vector<const double*> c;
  std::vector<double> c_pool;
  int K, J;

  units_in_place(const List& Q_list, const List& c_list, bool data_form, int threads = 1) {
    K = Q_list.size();
    if (K < 1) Rcpp::stop("`Q_list` holds no unit");
    if (c_list.size() != K)
      Rcpp::stop("`c_list` has %d element(s): expected %d, one per unit",
                 static_cast<int>(c_list.size()), K);
    for (int k = 0; k < K; ++k) {
      SEXP q = Q_list[k];
      SEXP v = c_list[k];
      if (TYPEOF(q) != REALSXP || !Rf_isMatrix(q))
        Rcpp::stop("`Q_list[[%d]]` is not a double matrix", k + 1);
      if (TYPEOF(v) != REALSXP)
        Rcpp::stop("`c_list[[%d]]` is not a double vector", k + 1);
      Q_handles.push_back(NumericMatrix(q));
      c_handles.push_back(NumericVector(v));
    }
    J = data_form ? Q_handles[0].ncol() : Q_handles[0].nrow();
    if (J < 1) Rcpp::stop(data_form ? "the data have no columns" : "the matrices have no rows");
    std::vector<int> rows(K);
    std::vector<const double*> q_at(K), c_at(K);
    for (int k = 0; k < K; ++k) {
      if (data_form) {
        if (Q_handles[k].ncol() != J)
          Rcpp::stop("the data of unit %d have %d columns: expected %d", k + 1,
                     Q_handles[k].ncol(), J);
        if (Q_handles[k].nrow() < 1)
          Rcpp::stop("the data of unit %d have no rows", k + 1);
      } else if (Q_handles[k].nrow() != J || Q_handles[k].ncol() != J) {
        Rcpp::stop("`Q_list[[%d]]` is not %d x %d", k + 1, J, J);
      }
      if (c_handles[k].size() != J)
        Rcpp::stop("`c_list[[%d]]` does not have length %d", k + 1, J);
      rows[k] = Q_handles[k].nrow();
      q_at[k] = Q_handles[k].begin();
      c_at[k] = c_handles[k].begin();
    }
    // Non-finite entries would turn every gradient into NaN, and a solve
    // would then run to its cap: they are refused here, before any work.
    // The units are read on threads (raw data only, no R call there); the
    // first offending unit is reported afterwards.
    enum { fine = 0, bad_matrix = 1, bad_vector = 2 };
    std::vector<char> state(K, fine), overflow(K, 0);
    if (data_form) data.resize(K);
    const int used = static_cast<double>(K) * J >= 2e4 ? threads : 1;
    tavlorn::for_each_unit(K, used, [&](int k) {
      const double* q = q_at[k];
      const std::size_t n = static_cast<std::size_t>(rows[k]) * (data_form ? J : rows[k]);
      for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(q[i])) {
          state[k] = bad_matrix;
          return;
        }
      for (int j = 0; j < J; ++j)
        if (!std::isfinite(c_at[k][j])) {
          state[k] = bad_vector;
          return;
        }
      if (!data_form) return;
      data[k].reset(new tavlorn::data_operator(q, rows[k], J));
      // A product of finite data can still overflow.
      for (int j = 0; j < J; ++j)
        if (!std::isfinite(data[k]->diagonal(j))) overflow[k] = 1;
    });
    for (int k = 0; k < K; ++k) {
      if (state[k] == bad_matrix)
        Rcpp::stop(data_form ? "the data of unit %d have a non-finite value"
                             : "`Q_list[[%d]]` has a non-finite entry", k + 1);
      if (state[k] == bad_vector) Rcpp::stop("`c_list[[%d]]` has a non-finite entry", k + 1);
    }
    if (data_form) {
      for (int k = 0; k < K; ++k)
        if (overflow[k])
          Rcpp::stop("the data of unit %d are too large: a cross-product overflows", k + 1);
      for (int k = 0; k < K; ++k) ops.push_back(data[k].get());
    } else {
      dense.reserve(K);
      for (int k = 0; k < K; ++k) dense.push_back(tavlorn::dense_operator(q_at[k], J));
      for (int k = 0; k < K; ++k) ops.push_back(&dense[k]);
    }
    for (int k = 0; k < K; ++k) c.push_back(c_handles[k].begin());
    // The pooled linear term: the units' vectors summed in order, then
    // divided by their count, as the pooled matrix is formed.
    c_pool.assign(J, 0.0);
    for (int k = 0; k < K; ++k)
      for (int j = 0; j < J; ++j) c_pool[j] += c[k][j];
    for (int j = 0; j < J; ++j) c_pool[j] /= static_cast<double>(K);
  }
};

// A TRUE or FALSE flag (NULL: FALSE); NA would otherwise be read as TRUE.
bool checked_flag(SEXP x, const char* arg) {
  if (Rf_isNull(x)) return false;
  if (TYPEOF(x) != LGLSXP || Rf_length(x) != 1 || LOGICAL(x)[0] == NA_LOGICAL)
    Rcpp::stop("`%s` must be TRUE or FALSE", arg);
  return LOGICAL(x)[0] != 0;
}

int checked_threads(int threads) {
  if (threads == NA_INTEGER || threads < 1)
    Rcpp::stop("`threads` must be a whole number >= 1");
  return threads;
}

void check_interrupt() { Rcpp::checkUserInterrupt(); }

// The tag that marks an external pointer as a path's memory.
SEXP memory_tag() { return Rf_install("tavlorn_path_memory"); }

// A path's memory from engine_memory_cpp() (NULL: none).
tavlorn::path_memory* checked_memory(SEXP x) {
  if (Rf_isNull(x)) return nullptr;
  if (TYPEOF(x) != EXTPTRSXP || R_ExternalPtrTag(x) != memory_tag())
    Rcpp::stop("`memory` must be NULL or made by engine_memory_cpp()");
  void* held = R_ExternalPtrAddr(x);
  // a pointer saved and restored comes back null
  if (!held) Rcpp::stop("`memory` is not valid in this session");
  return static_cast<tavlorn::path_memory*>(held);
}

}  // namespace

// A memory for the fits along one path (engine_fit_cpp()'s `memory`), or,
// given one, that memory emptied so that what it held is freed now.
// [[Rcpp::export(rng = false)]]
SEXP engine_memory_cpp(SEXP memory = R_NilValue) {
  if (!Rf_isNull(memory)) {
    checked_memory(memory)->clear();
    return memory;
  }
  return Rcpp::XPtr<tavlorn::path_memory>(new tavlorn::path_memory(), true,
                                          memory_tag(), R_NilValue);
}

// Fits one penalty value with the active-set engine. W_start is K x J
// (units in rows), feasible; for lam = Inf the mean of its rows (summed in
// order) starts the pooled fit, and the result has the pooled weights in
// every row. open_faces: every weight of a unit of low rank starts free
// (for a positive penalty started from sparse weights). memory: from
// engine_memory_cpp(), handed from each value of a path to the next, so
// that a fit starts with the factor the previous one ended with.
// [[Rcpp::export(rng = false)]]
List engine_fit_cpp(List Q_list, List c_list, double lam,
                    NumericMatrix W_start, double gap_target, int max_iter,
                    SEXP data_form = R_NilValue, int threads = 1,
                    SEXP open_faces = R_NilValue, SEXP memory = R_NilValue) {
  const int n_threads = checked_threads(threads);
  tavlorn::path_memory* path = checked_memory(memory);
  units_in_place u(Q_list, c_list, checked_flag(data_form, "data_form"), n_threads);
  const int K = u.K, J = u.J;
  if (W_start.nrow() != K || W_start.ncol() != J)
    Rcpp::stop("`W_start` is not %d x %d", K, J);
  if (std::isnan(lam) || lam < 0.0) Rcpp::stop("`lam` must be >= 0");
  if (!(gap_target >= 0.0)) Rcpp::stop("`gap_target` must be >= 0");
  // The engine keeps its iterates feasible, so it must start feasible: every
  // row non-negative and summing to one.
  // Read in the matrix's storage order; each row's sum still runs over its
  // entries in order, and the rows are judged in order.
  std::vector<double> total(K, 0.0);
  std::vector<char> bad_entry(K, 0);
  for (int j = 0; j < J; ++j)
    for (int k = 0; k < K; ++k) {
      const double v = W_start(k, j);
      if (!(v >= 0.0) || !std::isfinite(v)) bad_entry[k] = 1;
      total[k] += v;
    }
  for (int k = 0; k < K; ++k) {
    if (bad_entry[k]) Rcpp::stop("`W_start` has an entry that is negative or not finite");
    if (!(std::fabs(total[k] - 1.0) <= 1e-8))
      Rcpp::stop("row %d of `W_start` does not sum to one", k + 1);
  }
  const bool pooled = std::isinf(lam);

  tavlorn::mean_operator mean(u.ops, n_threads);
  tavlorn::joint_problem p;
  p.J = J;
  if (pooled) {
    p.Q.push_back(&mean);
    p.c.push_back(u.c_pool.data());
    p.lam = 0.0;
  } else {
    p.Q = u.ops;
    p.c = u.c;
    p.lam = lam;
  }
  const int units = pooled ? 1 : K;
  std::vector<double> W(static_cast<std::size_t>(units) * J, 0.0);
  if (pooled) {
    for (int k = 0; k < K; ++k)
      for (int j = 0; j < J; ++j) W[j] += W_start(k, j);
    for (int j = 0; j < J; ++j) W[j] /= static_cast<double>(K);
  } else {
    for (int j = 0; j < J; ++j)
      for (int k = 0; k < K; ++k)
        W[static_cast<std::size_t>(k) * J + j] = W_start(k, j);
  }

  tavlorn::engine_options opt;
  opt.gap_target = gap_target;
  // The front end asks for a tenth of the tolerance it judges fits by: a
  // solve stuck within the tolerance itself is not pushed further.
  opt.gap_enough = 10.0 * gap_target;
  opt.max_iter = max_iter;
  opt.threads = n_threads;
  opt.open_faces = checked_flag(open_faces, "open_faces");
  opt.interrupt = check_interrupt;
  opt.memory = path;
  const tavlorn::engine_result r = tavlorn::solve_joint(p, W, opt);

  NumericMatrix out(K, J);
  for (int j = 0; j < J; ++j)
    for (int k = 0; k < K; ++k)
      out(k, j) = W[static_cast<std::size_t>(pooled ? 0 : k) * J + j];
  return List::create(Rcpp::Named("W") = out,
                      Rcpp::Named("status") = r.status,
                      Rcpp::Named("iterations") = r.iterations,
                      Rcpp::Named("eps_changes") = r.eps_changes,
                      Rcpp::Named("factorisations") = r.factorisations,
                      Rcpp::Named("gap") = r.gap,
                      Rcpp::Named("objective") = r.objective);
}

// The vertex each unit's cold start takes (1-based), and that of the pooled
// problem as element K + 1.
// [[Rcpp::export(rng = false)]]
Rcpp::IntegerVector best_vertices_cpp(List Q_list, List c_list,
                                      SEXP data_form = R_NilValue) {
  units_in_place u(Q_list, c_list, checked_flag(data_form, "data_form"));
  tavlorn::mean_operator mean(u.ops);
  Rcpp::IntegerVector out(u.K + 1);
  for (int k = 0; k < u.K; ++k) out[k] = tavlorn::best_vertex(*u.ops[k], u.c[k]) + 1;
  out[u.K] = tavlorn::best_vertex(mean, u.c_pool.data()) + 1;
  return out;
}

// sum_k ||w_k - w_bar||^2 of the K x J weights W (unit k at W + k * J). Each
// position's terms are taken about the first unit's weight, sum d^2 -
// (sum d)^2 / K with d = w_k - w_1 summed over the units in order, so that
// units with the same weights give exactly 0; the positions' terms are
// added in order.
static double spread_about_first(const std::vector<double>& W, int K, int J) {
  double total = 0.0;
  for (int j = 0; j < J; ++j) {
    const double first = W[j];
    double s1 = 0.0, s2 = 0.0;
    for (int k = 1; k < K; ++k) {
      const double d = W[static_cast<std::size_t>(k) * J + j] - first;
      s1 += d;
      s2 += d * d;
    }
    const double term = s2 - (s1 * s1) / static_cast<double>(K);
    if (term > 0.0) total += term;
  }
  return total;
}

// Certificates of the L x K x J weights W along the grid lams: for each grid
// value the Frank-Wolfe gap and the objective it is measured against (F of
// the joint problem; for lam = Inf those of the pooled problem at the first
// unit's weights), the L x K matrix of the units' own objectives, and the
// spread of the weights about their mean (spread_about_first()).
// [[Rcpp::export(rng = false)]]
List certify_cpp(List Q_list, List c_list, NumericVector lams, NumericVector W,
                 SEXP data_form = R_NilValue, int threads = 1) {
  const int n_threads = checked_threads(threads);
  units_in_place u(Q_list, c_list, checked_flag(data_form, "data_form"), n_threads);
  const int K = u.K, J = u.J, L = lams.size();
  if (static_cast<double>(W.size()) != static_cast<double>(L) * K * J)
    Rcpp::stop("`W` does not hold %d x %d x %d values", L, K, J);
  tavlorn::mean_operator mean(u.ops, n_threads);
  NumericVector gap(L), objective(L), spread(L);
  NumericMatrix unit_objective(L, K);
  std::vector<double> Wl(static_cast<std::size_t>(K) * J), unit_obj(K);
  const int copy_threads = tavlorn::threads_for_size(static_cast<double>(K) * J, n_threads);
  for (int l = 0; l < L; ++l) {
    // in the order of W's storage (grid value fastest), not across it,
    // blocks of columns on threads
    const int span = 64;
    tavlorn::for_each_unit((J + span - 1) / span, copy_threads, [&](int b) {
      for (int j = b * span; j < std::min(J, (b + 1) * span); ++j)
        for (int k = 0; k < K; ++k)
          Wl[static_cast<std::size_t>(k) * J + j] =
              W[l + static_cast<R_xlen_t>(L) * (k + static_cast<R_xlen_t>(K) * j)];
    });
    tavlorn::joint_problem units;
    units.Q = u.ops;
    units.c = u.c;
    units.J = J;
    // One pass gives the units' objectives and, at a finite lam > 0, the
    // joint certificate (the objectives do not depend on lam).
    const double lam = lams[l];
    units.lam = std::isfinite(lam) && lam > 0.0 ? lam : 0.0;
    double g, f;
    tavlorn::certify(units, Wl.data(), &g, &f, nullptr, unit_obj.data(), n_threads);
    for (int k = 0; k < K; ++k) unit_objective(l, k) = unit_obj[k];
    spread[l] = spread_about_first(Wl, K, J);
    if (std::isinf(lam)) {
      tavlorn::joint_problem pooled;
      pooled.Q.push_back(&mean);
      pooled.c.push_back(u.c_pool.data());
      pooled.J = J;
      pooled.lam = 0.0;
      tavlorn::certify(pooled, Wl.data(), &g, &f, nullptr, nullptr);
    } else if (std::isnan(lam) || lam < 0.0) {
      g = f = NA_REAL;
    }
    gap[l] = g;
    objective[l] = f;
  }
  return List::create(Rcpp::Named("gap") = gap,
                      Rcpp::Named("objective") = objective,
                      Rcpp::Named("unit_objective") = unit_objective,
                      Rcpp::Named("spread") = spread);
}

// A scale for the default grid: for each unit, the Rayleigh quotient after
// a fixed number of power iterations from the uniform vector, an estimate
// (from below) of the largest eigenvalue of Q_k that has the same bits on
// every platform. Units go to up to `threads` threads; each unit's
// iterations are its own, so that the result does not depend on them.
// [[Rcpp::export(rng = false)]]
NumericVector top_eigen_cpp(List Q_list, List c_list, int iterations,
                            SEXP data_form = R_NilValue, int threads = 1) {
  const int n_threads = checked_threads(threads);
  units_in_place u(Q_list, c_list, checked_flag(data_form, "data_form"), n_threads);
  const int J = u.J;
  std::vector<int> all(J);
  for (int j = 0; j < J; ++j) all[j] = j;
  std::vector<double> top(u.K);
  // threads only where the work outweighs starting them
  const int used = static_cast<double>(u.K) * J >= 2e4 ? n_threads : 1;
  tavlorn::for_each_unit(u.K, used, [&](int k) {
    std::vector<double> v(J), Qv(J);
    for (int j = 0; j < J; ++j) v[j] = 1.0 / std::sqrt(static_cast<double>(J));
    double rayleigh = 0.0;
    for (int it = 0; it < iterations; ++it) {
      u.ops[k]->times_sparse(all.data(), v.data(), J, Qv.data());
      double vQv = 0.0, norm = 0.0;
      for (int j = 0; j < J; ++j) {
        vQv += v[j] * Qv[j];
        norm += Qv[j] * Qv[j];
      }
      rayleigh = vQv;
      norm = std::sqrt(norm);
      if (!(norm > 0.0)) break;
      for (int j = 0; j < J; ++j) v[j] = Qv[j] / norm;
    }
    top[k] = rayleigh > 0.0 ? rayleigh : 0.0;
  });
  return NumericVector(top.begin(), top.end());
}

// A unit's least-squares matrix and vector from its data, X'X / T (when
// with_Q) and X'y / T, each entry summed over the rows in order, so that
// both forms of a problem share the same linear terms on every platform.
// [[Rcpp::export(rng = false)]]
List cross_products_cpp(NumericMatrix X, NumericVector y, bool with_Q) {
  const int T = X.nrow(), J = X.ncol();
  if (y.size() != T) Rcpp::stop("`y` does not have %d values", T);
  if (T < 1) Rcpp::stop("`X` has no rows");
  const double n = static_cast<double>(T);
  const double* x = X.begin();
  NumericVector c(J);
  for (int j = 0; j < J; ++j) {
    const double* xj = x + static_cast<std::size_t>(j) * T;
    double s = 0.0;
    for (int t = 0; t < T; ++t) s += xj[t] * y[t];
    c[j] = s / n;
  }
  if (!with_Q) return List::create(Rcpp::Named("c") = c);
  NumericMatrix Q(J, J);
  for (int b = 0; b < J; ++b) {
    const double* xb = x + static_cast<std::size_t>(b) * T;
    for (int a = b; a < J; ++a) {
      const double* xa = x + static_cast<std::size_t>(a) * T;
      double s = 0.0;
      for (int t = 0; t < T; ++t) s += xa[t] * xb[t];
      Q(a, b) = s / n;
      Q(b, a) = s / n;
    }
  }
  return List::create(Rcpp::Named("Q") = Q, Rcpp::Named("c") = c);
}

// How many threads this build can use: 1 without OpenMP, else a bound
// large enough never to be the limit.
// [[Rcpp::export(rng = false)]]
int openmp_threads_cpp() {
#ifdef _OPENMP
  return 1024;
#else
  return 1;
#endif
}

// Ends the engine's worker threads, which run this library's code, before
// the package unloads it; a later fit would start new ones.
// [[Rcpp::export]]
void stop_threads_cpp() { tavlorn::team_stop(); }

// For benchmarks that time the threads the fits use (bench/ceiling.cpp):
// runs job(t, data) for t = 0, ..., threads - 1 at once, t = 0 on the
// calling thread, as a pass of the fits runs (a worker's job not started
// when job(0) returns runs on the calling thread), and returns 1; returns
// 0, running nothing, where that cannot be (inside a pass, or no thread
// could be started). job must not throw or call R.
extern "C" int tavlorn_run_on_threads(int threads, void (*job)(int, void*), void* data) {
  if (threads < 1 || !tavlorn::team_available()) return 0;
  try {
    tavlorn::team_run(threads, [&](int t) { job(t, data); });
  } catch (...) {
    return 0;
  }
  return 1;
}

// [[Rcpp::init]]
void register_run_on_threads(DllInfo* dll) {
  (void)dll;
  R_RegisterCCallable("tavlorn", "run_on_threads",
                      reinterpret_cast<DL_FUNC>(tavlorn_run_on_threads));
}
