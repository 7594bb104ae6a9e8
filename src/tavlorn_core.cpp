#include "exact_fp.h"

#include "tavlorn_core.h"
#include "tavlorn_kernels.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

namespace tavlorn {

namespace {

// Solver tolerance of every refit inside the pooling iteration.
const double refit_tol = 1e-9;

// Sorts n NaN-free values into non-increasing order by their bits, a byte
// at a time from the lowest (stable, so that each pass keeps the order of
// the ones before): each value's key is its bit pattern turned so that keys
// ascend as the values descend. Bytes that all keys share are skipped. +0
// and -0 get different keys, which changes no prefix sum.
void radix_sort_non_increasing(double* u, std::size_t n) {
  std::vector<std::uint64_t> key(n), other(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t b;
    std::memcpy(&b, u + i, sizeof b);
    // ascending in the value: flip all bits of negatives, the sign of the rest
    b = (b >> 63) ? ~b : (b | 0x8000000000000000ULL);
    key[i] = ~b;
  }
  for (int shift = 0; shift < 64; shift += 8) {
    std::size_t count[256] = {0};
    for (std::size_t i = 0; i < n; ++i) ++count[(key[i] >> shift) & 0xff];
    if (count[(key[0] >> shift) & 0xff] == n) continue;
    std::size_t start = 0;
    for (int d = 0; d < 256; ++d) {
      const std::size_t c = count[d];
      count[d] = start;
      start += c;
    }
    for (std::size_t i = 0; i < n; ++i) other[count[(key[i] >> shift) & 0xff]++] = key[i];
    key.swap(other);
  }
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t b = ~key[i];
    b = (b >> 63) ? (b & 0x7fffffffffffffffULL) : ~b;
    std::memcpy(u + i, &b, sizeof b);
  }
}

// Copies z into u in non-increasing order. NaN values go to the end first:
// std::sort with a comparator that is not a strict weak ordering (as '>' is
// once NaN takes part) is undefined and may run outside the array. Equal
// values give equal prefix sums, so any exact sort yields the same bits.
void sort_non_increasing(const double* z, std::size_t n, double* u) {
  std::size_t head = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isnan(z[i])) u[head++] = z[i];
  std::size_t tail = head;
  for (std::size_t i = 0; i < n; ++i)
    if (std::isnan(z[i])) u[tail++] = z[i];
  if (head >= 256)
    radix_sort_non_increasing(u, head);
  else
    std::sort(u, u + head, std::greater<double>());
}

// Full sort of NaN-free z: perm receives the indices in non-increasing order
// of z, u the sorted values.
void sort_with_order(const double* z, std::size_t n, int* perm, double* u) {
  for (std::size_t i = 0; i < n; ++i) perm[i] = static_cast<int>(i);
  std::sort(perm, perm + n, [z](int a, int b) { return z[a] > z[b]; });
  for (std::size_t i = 0; i < n; ++i) u[i] = z[perm[i]];
}

// Sorts NaN-free z into u starting from the order of the previous iteration
// (perm), which successive iterations change little: insertion sort, with a
// full sort once the moves exceed a budget linear in n. perm is updated.
// The prefix sums p_k = (((+0 + u_0) + u_1) + ... + u_k) are formed on the
// way, so that their chain of additions overlaps with the sort; an insertion
// at position j recomputes them from j on. Returns false when it fell back to
// the full sort, which leaves p to the caller.
bool sort_seeded(const double* z, std::size_t n, int* perm, double* u,
                 double* p) {
  if (n == 0) return true;
  const std::size_t budget = 2 * n + 16;
  std::size_t moves = 0;
  double last = z[perm[0]];  // u[i - 1], kept in a register
  double acc = 0.0 + last;   // p[i - 1]
  u[0] = last;
  p[0] = acc;
  for (std::size_t i = 1; i < n; ++i) {
    const int pv = perm[i];
    const double v = z[pv];
    if (!(last < v)) {
      u[i] = v;
      acc = acc + v;
      p[i] = acc;
      last = v;
      continue;
    }
    std::size_t j = i;
    do {
      u[j] = u[j - 1];
      perm[j] = perm[j - 1];
      --j;
    } while (j > 0 && u[j - 1] < v);
    u[j] = v;
    perm[j] = pv;
    moves += i - j;
    if (moves > budget) {
      sort_with_order(z, n, perm, u);
      return false;
    }
    acc = j == 0 ? 0.0 : p[j - 1];
    for (std::size_t q = j; q <= i; ++q) {
      acc = acc + u[q];
      p[q] = acc;
    }
    last = u[i];
  }
  return true;
}

