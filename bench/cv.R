# Time of tavlorn_cv() with the folds run in turn and on two local workers.
# Installs what it needs, builds tavlorn from this tree into .Rlib and
# prints a Markdown table (paste it into bench/results.md).
#
#   Rscript bench/cv.R [K=20] [J=200] [T=30] [folds=5] [reps=3]
#
# The defaults are the figure's size; smaller values (for example
# `Rscript bench/cv.R K=4 J=10`) check the script quickly.

local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  root <- dirname(dirname(normalizePath(sub("^--file=", "", file_arg[1]))))
  source(file.path(root, "tools", "setup.R"))
})
setup_project(c(install_needs, future = "", future.apply = ""))
suppressPackageStartupMessages(library(tavlorn))

size_args <- function(defaults) {
  given <- commandArgs(trailingOnly = TRUE)
  for (a in given) {
    kv <- strsplit(a, "=", fixed = TRUE)[[1]]
    if (length(kv) != 2L || !(kv[1] %in% names(defaults)))
      stop("unknown argument ", a, "; expected ",
           paste0(names(defaults), "=N", collapse = " "), call. = FALSE)
    defaults[[kv[1]]] <- as.integer(kv[2])
  }
  defaults
}
size <- size_args(list(K = 20L, J = 200L, T = 30L, folds = 5L, reps = 3L))

# K least-squares problems whose true weights share a sparse part.
make_data <- function(K, J, n, seed = 1) {
  set.seed(seed)
  shared <- stats::rgamma(J, 0.3)
  X <- y <- vector("list", K)
  for (k in seq_len(K)) {
    w <- shared * stats::rgamma(J, 2)
    w <- w / sum(w)
    X[[k]] <- matrix(stats::rnorm(n * J), n, J)
    y[[k]] <- drop(X[[k]] %*% w) + stats::rnorm(n, sd = 0.5)
  }
  list(X = X, y = y)
}
d <- make_data(size$K, size$J, size$T)

run <- function() tavlorn_cv(d$X, d$y, folds = "random", k = size$folds,
                             seed = 1, progress = FALSE)
# Elapsed times of `reps` runs, after one run that warms up (and, on a plan,
# starts the workers).
time_runs <- function() {
  first <- run()
  times <- vapply(seq_len(size$reps), function(i)
    system.time(run())[["elapsed"]], numeric(1))
  list(result = first, median = stats::median(times), best = min(times))
}

future::plan(future::sequential)
plain <- time_runs()
future::plan(future::multisession, workers = 2)
two <- time_runs()
future::plan(future::sequential)

cat(sprintf("\n## Cross-validation\n\n`tavlorn_cv()`, K = %d units, J = %d weights, T_k = %d rows per unit, %d random folds, default grid (%d values); elapsed time of %d runs after a warm-up run. %s, %d logical CPUs.\n\n",
            size$K, size$J, size$T, size$folds, length(plain$result$lams),
            size$reps, R.version.string, parallel::detectCores()))
cat("| folds run | median | best | identical to sequential |\n")
cat("|:---|---:|---:|:---:|\n")
cat(sprintf("| in turn (`plan(sequential)`) | %.2f s | %.2f s | - |\n",
            plain$median, plain$best))
cat(sprintf("| `plan(multisession, workers = 2)` | %.2f s | %.2f s | %s |\n",
            two$median, two$best,
            if (identical(two$result, plain$result)) "yes" else "no"))
