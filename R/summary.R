#' Summarise a pooling path by penalty value
#'
#' @param object a fit from [tavlorn()].
#' @param ... unused.
#' @return A data frame of class `"summary.tavlorn"` with one row per
#'   penalty value: `lam`, `spread` (sum over units of the squared distance
#'   to the mean weights), `objective` (the units' objectives
#'   \eqn{w'Q_k w - 2c_k'w}{w'Q_k w - 2 c_k'w} summed, without the penalty)
#'   `gap` (the Frank-Wolfe gap, see [tavlorn()], section Certificate) and
#'   `rel_gap` (the gap relative to `max(1, |F|)`).
#' @examples
#' fit <- tavlorn(list(diag(2), diag(2)), list(c(1, 0), c(0, 1)))
#' summary(fit)
#' @export
summary.tavlorn <- function(object, ...) {
  tab <- data.frame(lam = object$lams, spread = object$spread,
                    objective = rowSums(object$objective),
                    gap = object$gap, rel_gap = object$rel_gap,
                    row.names = NULL)
  attr(tab, "dims") <- dim(object$weights)[2:3]
  attr(tab, "gap_tol") <- object$gap_tol
  class(tab) <- c("summary.tavlorn", "data.frame")
  tab
}

#' @rdname summary.tavlorn
#' @param x a summary from `summary.tavlorn()`.
#' @param digits significant digits of the numbers shown.
#' @export
print.summary.tavlorn <- function(x, digits = 4, ...) {
  d <- attr(x, "dims")
  if (!is.null(d))
    cat(sprintf("tavlorn pooling path: %d units, %d weights; certified where rel_gap <= %s\n",
                d[1], d[2], format(signif(attr(x, "gap_tol"), 3))))
  tab <- as.data.frame(unclass(x)[c("lam", "spread", "objective", "gap", "rel_gap")])
  print(format(tab, digits = digits), row.names = FALSE)
  invisible(x)
}