// w_bar[j] = (sum over units of W_k[j], in unit order) / K.
void mean_of_units(const weight_set& W, int K, std::size_t n, double* w_bar) {
  const double units = static_cast<double>(K);
  for (std::size_t j = 0; j < n; ++j) {
    double s = 0.0;
    for (int k = 0; k < K; ++k) s = s + W[k][j];
    w_bar[j] = s / units;
  }
}

// One slice of the result array: entry (l, k, j) at l + L*k + L*K*j, the
// offsets formed in 64 bits since L*K*J may exceed 2^31 - 1.
template <typename Source>
void write_slice(double* result, int n_lams, int K, std::size_t n, int l,
                 Source source) {
  const std::size_t L = static_cast<std::size_t>(n_lams);
  const std::size_t LK = L * static_cast<std::size_t>(K);
  for (int k = 0; k < K; ++k) {
    const double* w = source(k);
    double* dst = result + static_cast<std::size_t>(l) +
                  L * static_cast<std::size_t>(k);
    for (std::size_t j = 0; j < n; ++j) dst[LK * j] = w[j];
  }
}

}  // namespace

void project_to_simplex(const double* z, int J, double* u, double* x) {
  const std::size_t n = static_cast<std::size_t>(J);
  sort_non_increasing(z, n, u);
  // Every k is examined: theta is taken from the largest k that passes the
  // test, even after a smaller k failed it.
  double s = 0.0;
  double theta = 0.0;
  for (std::size_t k = 1; k <= n; ++k) {
    s = s + u[k - 1];
    const double theta_k = (s - 1.0) / static_cast<double>(k);
    if (0.0 < u[k - 1] - theta_k) theta = theta_k;
  }
  // A zero, negative or NaN difference gives +0, never -0.
  for (std::size_t j = 0; j < n; ++j) {
    const double d = z[j] - theta;
    x[j] = (0.0 < d) ? d : 0.0;
  }
}

void finite_columns(const double* Q, int J, unsigned char* flags) {
  const std::size_t n = J > 0 ? static_cast<std::size_t>(J) : 0;
  const kernels::ops& ops = kernels::ops_for(kernels::best_path());
  for (std::size_t k = 0; k < n; ++k)
    flags[k] = ops.all_finite(Q + k * n, n) ? 1 : 0;
}

