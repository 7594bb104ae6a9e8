#' Print a cross-validation result
#'
#' Shows the size of the problem, the folds, and the two choices of penalty
#' with their cross-validated errors.
#'
#' @param x a result of [tavlorn_cv()].
#' @param digits significant digits of the numbers shown.
#' @param ... unused.
#' @return `x`, invisibly.
#' @export
print.tavlorn_cv <- function(x, digits = 3, ...) {
  d <- dim(x$fit$weights)
  cat(sprintf("tavlorn cross-validation: %d units, %d weights, %d penalty values\n",
              d[2], d[3], d[1]))
  cat(sprintf("folds: %s, k = %d%s%s\n", x$scheme, x$k,
              if (!is.null(x$h)) sprintf(", h = %d", x$h) else "",
              if (!is.null(x$seed)) sprintf(", seed = %s", format(x$seed)) else ""))
  print(choice_table(x, digits), row.names = FALSE)
  invisible(x)
}

# The lam_min and lam_1se rows of the error curve, formatted.
choice_table <- function(x, digits) {
  at <- match(c(x$lam_min, x$lam_1se), x$lams)
  f <- function(v) format(signif(v, digits))
  data.frame(choice = c("lam_min", "lam_1se"), lam = f(x$lams[at]),
             error = f(x$error[at]), se = f(x$se[at]))
}
