# Draws man/figures/README-cv.png, the figure of the README's "Choosing lam"
# section (tools/readme-cv.md), from the section's example. Run from the
# repository root with tavlorn installed:
#   Rscript tools/readme-cv.R
library(tavlorn)
set.seed(42)
regions <- c("north", "south", "east", "west")
donors <- c("A", "B", "C", "D", "E", "F")
shared <- c(0.40, 0.25, 0.15, 0.10, 0.10, 0)
X <- y <- list()
for (r in regions) {
  w <- shared * rgamma(6, shape = 2)
  w <- w / sum(w)
  X[[r]] <- matrix(rnorm(60 * 6), 60, 6, dimnames = list(NULL, donors))
  y[[r]] <- drop(X[[r]] %*% w) + rnorm(60, sd = 0.5)
}
cv <- tavlorn_cv(X, y, folds = "block", k = 5)
print(cv)
dir.create(file.path("man", "figures"), recursive = TRUE, showWarnings = FALSE)
png(file.path("man", "figures", "README-cv.png"), width = 1100, height = 480,
    res = 110)
par(mfrow = c(1, 2))
plot(cv)
plot_tradeoff(cv$fit)
invisible(dev.off())