void fista_simplex_on(int path, const unsigned char* finite_cols,
                      sort_seed* seed, const double* Q, std::size_t ld,
                      const double* c, int J, double lam,
                      const double* w_ref, const double* w_init,
                      double L_bound, int max_iter, double tol,
                      std::vector<double>& out) {
  if (J < 0) throw std::length_error("fista_simplex: negative number of weights");
  const std::size_t n = static_cast<std::size_t>(J);
  const kernels::ops& ops = kernels::ops_for(path);

  // All working storage at once, before out is touched: y, the sums s (later
  // the prefix sums of u), z, u (also the compact y values of the product)
  // and the constants 1, 2, ..., n; the sort order and the product's column
  // list; and x_new, whose storage is exchanged with out.
  std::vector<double> work(5 * n);
  std::vector<int> index_work(seed ? 2 * n : 3 * n);
  std::vector<double> x_new(n);
  double* y = work.data();
  double* s = y + n;
  double* z = s + n;
  double* u = z + n;
  double* ks = u + n;
  int* cols = index_work.data();
  int* all_cols = cols + n;
  int* perm = seed ? seed->order : all_cols + n;

  std::copy(w_init, w_init + n, y);
  std::size_t y_zeros = 0;
  for (std::size_t k = 0; k < n; ++k) {
    ks[k] = static_cast<double>(k + 1);
    all_cols[k] = static_cast<int>(k);
    y_zeros += (y[k] == 0.0) ? 1 : 0;
  }

  // The two doubled terms first, 1e-12 last; the reciprocal is taken once.
  const double step = 1.0 / (((L_bound + L_bound) + (lam + lam)) + 1e-12);
  const double two_lam = lam + lam;
  const bool penalised = lam > 0.0;

  out.assign(w_init, w_init + n);
  if (max_iter <= 0) return;

  bool have_order = seed ? seed->valid : false;
  double t = 1.0;
  int i = 0;
  for (;;) {
    // The momentum depends on the iteration count only; formed first, its
    // square root and division overlap with the product.
    const double t_new = (std::sqrt((4.0 * t) * t + 1.0) + 1.0) * 0.5;
    const double beta = (t - 1.0) / t_new;

    // s = Q y over the columns that can change a sum: a column whose y_k is
    // +0 or -0 and whose entries are all finite adds only zeros, and adding
    // a zero to a sum that started at +0 leaves its bits unchanged (such a
    // sum is never -0 under rounding to nearest). With no zero in y every
    // column takes part, in order, straight from y.
    if (y_zeros == 0) {
      ops.matvec(Q, n, ld, all_cols, y, n, s);
    } else {
      std::size_t m = 0;
      for (std::size_t k = 0; k < n; ++k) {
        const double yk = y[k];
        cols[m] = static_cast<int>(k);
        u[m] = yk;
        m += (yk != 0.0 || !finite_cols[k]) ? 1 : 0;
      }
      ops.matvec(Q, n, ld, cols, u, m, s);
    }

    const bool any_nan =
        ops.gradient_step(s, c, y, w_ref, two_lam, penalised, step, n, z);

    // Projection onto the simplex: sort, prefix sums, theta, clamp.
    bool have_prefix = false;
    if (any_nan) {
      sort_non_increasing(z, n, u);
      have_order = false;
    } else if (have_order) {
      have_prefix = sort_seeded(z, n, perm, u, s);
    } else {
      sort_with_order(z, n, perm, u);
      have_order = true;
    }
    if (!have_prefix) {
      double acc = 0.0;
      for (std::size_t k = 0; k < n; ++k) {
        acc = acc + u[k];
        s[k] = acc;
      }
    }
    const double theta = ops.theta(u, s, ks, n);

    const double diff =
        ops.update(z, theta, beta, out.data(), n, x_new.data(), y, &y_zeros);
    out.swap(x_new);

    if (tol > diff) break;
    if (++i == max_iter) break;
    t = t_new;
  }
  if (seed) seed->valid = have_order;
}

void fista_simplex(const double* Q, const double* c, int J, double lam,
                   const double* w_ref, const double* w_init, double L_bound,
                   int max_iter, double tol, std::vector<double>& out) {
  if (J < 0) throw std::length_error("fista_simplex: negative number of weights");
  std::vector<unsigned char> finite_cols(static_cast<std::size_t>(J));
  finite_columns(Q, J, finite_cols.data());
  fista_simplex_on(kernels::best_path(), finite_cols.data(), nullptr, Q,
                   static_cast<std::size_t>(J), c, J, lam, w_ref, w_init,
                   L_bound, max_iter, tol, out);
}

pooling_state::pooling_state(int K, int J, const double* const* Q) {
  const std::size_t n = J > 0 ? static_cast<std::size_t>(J) : 0;
  const std::size_t units = static_cast<std::size_t>(K > 0 ? K : 0);
  flags.assign(units, std::vector<unsigned char>(n));
  for (std::size_t k = 0; k < units; ++k)
    finite_columns(Q[k], J, flags[k].data());
  order.assign(units * n, 0);
  seeds.resize(units);
  for (std::size_t k = 0; k < units; ++k)
    seeds[k] = sort_seed{order.data() + k * n, false};
}

void pooling_iteration(double lam, int K, int J, const double* const* Q,
                       const double* const* c, const double* L_bounds,
                       weight_set& W, int max_outer, double tol_outer,
                       int max_iter_inner, pooling_state& state) {
  const std::size_t n = static_cast<std::size_t>(J);
  const int path = kernels::best_path();
  std::vector<double> w_bar(n), refit(n);
  mean_of_units(W, K, n, w_bar.data());
  if (max_outer < 1) return;

  int sweep = 0;
  for (;;) {
    // w_bar stays fixed while the units of a sweep are refitted.
    double change = 0.0;
    for (int k = 0; k < K; ++k) {
      std::vector<double>& w = W[k];
      fista_simplex_on(path, state.flags[k].data(), &state.seeds[k], Q[k], n,
                       c[k], J, lam, w_bar.data(), w.data(), L_bounds[k],
                       max_iter_inner, refit_tol, refit);
      for (std::size_t j = 0; j < n; ++j) {
        const double d = std::fabs(refit[j] - w[j]);
        if (d > change) change = d;
      }
      std::copy(refit.begin(), refit.end(), w.begin());
    }
    mean_of_units(W, K, n, w_bar.data());
    if (change < tol_outer) return;
    if (++sweep >= max_outer) return;
  }
}

