# Small data sets for the cross-validation, prediction and trade-off tests.

# K units with J predictors and n rows each (or one count per unit). The
# true weights are shared by all units (shared = TRUE) or put each unit on
# its own predictor (shared = FALSE).
cv_data <- function(shared = TRUE, K = 4, J = 5, n = 30, noise = 1, seed = 3) {
  set.seed(seed)
  n <- rep_len(n, K)
  W <- if (shared) matrix(c(0.4, 0.3, 0.2, 0.1, 0)[seq_len(J)], K, J, byrow = TRUE)
       else diag(J)[seq_len(K), , drop = FALSE]
  X <- lapply(n, function(m) matrix(stats::rnorm(m * J), m, J))
  y <- lapply(seq_len(K), function(k)
    drop(X[[k]] %*% W[k, ]) + noise * stats::rnorm(n[k]))
  names(X) <- paste0("u", seq_len(K))
  list(X = X, y = y)
}

# Folds as text, one string per fold for unit u: training rows, "|",
# held-out rows (row numbers below 10 written as digits).
fold_text <- function(folds, u) {
  vapply(folds, function(f) paste0(paste(f$train[[u]], collapse = ""), "|",
                                   paste(f$test[[u]], collapse = "")), "")
}
