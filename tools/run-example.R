# Installs what is missing, installs tavlorn from this tree and fits a small
# pooling path: three regions, four donor series, least-squares problems.
local({
  args <- commandArgs(trailingOnly = FALSE)
  script <- sub("^--file=", "", args[grep("^--file=", args)])
  source(file.path(dirname(script[1]), "setup.R"))
})
root <- setup_project(install_needs)
library(tavlorn)

set.seed(2026)
truth <- list(north = c(0.6, 0.4, 0, 0), south = c(0.5, 0.3, 0.2, 0),
              west = c(0, 0.2, 0.3, 0.5))
X <- lapply(truth, function(w) {
  matrix(rnorm(60 * 4), 60, 4, dimnames = list(NULL, paste0("d", 1:4)))
})
y <- Map(function(x, w) drop(x %*% w) + rnorm(60, sd = 0.3), X, truth)

fit <- tavlorn(tavlorn_problem(X, y))
print(fit)
cat("\n")
print(summary(fit)[c(1, 5, 10, 15, 19, 20), ])
cat("\nWeights at lam = 1 (fitted exactly, off the grid):\n")
print(round(coef(fit, lam = 1), 4))

lib <- normalizePath(file.path(root, ".Rlib"))
cat("\ntavlorn is installed in ", lib, ". To load it in your own R session:\n",
    "  library(tavlorn, lib.loc = \"", lib, "\")\n",
    "or install it into your own library with `R CMD INSTALL .` (see README.md).\n",
    sep = "")
