// Active-set engine: the exact joint fit at one penalty value, and the
// Frank-Wolfe certificate of any set of weights. Plain C++ over pointers and
// std::vector, free of R types.
//
// The joint problem at a finite lam >= 0 is
//   F(W) = sum_k (w_k'Q_k w_k - 2 c_k'w_k) + lam * sum_k ||w_k - w_bar||^2,
// each w_k on the simplex, w_bar the mean of the w_k. The pooled problem
// (lam = Inf) is the same with one unit whose matrix and vector are the means
// of the units' ones.
#ifndef TAVLORN_ENGINE_H
#define TAVLORN_ENGINE_H

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace tavlorn {

// Everything the engine needs from a unit's matrix Q (J x J, symmetric
// positive semidefinite). Products are taken with weight vectors given by
// their non-zero entries only, so that their cost follows the supports.
class unit_operator {
 public:
  virtual ~unit_operator() {}
  virtual int size() const = 0;
  // out (J values) = Q v, where v is zero outside idx (n indices, increasing)
  // and val holds its entries there. Each out[i] is summed over idx in order.
  virtual void times_sparse(const int* idx, const double* val, int n,
                            double* out) const = 0;
  // out (n x n, column-major) = Q[idx, idx].
  virtual void submatrix(const int* idx, int n, double* out) const = 0;
  virtual double diagonal(int j) const = 0;
  // v'Qv, v given as for times_sparse.
  virtual double quad_form(const int* idx, const double* val, int n) const = 0;
  // A factor of Q read in place: Q = scale * R'R with R (rows x J, column-
  // major). Null where the operator has none at hand.
  virtual const double* factor_rows(int* rows, double* scale) const {
    (void)rows;
    (void)scale;
    return nullptr;
  }
  // Whether the operator may be used from several threads at once.
  virtual bool thread_safe() const { return true; }
};

// A J x J column-major matrix read in place.
class dense_operator : public unit_operator {
 public:
  dense_operator(const double* Q, int J) : Q_(Q), J_(J) {}
  int size() const { return J_; }
  void times_sparse(const int* idx, const double* val, int n,
                    double* out) const;
  void submatrix(const int* idx, int n, double* out) const;
  double diagonal(int j) const {
    return Q_[static_cast<std::size_t>(j) * J_ + j];
  }
  double quad_form(const int* idx, const double* val, int n) const;

 private:
  const double* Q_;
  int J_;
};

// Q = X'X / T from a unit's data X (T x J, column-major), read in place and
// never formed: a product costs T (n + J) operations instead of J n.
class data_operator : public unit_operator {
 public:
  data_operator(const double* X, int T, int J);
  int size() const { return J_; }
  void times_sparse(const int* idx, const double* val, int n,
                    double* out) const;
  void submatrix(const int* idx, int n, double* out) const;
  double diagonal(int j) const { return diag_[j]; }
  double quad_form(const int* idx, const double* val, int n) const;
  const double* factor_rows(int* rows, double* scale) const {
    *rows = T_;
    *scale = 1.0 / static_cast<double>(T_);
    return X_;
  }

 private:
  // u (T values) = X v, v given by its entries at idx
  void apply(const int* idx, const double* val, int n, double* u) const;
  const double* X_;
  int T_, J_;
  std::vector<double> diag_;
};

// The mean of several operators of the same size: each product is summed
// over the units in order, then divided by their count. With threads > 1
// (and units that allow it) the units' products are made on threads, a few
// units at a time, and still summed in unit order: the same bits.
class mean_operator : public unit_operator {
 public:
  explicit mean_operator(const std::vector<const unit_operator*>& units,
                         int threads = 1);
  int size() const { return J_; }
  void times_sparse(const int* idx, const double* val, int n,
                    double* out) const;
  void submatrix(const int* idx, int n, double* out) const;
  double diagonal(int j) const;
  double quad_form(const int* idx, const double* val, int n) const;
  bool thread_safe() const { return false; }

 private:
  // out (each values) = the sum over the units of product(unit, its span of
  // the scratch), in unit order
  template <class Product>
  void sum_of_units(std::size_t each, Product product, double* out) const;
  std::vector<const unit_operator*> units_;
  int J_;
  int threads_;
  mutable std::vector<double> scratch_;
};

// One penalty value's problem: K units (K = 1 for the pooled problem, with
// lam = 0), their linear terms, and the penalty.
struct joint_problem {
  std::vector<const unit_operator*> Q;
  std::vector<const double*> c;
  int J;
  double lam;
};

// What the solves along a path hand on from one penalty value to the next:
// the coupling system last factorised from scratch. Its factor
// preconditions the next value's first solves on the same shared weights
// in place of a fresh factorisation; where it does not serve, they
// factorise afresh as without it. Only solves of several units at a finite
// positive lam read or fill it. One path at a time may use it.
class path_memory {
 public:
  path_memory();
  ~path_memory();
  path_memory(const path_memory&) = delete;
  path_memory& operator=(const path_memory&) = delete;
  // Forgets what it holds (and frees its storage).
  void clear();
  struct held;
  std::unique_ptr<held> kept;
};

struct engine_options {
  // Stop once the certificate is at most gap_target * max(1, |F|).
  double gap_target;
  // Once the faces give no descent, a certificate at most
  // gap_enough * max(1, |F|) ends the solve (stalled) instead of the finer,
  // slower steps that try to get below gap_target; 0: they are always tried.
  double gap_enough = 0.0;
  int max_iter;
  // Threads across units (1: none). The results do not depend on it.
  int threads = 1;
  // Every weight of a unit of rank at most J / 8 starts free (at zero where
  // the start has it so), not only the start's positive ones: for a
  // positive penalty started from sparse weights (the separate fits).
  bool open_faces = false;
  // Where the solve takes the previous value's factor from, and leaves its
  // own (null: none).
  path_memory* memory = nullptr;
  // Called now and then during a solve; may throw to abandon it.
  std::function<void()> interrupt;
};

enum engine_status { certified = 0, iteration_cap = 1, stalled = 2 };

struct engine_result {
  int status;
  int iterations;
  int eps_changes;   // how often the regularisation was raised or lowered
  int factorisations = 0;  // coupling systems assembled and factorised afresh
  double gap;        // Frank-Wolfe gap of the returned weights
  double objective;  // F at the returned weights
};

// Certificate of the weights W (K x J, unit k at W + k * J): the Frank-Wolfe
// gap sum_k (G_k'w_k - min_j G_kj) with G_k = 2 (Q_k w_k - c_k) +
// 2 lam (w_k - w_bar), and F(W). unit_gap, when not null, receives the K
// terms of the sum, unit_objective the K values w_k'Q_k w_k - 2 c_k'w_k.
void certify(const joint_problem& p, const double* W, double* gap,
             double* objective, double* unit_gap, double* unit_objective,
             int threads = 1);

// The threads worth using for a problem of `weights` weights in all (K J)
// when `threads` are allowed: 1 below 2e4, else at most one per 25000
// weights but 2 at least.
int threads_for_size(double weights, int threads);

// Runs body(k) for k = 0, ..., n - 1 on up to `threads` threads (the
// worker threads of thread_team.h, in a build with OpenMP; without it, on
// the calling thread). Each body(k) must write only what belongs to k,
// so that the results are the same for any thread count. An exception
// thrown by a body is rethrown here, after every thread has finished.
void for_each_unit(int n, int threads, const std::function<void(int)>& body);

// In-place Cholesky factor of the n x n A (lower triangle, column-major;
// above the diagonal untouched) as the engine's dense solves make it: each
// entry (i, t) is A's entry minus the products of factor columns 0 .. t - 1
// in that order, divided by the pivot. Up to `threads` threads, the same
// bits for any count. False when a pivot is not positive.
bool dense_cholesky(double* A, int n, int threads);

// Lets the engine use its kernels on 256-bit registers where the processor
// has them (the default), or keeps it to the 128-bit and scalar ones. The
// results are the same bits either way; the cross-platform driver runs both
// to check that. Not for use while a solve runs.
void allow_wide_kernels(bool allow);

// Minimises F over the product of simplices by a primal active-set method,
// starting from the feasible weights in W (K x J), which receive the result.
engine_result solve_joint(const joint_problem& p, std::vector<double>& W,
                          const engine_options& opt);

// The vertex of the simplex with the smallest objective of unit k alone
// (first index on ties): a start for a cold solve.
int best_vertex(const unit_operator& Q, const double* c);

}  // namespace tavlorn

#endif
