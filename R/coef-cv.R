#' Weights at the penalty chosen by cross-validation
#'
#' @param object a result of [tavlorn_cv()].
#' @param lam `"lam_min"`, `"lam_1se"` or one penalty value `>= 0`; the
#'   weights are those of the fit on all the data (fitted exactly off the
#'   grid, as [coef.tavlorn()]).
#' @param ... unused.
#' @return K x J matrix of weights, units in rows.
#' @examples
#' set.seed(1)
#' X <- replicate(2, matrix(rnorm(30 * 3), 30, 3), simplify = FALSE)
#' y <- lapply(X, function(x) drop(x %*% c(0.5, 0.5, 0)) + rnorm(30))
#' cv <- tavlorn_cv(X, y, k = 3, lams = c(0, 1, Inf), seed = 1)
#' coef(cv)
#' coef(cv, lam = "lam_1se")
#' @export
coef.tavlorn_cv <- function(object, lam = "lam_min", ...) {
  coef(object$fit, cv_lam(object, lam))
}

# The penalty value named by "lam_min" / "lam_1se", or a number as given.
cv_lam <- function(object, lam) {
  if (is.character(lam)) {
    if (length(lam) != 1L || !(lam %in% c("lam_min", "lam_1se")))
      front_stop("`lam` must be \"lam_min\", \"lam_1se\" or one number >= 0: got \"%s\"",
                 paste(lam, collapse = "\", \""))
    return(object[[lam]])
  }
  lam
}
