// Numerical core: simplex-constrained accelerated gradient solver, pooling
// iteration and the walk over the penalty grid. Plain C++ over pointers and
// std::vector, free of R types, so that it can be built and tested on its own.
#ifndef TAVLORN_CORE_H
#define TAVLORN_CORE_H

#include <cstddef>
#include <vector>

namespace tavlorn {

typedef std::vector<std::vector<double> > weight_set;

// Euclidean projection of z (J values) onto the probability simplex, written
// to x. u is scratch space for J values (z sorted into non-increasing order).
void project_to_simplex(const double* z, int J, double* u, double* x);

// Minimises w'Qw - 2c'w (+ lam * ||w - w_ref||^2 when lam > 0) over the
// simplex by accelerated projected gradient, starting from w_init. Q is J x J,
// column-major. On return out holds the J fitted weights.
void fista_simplex(const double* Q, const double* c, int J, double lam,
                   const double* w_ref, const double* w_init, double L_bound,
                   int max_iter, double tol, std::vector<double>& out);

// flags[k] = 1 when column k of the J x J column-major Q holds only finite
// values, else 0.
void finite_columns(const double* Q, int J, unsigned char* flags);

// A sort order carried from one solve to the next: order holds J indices,
// a permutation of 0..J-1 when valid is true. Successive solves on the same
// matrix sort similar vectors, and the sorted values do not depend on the
// order the sort starts from, so any permutation is a sound seed.
struct sort_seed {
  int* order;
  bool valid;
};

// fista_simplex on the given kernel path (see tavlorn_kernels.h), with the
// column flags of finite_columns: a column flagged finite is left out of the
// product while its y_k is zero. Passing all-zero flags skips no column.
// seed, when not null, starts the first sort from seed->order and receives
// the last order. Column k of Q starts at Q + k * ld (ld >= J; ld = J for a
// plain column-major matrix). fista_simplex itself finds the flags, takes
// the widest available path and no seed.
void fista_simplex_on(int path, const unsigned char* finite_cols,
                      sort_seed* seed, const double* Q, std::size_t ld,
                      const double* c, int J, double lam, const double* w_ref,
                      const double* w_init, double L_bound, int max_iter,
                      double tol, std::vector<double>& out);

// What the pooling iterations of one grid walk share: the finiteness flags
// of every unit's matrix (finite_columns), found once, and every unit's last
// sort order (seeds[k] points into order), carried from refit to refit. A
// fresh state gives the same weights as one carried over; it only saves work.
struct pooling_state {
  std::vector<std::vector<unsigned char> > flags;
  std::vector<int> order;
  std::vector<sort_seed> seeds;
  pooling_state(int K, int J, const double* const* Q);
  // The seeds point into order: a copy would share the original's storage.
  pooling_state(const pooling_state&) = delete;
  pooling_state& operator=(const pooling_state&) = delete;
};

// Refits every unit toward the mean of the K unit weight vectors W, sweep
// after sweep, until no weight moves by tol_outer or max_outer sweeps have
// run. W is replaced in place. state was made for the same K, J and Q.
void pooling_iteration(double lam, int K, int J, const double* const* Q,
                       const double* const* c, const double* L_bounds,
                       weight_set& W, int max_outer, double tol_outer,
                       int max_iter_inner, pooling_state& state);

// The K separate (unpenalised) fits and the pooled fit, each started from the
// uniform weights. With max_iter <= 0 they are the uniform weights, and the
// matrices are not read.
void fit_unpenalised(int K, int J, const double* const* Q,
                     const double* const* c, const double* L_bounds,
                     const double* Q_pool, const double* c_pool, double L_pool,
                     int max_iter, double tol, weight_set& separate,
                     std::vector<double>& pooled);

// Fills the n_lams x K x J result array (column-major: grid value, unit,
// weight) by walking the grid in the order given: separate fits for lam = 0,
// the pooled fit for infinite lam, the pooling iteration, warm-started from
// the previous such value, for every other value.
void walk_grid(const double* lams, int n_lams, int K, int J,
               const double* const* Q, const double* const* c,
               const double* L_bounds, const weight_set& separate,
               const std::vector<double>& pooled, int max_outer,
               double tol_outer, int max_iter_inner, double* result);

}  // namespace tavlorn

#endif