void fit_unpenalised(int K, int J, const double* const* Q,
                     const double* const* c, const double* L_bounds,
                     const double* Q_pool, const double* c_pool, double L_pool,
                     int max_iter, double tol, weight_set& separate,
                     std::vector<double>& pooled) {
  const std::size_t n = static_cast<std::size_t>(J);
  const double uniform_value = n > 0 ? 1.0 / static_cast<double>(J) : 0.0;
  const std::vector<double> uniform(n, uniform_value);
  const std::vector<double> zero(n, 0.0);

  const int path = kernels::best_path();
  std::vector<unsigned char> flags(n);

  // These solves start from the uniform weights and run long. Loads of a
  // column that starts off a 64-byte boundary straddle cache lines, so on
  // the wide paths each matrix is copied once into an aligned buffer whose
  // columns are padded to a multiple of eight values. The copy holds the
  // same values; only their addresses change.
  const std::size_t ld = (n + 7) / 8 * 8;
  const bool use_copy = max_iter > 0 && n >= 32 && n <= 2048 &&
                        path >= kernels::path_avx2;
  std::vector<double> copy_store(use_copy ? ld * n + 8 : 0);
  double* aligned_copy = nullptr;
  if (use_copy) {
    const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(copy_store.data());
    aligned_copy = copy_store.data() + ((64 - a % 64) % 64) / sizeof(double);
  }
  auto solve = [&](const double* Qm, const double* cm, double L,
                   std::vector<double>& result) {
    // No iteration: the solver would return its start unread.
    if (max_iter <= 0) {
      result = uniform;
      return;
    }
    finite_columns(Qm, J, flags.data());
    const bool aligned =
        reinterpret_cast<std::uintptr_t>(Qm) % 64 == 0 && ld == n;
    if (use_copy && !aligned) {
      for (std::size_t k = 0; k < n; ++k)
        std::copy(Qm + k * n, Qm + (k + 1) * n, aligned_copy + k * ld);
      fista_simplex_on(path, flags.data(), nullptr, aligned_copy, ld, cm, J,
                       0.0, zero.data(), uniform.data(), L, max_iter, tol,
                       result);
    } else {
      fista_simplex_on(path, flags.data(), nullptr, Qm, n, cm, J, 0.0,
                       zero.data(), uniform.data(), L, max_iter, tol, result);
    }
  };

  separate.assign(static_cast<std::size_t>(K), std::vector<double>(n, 0.0));
  for (int k = 0; k < K; ++k) solve(Q[k], c[k], L_bounds[k], separate[k]);
  pooled.assign(n, 0.0);
  solve(Q_pool, c_pool, L_pool, pooled);
}

void walk_grid(const double* lams, int n_lams, int K, int J,
               const double* const* Q, const double* const* c,
               const double* L_bounds, const weight_set& separate,
               const std::vector<double>& pooled, int max_outer,
               double tol_outer, int max_iter_inner, double* result) {
  const std::size_t n = static_cast<std::size_t>(J);
  weight_set W(separate);
  // Made at the first value that needs it: a grid of zeros and infinities
  // never scans the matrices.
  std::unique_ptr<pooling_state> state;
  for (int l = 0; l < n_lams; ++l) {
    const double lam = lams[l];
    if (lam == 0.0) {
      write_slice(result, n_lams, K, n, l,
                  [&](int k) { return separate[k].data(); });
    } else if (std::fabs(lam) > DBL_MAX) {
      write_slice(result, n_lams, K, n, l,
                  [&](int) { return pooled.data(); });
    } else {
      // Finite non-zero values and NaN; W carries over to the next one.
      if (!state) state.reset(new pooling_state(K, J, Q));
      pooling_iteration(lam, K, J, Q, c, L_bounds, W, max_outer, tol_outer,
                        max_iter_inner, *state);
      write_slice(result, n_lams, K, n, l,
                  [&](int k) { return W[k].data(); });
    }
  }
}

}  // namespace tavlorn
