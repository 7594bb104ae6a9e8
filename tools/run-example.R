# Installs what is missing, installs tavlorn from this tree and fits a small
# pooling path: three units of four weights, least-squares problems.
local({
  args <- commandArgs(trailingOnly = FALSE)
  script <- sub("^--file=", "", args[grep("^--file=", args)])
  source(file.path(dirname(script[1]), "setup.R"))
})
setup_project(c(Rcpp = "1.0.13"))
library(tavlorn)

set.seed(2026)
J <- 4
units <- c("north", "south", "west")
truth <- list(c(0.6, 0.4, 0, 0), c(0.5, 0.3, 0.2, 0), c(0, 0.2, 0.3, 0.5))
problems <- lapply(truth, function(w) {
  X <- matrix(rnorm(60 * J), 60, J)
  y <- drop(X %*% w) + rnorm(60, sd = 0.3)
  list(Q = crossprod(X) / 60, c = drop(crossprod(X, y)) / 60)
})
Q_list <- lapply(problems, `[[`, "Q")
c_list <- lapply(problems, `[[`, "c")
top_eigen <- function(Q) max(eigen(Q, symmetric = TRUE, only.values = TRUE)$values)
Q_pool <- Reduce(`+`, Q_list) / length(Q_list)
c_pool <- Reduce(`+`, c_list) / length(c_list)
lams <- c(0, 0.01, 0.1, 1, 10, Inf)

w <- tavlorn:::fit_all_lams_cpp(
  Q_list, c_list, vapply(Q_list, top_eigen, numeric(1)), Q_pool, c_pool,
  top_eigen(Q_pool), lams, max_iter = 5000L, tol = 1e-12, max_outer = 500L,
  tol_outer = 1e-10, max_iter_inner = 2000L)
dimnames(w) <- list(lam = format(lams), unit = units,
                    weight = paste0("w", seq_len(J)))
for (u in units) {
  cat("\nWeights of unit", u, "along the grid:\n")
  print(round(w[, u, ], 4))
}
