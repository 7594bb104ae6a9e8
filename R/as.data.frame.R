#' Weights of a pooling path in long format
#'
#' @param x a fit from [tavlorn()].
#' @param row.names,optional unused; for compatibility with the generic.
#' @param ... unused.
#' @return A data frame with one row per penalty value, unit and weight:
#'   `lam` (numeric), `unit` and `weight` (factors, in the order of the fit)
#'   `value`, and `rel_gap`, the certificate of the grid value (see
#'   [tavlorn()], section Certificate).
#' @examples
#' fit <- tavlorn(list(diag(2), diag(2)), list(c(1, 0), c(0, 1)))
#' head(as.data.frame(fit))
#' @export
as.data.frame.tavlorn <- function(x, row.names = NULL, optional = FALSE, ...) {
  dn <- dimnames(x$weights)
  out <- expand.grid(lam = x$lams,
                     unit = factor(dn$unit, levels = dn$unit),
                     weight = factor(dn$weight, levels = dn$weight),
                     KEEP.OUT.ATTRS = FALSE, stringsAsFactors = FALSE)
  out$value <- as.vector(x$weights)
  out$rel_gap <- rep(x$rel_gap, length.out = nrow(out))
  out
}
