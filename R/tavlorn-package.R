#' tavlorn: pooled simplex-constrained weights along a penalty path
#'
#' Fits, for K units, weight vectors on the probability simplex (entries
#' non-negative, summing to one), unit k minimising w'Q_k w - 2 c_k'w, along a
#' grid of pooling penalties lam: lam = 0 fits every unit on its own,
#' lam = Inf fits one pooled problem shared by all units, and every value in
#' between shrinks each unit toward the mean weights by repeated sweeps,
#' warm-started along the grid. The arithmetic order of the compiled core is
#' fixed, so results are identical bit for bit on every platform.
#'
#' @keywords internal
#' @useDynLib tavlorn, .registration = TRUE
#' @importFrom Rcpp sourceCpp
"_PACKAGE"

# Unloading the package unloads its library, once the engine's worker
# threads (which run the library's code) have ended.
.onUnload <- function(libpath) {
  stop_threads_cpp()
  library.dynam.unload("tavlorn", libpath)
}
