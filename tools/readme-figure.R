# Draws man/figures/README-path.png, the figure of README.md, from the
# README's example. Run from the repository root with tavlorn installed:
#   Rscript tools/readme-figure.R
library(tavlorn)
set.seed(42)
regions <- c("north", "south", "east", "west")
donors <- c("A", "B", "C", "D", "E", "F")
shared <- c(0.40, 0.25, 0.15, 0.10, 0.10, 0)
X <- y <- list()
for (r in regions) {
  w <- shared * rgamma(6, shape = 2)
  w <- w / sum(w)
  X[[r]] <- matrix(rnorm(120 * 6), 120, 6, dimnames = list(NULL, donors))
  y[[r]] <- drop(X[[r]] %*% w) + rnorm(120, sd = 0.5)
}
fit <- do.call(tavlorn, tavlorn_problem(X, y))
png(file.path("man", "figures", "README-path.png"), width = 900, height = 700,
    res = 110)
plot(fit)
invisible(dev.off())
