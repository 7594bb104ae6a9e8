#' Print a pooling path
#'
#' Shows the numbers of units and weights, the grid, the spread of the
#' units' weights at the two ends of the grid and the largest optimality
#' relative certificate (see [tavlorn()], section Certificate).
#'
#' @param x a fit from [tavlorn()].
#' @param digits significant digits of the numbers shown.
#' @param ... unused.
#' @return `x`, invisibly.
#' @examples
#' fit <- tavlorn(list(diag(2), diag(2)), list(c(1, 0), c(0, 1)))
#' print(fit)
#' @export
print.tavlorn <- function(x, digits = 3, ...) {
  K <- dim(x$weights)[2]
  J <- dim(x$weights)[3]
  L <- length(x$lams)
  f <- function(v) format(signif(v, digits))
  cat(sprintf("tavlorn pooling path: %d unit%s, %d weight%s, %d penalty value%s\n",
              K, if (K == 1) "" else "s", J, if (J == 1) "" else "s",
              L, if (L == 1) "" else "s"))
  pos <- x$lams[x$lams > 0 & is.finite(x$lams)]
  cat(sprintf("lam from %s to %s%s\n", f(x$lams[1]), f(x$lams[L]),
              if (length(pos)) sprintf(" (finite positive: %s to %s)",
                                       f(min(pos)), f(max(pos))) else ""))
  cat(sprintf("spread of the units' weights: %s at lam = %s, %s at lam = %s\n",
              f(x$spread[1]), f(x$lams[1]), f(x$spread[L]), f(x$lams[L])))
  worst <- max(x$rel_gap)
  cat(sprintf("engine: %s; largest relative gap: %s (%s)\n", x$engine, f(worst),
              if (worst <= x$gap_tol) sprintf("certified at %s", f(x$gap_tol))
              else sprintf("above gap_tol = %s", f(x$gap_tol))))
  invisible(x)
}
