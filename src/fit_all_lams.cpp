#include "exact_fp.h"

#include <Rcpp.h>

#include <cstdint>
#include <string>
#include <limits>
#include <vector>

#include "tavlorn_core.h"

using Rcpp::List;
using Rcpp::NumericMatrix;
using Rcpp::NumericVector;

namespace {

// Logical, integer, complex and raw storage is coerced to double as Rcpp's
// own conversion would do it, but under R's unwind protection: an R error
// during the coercion (a warning turned into an error by options(warn = 2))
// then unwinds this call's storage instead of jumping over it. Other types
// pass unchanged and are turned away by Rcpp's conversion.
SEXP coerce_to_double(SEXP x) {
  switch (TYPEOF(x)) {
    case LGLSXP:
    case INTSXP:
    case CPLXSXP:
    case RAWSXP:
      return Rcpp::unwindProtect([x]() { return Rf_coerceVector(x, REALSXP); });
    default:
      return x;
  }
}

// Allocates the L x K x J double result array, zero-filled, with its "dim".
// R's allocator raises an R error when it cannot serve the request; running
// it under unwind protection turns that error into a C++ unwind, so the
// working storage already held is released before R sees the error.
NumericVector allocate_result(int L, int K, int J) {
  const std::uint64_t max_len = static_cast<std::uint64_t>(R_XLEN_T_MAX);
  const std::uint64_t LK =
      static_cast<std::uint64_t>(L) * static_cast<std::uint64_t>(K);
  if (J > 0 && LK > max_len / static_cast<std::uint64_t>(J))
    Rcpp::stop("the result array of %d x %d x %d values is longer than R "
               "allows for a vector", L, K, J);
  const R_xlen_t len = static_cast<R_xlen_t>(LK * static_cast<std::uint64_t>(J));
  SEXP result = Rcpp::unwindProtect([=]() {
    SEXP x = PROTECT(Rf_allocVector(REALSXP, len));
    double* p = REAL(x);
    for (R_xlen_t i = 0; i < len; ++i) p[i] = 0.0;
    SEXP dim = PROTECT(Rf_allocVector(INTSXP, 3));
    INTEGER(dim)[0] = L;
    INTEGER(dim)[1] = K;
    INTEGER(dim)[2] = J;
    Rf_setAttrib(x, R_DimSymbol, dim);
    UNPROTECT(2);
    return x;
  });
  return NumericVector(result);
}

long long squared(int J) {
  return static_cast<long long>(J) * static_cast<long long>(J);
}

void require_list(SEXP x, const char* name) {
  if (!Rf_isVectorList(x))
    Rcpp::stop("`%s` must be a list; as.list() turned it into an object of "
               "type %s", name, Rf_type2char(TYPEOF(x)));
}

// "1 value", "3 values": counts for the size errors below.
std::string count_of(long long n, const char* noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

}  // namespace

// Fits the separate, pooled and pooling-iteration weights for every value of
// lams; returns the L x K x J array of weights (grid value, unit, weight).
//
// Sizes are checked before any solve so that nothing is read beyond the data
// given: K >= 1, at least K elements in c_list and K values in L_vec, at least
// J*J values in every Q_k and in Q_pool, at least J values in every c_k and
// in c_pool. Larger inputs are read only in their first values.
// [[Rcpp::export]]
NumericVector fit_all_lams_cpp(List Q_list, List c_list, NumericVector L_vec,
                               NumericMatrix Q_pool, NumericVector c_pool,
                               double L_pool, NumericVector lams, int max_iter,
                               double tol, int max_outer, double tol_outer,
                               int max_iter_inner) {
  // An as.list() method may hand back something that is not a list; reading
  // elements from it would raise an R error that jumps over this call.
  require_list(Q_list, "Q_list");
  require_list(c_list, "c_list");
  const int K = static_cast<int>(Q_list.size());
  const int L = static_cast<int>(lams.size());
  if (K == 0)
    Rcpp::stop("`Q_list` is empty: expected a list of at least one J x J "
               "matrix, one per unit");
  const R_xlen_t n_c = c_list.size();

  std::vector<NumericMatrix> Q_handles;
  std::vector<NumericVector> c_handles;
  Q_handles.reserve(K);
  c_handles.reserve(K);
  std::vector<const double*> Q_ptr(K, nullptr);
  std::vector<const double*> c_ptr(K, nullptr);

  // Unit by unit, the matrix before the vector: the first element that fails
  // is the one reported.
  int J = 0;
  for (int k = 0; k < K; ++k) {
    Q_handles.push_back(NumericMatrix(coerce_to_double(Q_list[k])));
    const NumericMatrix& Qk = Q_handles.back();
    if (k == 0) J = Qk.nrow();
    if (static_cast<long long>(Qk.size()) < squared(J))
      Rcpp::stop("`Q_list[[%d]]` has %s; expected at least %d (J x J, "
                 "where J = %d is the row count of `Q_list[[1]]`)",
                 k + 1, count_of(Qk.size(), "value"), squared(J), J);
    if (k >= n_c)
      Rcpp::stop("`c_list` has %s; expected at least %d, one per element "
                 "of `Q_list`", count_of(n_c, "element"), K);
    c_handles.push_back(NumericVector(coerce_to_double(c_list[k])));
    const NumericVector& ck = c_handles.back();
    if (ck.size() < J)
      Rcpp::stop("`c_list[[%d]]` has %s; expected at least %d (J, the row "
                 "count of `Q_list[[1]]`)", k + 1, count_of(ck.size(), "value"),
                 J);
    Q_ptr[k] = Qk.begin();
    c_ptr[k] = ck.begin();
  }
  if (L_vec.size() < K)
    Rcpp::stop("`L_vec` has %s; expected at least %d, one per element of "
               "`Q_list`", count_of(L_vec.size(), "value"), K);
  if (static_cast<long long>(Q_pool.size()) < squared(J))
    Rcpp::stop("`Q_pool` has %s; expected at least %d (J x J, where J = %d "
               "is the row count of `Q_list[[1]]`)",
               count_of(Q_pool.size(), "value"), squared(J), J);
  if (c_pool.size() < J)
    Rcpp::stop("`c_pool` has %s; expected at least %d (J, the row count of "
               "`Q_list[[1]]`)", count_of(c_pool.size(), "value"), J);

  const std::vector<double> L_bounds(L_vec.begin(), L_vec.end());

  tavlorn::weight_set separate;
  std::vector<double> pooled;
  tavlorn::fit_unpenalised(K, J, Q_ptr.data(), c_ptr.data(), L_bounds.data(),
                           Q_pool.begin(), c_pool.begin(), L_pool, max_iter,
                           tol, separate, pooled);

  NumericVector result = allocate_result(L, K, J);
  tavlorn::walk_grid(lams.begin(), L, K, J, Q_ptr.data(), c_ptr.data(),
                     L_bounds.data(), separate, pooled, max_outer, tol_outer,
                     max_iter_inner, result.begin());
  return result;
}
