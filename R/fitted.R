#' Fitted values of a fit made from data
#'
#' For each unit, \eqn{X_k w_k}{X_k w_k} on the rows the fit was made from,
#' at one penalty value (fitted exactly off the grid, as [coef.tavlorn()]).
#' Needs a fit made by `tavlorn(tavlorn_problem(X, y))`, which keeps the
#' data; a fit made from `Q` and `c` gives an error.
#'
#' @param object a fit from [tavlorn()] made from data.
#' @param lam one penalty value `>= 0` (`Inf` for the pooled fit).
#' @param ... unused.
#' @return A named list of numeric vectors, one per unit.
#' @seealso [residuals.tavlorn()], [predict.tavlorn()].
#' @examples
#' set.seed(1)
#' X <- list(a = matrix(rnorm(60), 20, 3), b = matrix(rnorm(60), 20, 3))
#' y <- lapply(X, function(x) drop(x %*% c(0.6, 0.4, 0)) + rnorm(20))
#' fit <- tavlorn(tavlorn_problem(X, y), lams = c(0, 1, Inf))
#' str(fitted(fit, lam = 1))
#' @importFrom stats fitted
#' @export
fitted.tavlorn <- function(object, lam, ...) {
  data <- fit_data(object)
  unit_fits(data$X, coef(object, lam))
}
