// Vector kernels of the solver's iteration, one set per instruction set, and
// the choice among them at run time. Every set computes the same bits: each
// product is rounded before it is added, sums keep their left-to-right order,
// and no set is compiled with fused multiply-add.
#ifndef TAVLORN_KERNELS_H
#define TAVLORN_KERNELS_H

#include <cstddef>

namespace tavlorn {
namespace kernels {

// Code paths, in order of preference from the last. path_plain is portable
// C++ and exists everywhere; the others exist only on x86-64 builds and run
// only on CPUs (and operating systems) that support them.
enum path_id {
  path_plain = 0,
  path_sse2 = 1,
  path_avx2 = 2,
  path_avx512 = 3,
  n_paths = 4
};

struct ops {
  // s_j = (((+0 + Q[j, c_0] * v_0) + Q[j, c_1] * v_1) + ...) over the m
  // listed columns c_0 < c_1 < ... of the n x n column-major Q whose column
  // k starts at Q + k * ld (ld >= n), in list order, for j = 0 .. n-1. With
  // m = 0 every s_j is +0.
  void (*matvec)(const double* Q, std::size_t n, std::size_t ld,
                 const int* cols, const double* v, std::size_t m, double* s);
  // z_j = y_j - g_j * step with g_j = 2 (s_j - c_j), and, when penalised,
  // g_j = (y_j - w_ref_j) * two_lam + g_j. Returns true when some z_j is NaN.
  bool (*gradient_step)(const double* s, const double* c, const double* y,
                        const double* w_ref, double two_lam, bool penalised,
                        double step, std::size_t n, double* z);
  // Given u sorted non-increasing and its prefix sums p (p_k = u_0 + ... +
  // u_k, left to right), returns theta_k = (p_k - 1) / (k + 1) for the
  // largest k with 0 < u_k - theta_k, or +0 when there is none. ks holds
  // the doubles 1, 2, ..., n.
  double (*theta)(const double* u, const double* p, const double* ks,
                  std::size_t n);
  // x_j = z_j - theta when positive, else +0; d_j = x_j - x_old_j;
  // y_j = d_j * beta + x_j. Returns the largest |d_j| (NaN ignored, +0 when
  // all are NaN or n = 0) and sets *zeros to the number of y_j equal to zero.
  double (*update)(const double* z, double theta, double beta,
                   const double* x_old, std::size_t n, double* x, double* y,
                   std::size_t* zeros);
  // Whether all n values are finite.
  bool (*all_finite)(const double* x, std::size_t n);
};

// Whether the build contains the path and the CPU can run it.
bool path_available(int path);
// The set of kernels of a path; only valid for an available path.
const ops& ops_for(int path);
// The widest available path, chosen once.
int best_path();
const char* path_name(int path);

}  // namespace kernels
}  // namespace tavlorn

#endif
