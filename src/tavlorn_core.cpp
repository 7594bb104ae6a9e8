#include "exact_fp.h"

#include "tavlorn_core.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <functional>
#include <stdexcept>

namespace tavlorn {

namespace {

// Solver tolerance of every refit inside the pooling iteration.
const double refit_tol = 1e-9;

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
  std::sort(u, u + head, std::greater<double>());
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

void fista_simplex(const double* Q, const double* c, int J, double lam,
                   const double* w_ref, const double* w_init, double L_bound,
                   int max_iter, double tol, std::vector<double>& out) {
  if (J < 0) throw std::length_error("fista_simplex: negative number of weights");
  const std::size_t n = static_cast<std::size_t>(J);

  std::vector<double> y(w_init, w_init + n);
  std::vector<double> g(n), z(n), u(n), x_new(n);

  // The two doubled terms first, 1e-12 last; the reciprocal is taken once.
  const double step = 1.0 / (((L_bound + L_bound) + (lam + lam)) + 1e-12);
  const double two_lam = lam + lam;
  const bool penalised = lam > 0.0;

  out.assign(w_init, w_init + n);
  if (max_iter <= 0) return;

  double t = 1.0;
  int i = 0;
  for (;;) {
    // g = 2 (Q y - c). Row j's sum runs over k in increasing order; taking it
    // column by column keeps that order for every entry and reads Q
    // contiguously.
    std::fill(g.begin(), g.end(), 0.0);
    for (std::size_t k = 0; k < n; ++k) {
      const double yk = y[k];
      const double* col = Q + k * n;
      for (std::size_t j = 0; j < n; ++j) g[j] = g[j] + col[j] * yk;
    }
    for (std::size_t j = 0; j < n; ++j) {
      const double r = g[j] - c[j];
      g[j] = r + r;
    }
    if (penalised)
      for (std::size_t j = 0; j < n; ++j)
        g[j] = (y[j] - w_ref[j]) * two_lam + g[j];
    for (std::size_t j = 0; j < n; ++j) z[j] = y[j] - g[j] * step;

    project_to_simplex(z.data(), J, u.data(), x_new.data());

    const double t_new = (std::sqrt((4.0 * t) * t + 1.0) + 1.0) * 0.5;
    const double beta = (t - 1.0) / t_new;
    double diff = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      const double d = x_new[j] - out[j];
      y[j] = d * beta + x_new[j];
      const double ad = std::fabs(d);
      if (ad > diff) diff = ad;
    }
    out.swap(x_new);

    if (tol > diff) return;
    if (++i == max_iter) return;
    t = t_new;
  }
}

void pooling_iteration(double lam, int K, int J, const double* const* Q,
                       const double* const* c, const double* L_bounds,
                       weight_set& W, int max_outer, double tol_outer,
                       int max_iter_inner) {
  const std::size_t n = static_cast<std::size_t>(J);
  std::vector<double> w_bar(n), refit(n);
  mean_of_units(W, K, n, w_bar.data());
  if (max_outer < 1) return;

  int sweep = 0;
  for (;;) {
    // w_bar stays fixed while the units of a sweep are refitted.
    double change = 0.0;
    for (int k = 0; k < K; ++k) {
      std::vector<double>& w = W[k];
      fista_simplex(Q[k], c[k], J, lam, w_bar.data(), w.data(), L_bounds[k],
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

  separate.assign(static_cast<std::size_t>(K), std::vector<double>(n, 0.0));
  for (int k = 0; k < K; ++k)
    fista_simplex(Q[k], c[k], J, 0.0, zero.data(), uniform.data(),
                  L_bounds[k], max_iter, tol, separate[k]);
  pooled.assign(n, 0.0);
  fista_simplex(Q_pool, c_pool, J, 0.0, zero.data(), uniform.data(), L_pool,
                max_iter, tol, pooled);
}

void walk_grid(const double* lams, int n_lams, int K, int J,
               const double* const* Q, const double* const* c,
               const double* L_bounds, const weight_set& separate,
               const std::vector<double>& pooled, int max_outer,
               double tol_outer, int max_iter_inner, double* result) {
  const std::size_t n = static_cast<std::size_t>(J);
  weight_set W(separate);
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
      pooling_iteration(lam, K, J, Q, c, L_bounds, W, max_outer, tol_outer,
                        max_iter_inner);
      write_slice(result, n_lams, K, n, l,
                  [&](int k) { return W[k].data(); });
    }
  }
}

}  // namespace tavlorn
