# Measures how accurate tavlorn()'s default control values are along the
# default grid: for simulated least-squares problems, the largest absolute
# weight error at every grid value against the exact joint solution at that
# penalty (one quadratic programme in all K * J weights, solved by quadprog).
# The figures quoted in ?tavlorn come from this script.
#
#   Rscript tools/measure-accuracy.R
#
# Installs what is missing (quadprog among it) and tavlorn from this tree
# into .Rlib/, as the test command does.
local({
  script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  source(file.path(dirname(script[1]), "setup.R"), local = TRUE)
  root <- setup_project(c(install_needs, quadprog = ""))
  source(file.path(root, "tests", "harness", "exact-joint.R"), local = globalenv())
})
library(tavlorn)

set.seed(20261215)
n_problems <- 40
settings <- data.frame(
  K = sample(2:8, n_problems, replace = TRUE),
  J = sample(3:15, n_problems, replace = TRUE),
  rho = sample(c(0, 0.3, 0.6, 0.9), n_problems, replace = TRUE),
  n = sample(c(40, 100, 300), n_problems, replace = TRUE),
  seed = seq_len(n_problems))

errors <- matrix(NA_real_, n_problems, 20)
worst_residual <- seconds <- numeric(n_problems)
for (i in seq_len(n_problems)) {
  s <- settings[i, ]
  d <- make_front_data(K = s$K, J = s$J, n = s$n, seed = s$seed, rho = s$rho)
  p <- tavlorn_problem(d$X, d$y)
  seconds[i] <- system.time(fit <- do.call(tavlorn, p))[["elapsed"]]
  for (l in seq_along(fit$lams)) {
    exact <- exact_joint(p$Q, p$c, fit$lams[l])
    errors[i, l] <- max(abs(coef(fit, fit$lams[l]) - exact))
  }
  worst_residual[i] <- max(fit$residual) / fit$scale
}

rel <- c("0", sprintf("%.3g", 10^seq(-4, 2, length.out = 18)), "Inf")
cat("Largest weight error over", n_problems, "problems at each grid value",
    "(lam / scale):\n")
print(data.frame(lam_over_scale = rel,
                 max_error = signif(apply(errors, 2, max), 2),
                 median_error = signif(apply(errors, 2, stats::median), 2)),
      row.names = FALSE)
mid <- 2:16  # the finite values up to 10 * scale
cat(sprintf("\nlargest error, lam <= 10 * scale: %.2g\n", max(errors[, c(1, mid)])))
cat(sprintf("largest error, whole grid:         %.2g\n", max(errors)))
cat(sprintf("largest residual / scale:          %.2g (warning threshold 1e-06)\n",
            max(worst_residual)))
cat(sprintf("slowest default fit:               %.3f s (K = %d, J = %d)\n",
            max(seconds), settings$K[which.max(seconds)],
            settings$J[which.max(seconds)]))
