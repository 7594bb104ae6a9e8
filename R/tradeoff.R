#' How well the units and their average are fitted along the path
#'
#' For each penalty value of a fit made from data: how well each unit's own
#' rows are fitted (the mean squared error of its residuals), their mean over
#' the units, and how well the average of the units is fitted: the mean
#' square of the series of residuals averaged over the units, row by row.
#' Separate fits (`lam = 0`) fit each unit best; pooling gives up some of
#' that, and may fit the units' average better or worse.
#'
#' @param fit a fit from [tavlorn()] made from data
#'   (`tavlorn(tavlorn_problem(X, y))`).
#' @return A data frame of class `"tavlorn_tradeoff"` with one row per grid
#'   value: `lam`, `units` (the mean over units of their own mean squared
#'   errors) and `average` (the mean square of the average residual series;
#'   `NA` when the units have different row counts, as rows are averaged by
#'   position), and the L x K matrix of the units' own errors in the
#'   attribute `"per_unit"`.
#' @seealso [plot_tradeoff()].
#' @examples
#' set.seed(1)
#' X <- replicate(3, matrix(rnorm(40 * 3), 40, 3), simplify = FALSE)
#' y <- lapply(X, function(x) drop(x %*% c(0.5, 0.3, 0.2)) + rnorm(40))
#' tavlorn_tradeoff(tavlorn(tavlorn_problem(X, y), lams = c(0, 1, Inf)))
#' @export
tavlorn_tradeoff <- function(fit) {
  if (!inherits(fit, "tavlorn"))
    front_stop("`fit` must be a fit from tavlorn(): got an object of class \"%s\"",
               class(fit)[1])
  data <- fit_data(fit, "fit")
  same_rows <- length(unique(vapply(data$X, nrow, integer(1)))) == 1L
  L <- length(fit$lams)
  per_unit <- matrix(0, L, dim(fit$weights)[2],
                     dimnames = dimnames(fit$weights)[1:2])
  average <- rep(NA_real_, L)
  for (l in seq_len(L)) {
    fits <- unit_fits(data$X, coef(fit, fit$lams[l]))
    res <- Map(function(y, f) as.double(y) - f, data$y, fits)
    per_unit[l, ] <- vapply(res, function(r) mean(r^2), numeric(1))
    if (same_rows) average[l] <- mean(rowMeans(do.call(cbind, res))^2)
  }
  structure(data.frame(lam = fit$lams, units = rowMeans(per_unit),
                       average = average),
            per_unit = per_unit,
            class = c("tavlorn_tradeoff", "data.frame"))
}
