#' Residuals of a fit made from data
#'
#' For each unit, \eqn{y_k - X_k w_k}{y_k - X_k w_k} on the rows the fit was
#' made from, at one penalty value (fitted exactly off the grid, as
#' [coef.tavlorn()]). Needs a fit made by `tavlorn(tavlorn_problem(X, y))`.
#'
#' @inheritParams fitted.tavlorn
#' @return A named list of numeric vectors, one per unit.
#' @seealso [fitted.tavlorn()].
#' @examples
#' set.seed(1)
#' X <- list(a = matrix(rnorm(60), 20, 3), b = matrix(rnorm(60), 20, 3))
#' y <- lapply(X, function(x) drop(x %*% c(0.6, 0.4, 0)) + rnorm(20))
#' fit <- tavlorn(tavlorn_problem(X, y), lams = c(0, 1, Inf))
#' sapply(residuals(fit, lam = Inf), function(r) mean(r^2))
#' @importFrom stats residuals
#' @export
residuals.tavlorn <- function(object, lam, ...) {
  data <- fit_data(object)
  fits <- unit_fits(data$X, coef(object, lam))
  out <- Map(function(y, f) as.double(y) - f, data$y, fits)
  names(out) <- names(fits)
  out
}
