#' Summarise a cross-validation result by penalty value
#'
#' @param object a result of [tavlorn_cv()].
#' @param ... unused.
#' @return A data frame of class `"summary.tavlorn_cv"` with one row per
#'   grid value: `lam`, `error` and `se` (the cross-validated error and its
#'   standard error over all units), then one column of errors per unit,
#'   and `choice` (`"lam_min"`, `"lam_1se"`, both or empty).
#' @examples
#' set.seed(1)
#' X <- replicate(2, matrix(rnorm(30 * 3), 30, 3), simplify = FALSE)
#' y <- lapply(X, function(x) drop(x %*% c(0.5, 0.5, 0)) + rnorm(30))
#' summary(tavlorn_cv(X, y, k = 3, lams = c(0, 1, Inf), seed = 1))
#' @export
summary.tavlorn_cv <- function(object, ...) {
  tab <- data.frame(lam = object$lams, error = object$error, se = object$se)
  per_unit <- as.data.frame(object$error_unit, row.names = NULL,
                            optional = TRUE)
  tab <- cbind(tab, per_unit)
  tab$choice <- trimws(paste(
    ifelse(object$lams == object$lam_min, "lam_min", ""),
    ifelse(object$lams == object$lam_1se, "lam_1se", "")))
  rownames(tab) <- NULL
  attr(tab, "scheme") <- object$scheme
  attr(tab, "k") <- object$k
  class(tab) <- c("summary.tavlorn_cv", "data.frame")
  tab
}

#' @rdname summary.tavlorn_cv
#' @param x a summary from `summary.tavlorn_cv()`.
#' @param digits significant digits of the numbers shown.
#' @export
print.summary.tavlorn_cv <- function(x, digits = 4, ...) {
  cat(sprintf("tavlorn cross-validated error (%s folds, k = %d), overall and per unit:\n",
              attr(x, "scheme"), attr(x, "k")))
  print(format(as.data.frame(unclass(x), optional = TRUE), digits = digits),
        row.names = FALSE)
  invisible(x)
}
