# Exact answers and simulated data, shared by the front-end tests
# (tests/testthat/helper-harness.R loads this file) and
# tools/measure-accuracy.R: the joint problem at one penalty value written as
# one quadratic programme in all K * J weights and solved by quadprog, and
# least-squares problems whose matrices are well conditioned (n much larger
# than J) so that the programme is strictly convex.

# Weights (K x J) minimising sum_k (w_k'Q_k w_k - 2 c_k'w_k)
#   + lam * sum_k ||w_k - w_bar||^2 over K simplices. lam = Inf solves the
# problem of the mean matrix and vector, returned once per unit.
exact_joint <- function(Q, c, lam) {
  K <- length(Q)
  J <- nrow(Q[[1]])
  if (is.infinite(lam)) {
    one <- exact_joint(list(Reduce(`+`, Q) / K), list(Reduce(`+`, c) / K), 0)
    return(matrix(one, K, J, byrow = TRUE))
  }
  D <- matrix(0, K * J, K * J)
  for (k in seq_len(K)) {
    idx <- (k - 1) * J + seq_len(J)
    D[idx, idx] <- 2 * Q[[k]]
  }
  D <- D + 2 * lam * kronecker(diag(K) - matrix(1 / K, K, K), diag(J))
  D <- (D + t(D)) / 2
  sums <- kronecker(diag(K), matrix(1, J, 1))
  A <- cbind(sums, diag(K * J))
  b0 <- c(rep(1, K), rep(0, K * J))
  sol <- quadprog::solve.QP(D, 2 * unlist(c), A, b0, meq = K)$solution
  matrix(pmax(sol, 0), K, J, byrow = TRUE)
}

# K least-squares problems with J correlated predictors and unit-specific
# true weights on the simplex; returns the data as tavlorn_problem() takes it.
make_front_data <- function(K = 4, J = 6, n = 200, seed = 1, rho = 0.3,
                            noise = 0.5) {
  set.seed(seed)
  base <- stats::rgamma(J, 1)
  X <- y <- vector("list", K)
  for (k in seq_len(K)) {
    Z <- matrix(stats::rnorm(n * J), n, J)
    common <- stats::rnorm(n)
    Xk <- sqrt(1 - rho) * Z + sqrt(rho) * common
    w <- base * stats::rgamma(J, 2)
    w[sample(J, J %/% 3)] <- 0
    w <- w / sum(w)
    X[[k]] <- Xk
    y[[k]] <- drop(Xk %*% w) + noise * stats::rnorm(n)
  }
  list(X = X, y = y)
}
