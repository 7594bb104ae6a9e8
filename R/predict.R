#' Predictions of a fit made from data
#'
#' For each unit, the values \eqn{X_k w_k}{X_k w_k} of new rows under the
#' unit's weights at one penalty value. The weights come from
#' [coef.tavlorn()], so a value off the grid is fitted exactly, never
#' interpolated.
#'
#' @param object a fit from [tavlorn()].
#' @param newx new rows per unit: a list of numeric matrices with J columns
#'   each, like the `X` given to [tavlorn_problem()] (one matrix for a
#'   single unit). A named list may hold any subset of the units, matched by
#'   name; an unnamed list holds all units, in order.
#' @param lam one penalty value `>= 0` (`Inf` for the pooled fit).
#' @param ... unused.
#' @return A named list of numeric vectors, one per unit of `newx`.
#' @seealso [fitted.tavlorn()], [residuals.tavlorn()] for the rows the fit
#'   was made from.
#' @examples
#' set.seed(1)
#' X <- list(a = matrix(rnorm(60), 20, 3), b = matrix(rnorm(60), 20, 3))
#' y <- lapply(X, function(x) drop(x %*% c(0.6, 0.4, 0)) + rnorm(20))
#' fit <- tavlorn(tavlorn_problem(X, y), lams = c(0, 1, Inf))
#' predict(fit, list(a = X$a[1:3, ]), lam = 0.5)
#' @importFrom stats predict
#' @export
predict.tavlorn <- function(object, newx, lam, ...) {
  if (missing(newx))
    front_stop("`newx` is missing: expected a list of new rows per unit, like `X`")
  W <- coef(object, lam)
  newx <- match_new_rows(newx, rownames(W), ncol(W))
  unit_fits(newx, W[attr(newx, "unit_index"), , drop = FALSE])
}

# X_k w_k for each matrix of the list X and the row of the weight matrix W
# in the same position, named after the rows of W. Shared by predict,
# fitted, residuals and the scoring of cross-validation folds.
unit_fits <- function(X, W) {
  out <- lapply(seq_along(X), function(k) drop(X[[k]] %*% W[k, ]))
  names(out) <- rownames(W)
  out
}

# The data a fit was made from, or an error saying why there is none.
fit_data <- function(object, arg = "object") {
  if (is.null(object$data))
    front_stop(paste("`%s` was fitted from `Q` and `c`, which keep no data:",
                     "fitted values need a fit made by tavlorn(tavlorn_problem(X, y))"),
               arg)
  object$data
}

# newx as a list, with the positions of its units among the fit's in the
# attribute "unit_index": a named list is matched by name (any subset of the
# units), an unnamed one must hold every unit in order. Each element must be
# a numeric matrix with J columns.
match_new_rows <- function(newx, units, J) {
  if (is.matrix(newx)) newx <- list(newx)
  if (!is.list(newx) || is.data.frame(newx) || length(newx) == 0L)
    front_stop("`newx` must be a non-empty list of numeric matrices (or one matrix)")
  nm <- names(newx)
  if (is.null(nm) || all(!nzchar(nm))) {
    if (length(newx) != length(units))
      front_stop("`newx` has %d unnamed element(s) but the fit has %d units: name the elements after the units or give one per unit",
                 length(newx), length(units))
    idx <- seq_along(units)
  } else {
    idx <- match(nm, units)
    if (anyNA(idx))
      front_stop("`newx` names unknown unit(s): %s; the fit's units are %s",
                 paste(nm[is.na(idx)], collapse = ", "), paste(units, collapse = ", "))
  }
  for (i in seq_along(newx)) {
    x <- newx[[i]]
    lab <- unit_label(idx[i], units)
    if (!is.numeric(x) || !is.matrix(x))
      front_stop("`newx` for %s is not a numeric matrix", lab)
    if (ncol(x) != J)
      front_stop("`newx` for %s has %d columns: expected %d, one per weight",
                 lab, ncol(x), J)
  }
  attr(newx, "unit_index") <- idx
  newx
}
