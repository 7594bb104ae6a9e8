#' Predictions at the penalty chosen by cross-validation
#'
#' @inheritParams coef.tavlorn_cv
#' @param newx new rows per unit, as for [predict.tavlorn()].
#' @return A named list of numeric vectors, one per unit of `newx`.
#' @examples
#' set.seed(1)
#' X <- replicate(2, matrix(rnorm(30 * 3), 30, 3), simplify = FALSE)
#' y <- lapply(X, function(x) drop(x %*% c(0.5, 0.5, 0)) + rnorm(30))
#' cv <- tavlorn_cv(X, y, k = 3, lams = c(0, 1, Inf), seed = 1)
#' predict(cv, lapply(X, head, 2))
#' @export
predict.tavlorn_cv <- function(object, newx, lam = "lam_min", ...) {
  predict(object$fit, newx, lam = cv_lam(object, lam))
}
