# Test problems for the benchmark: least-squares fits of a response on J
# candidate series, with weights on the simplex. Q = X'X / n and c = X'b / n,
# so w'Qw - 2c'w is the mean squared error up to a constant. Three kinds of
# single problems:
#   "dense"   every weight of the truth positive, n = 2J + 50 rows and little
#             noise, so that every weight of the answer is positive;
#   "mixed"   the same truth, n = J + 50 rows and more noise: a harder
#             (worse conditioned) problem whose answer has some zero weights;
#   "sparse"  a truth with few positive weights, n = J + 50 rows.

make_truth <- function(J, answer) {
  if (answer == "dense") {
    w <- stats::runif(J, 0.5, 1.5)
  } else {
    w <- numeric(J)
    nz <- max(2L, J %/% 20L)
    w[sample.int(J, nz)] <- stats::runif(nz, 0.5, 1.5)
  }
  w / sum(w)
}

# Curvature bound: the one tavlorn() derives, from the package measured.
curvature_bound <- function(Q) tavlorn:::curvature_bound(Q)

# One unit: X has n rows, the response is X %*% truth plus noise.
make_unit <- function(J, truth, noise = 0.05, n = J + 50L) {
  X <- matrix(stats::rnorm(n * J), n)
  b <- drop(X %*% truth) + noise * stats::rnorm(n)
  Q <- crossprod(X) / n
  c <- drop(crossprod(X, b)) / n
  list(Q = Q, c = c, L = curvature_bound(Q))
}

make_single <- function(J, answer, seed) {
  set.seed(seed)
  switch(answer,
         dense = make_unit(J, make_truth(J, "dense"), noise = 0.001,
                           n = 2L * J + 50L),
         mixed = make_unit(J, make_truth(J, "dense")),
         sparse = make_unit(J, make_truth(J, "sparse")))
}

# K units whose truths share a sparse common part and differ a little: the
# setting a penalty path is made for. The pooled problem is the units' mean.
make_path_problem <- function(J, K, seed) {
  set.seed(seed)
  common <- make_truth(J, "sparse")
  units <- lapply(seq_len(K), function(k) {
    own <- make_truth(J, "sparse")
    make_unit(J, 0.7 * common + 0.3 * own)
  })
  Q_list <- lapply(units, `[[`, "Q")
  c_list <- lapply(units, `[[`, "c")
  Q_pool <- Reduce(`+`, Q_list) / K
  c_pool <- Reduce(`+`, c_list) / K
  list(Q_list = Q_list, c_list = c_list,
       L_vec = vapply(units, `[[`, 0, "L"),
       Q_pool = Q_pool, c_pool = c_pool, L_pool = curvature_bound(Q_pool))
}
