#' Plot a cross-validation error curve
#'
#' The cross-validated error against the penalty lam, with
#' one-standard-error bars, on the axis of [plot.tavlorn()]: a log scale
#' over the finite positive grid values, with `lam = 0` and `lam = Inf`
#' (labelled `0` and the infinity sign) at the two ends past a break.
#' Vertical lines mark `lam_min` (dashed) and `lam_1se` (dotted).
#'
#' @param x a result of [tavlorn_cv()].
#' @param unit `NULL` for the overall error, or one unit (name or index) for
#'   that unit's error.
#' @param ... further graphical parameters passed to [graphics::plot()].
#' @return `x`, invisibly.
#' @examples
#' set.seed(1)
#' X <- replicate(2, matrix(rnorm(30 * 3), 30, 3), simplify = FALSE)
#' y <- lapply(X, function(x) drop(x %*% c(0.5, 0.5, 0)) + rnorm(30))
#' plot(tavlorn_cv(X, y, k = 3, lams = c(0, 0.1, 1, 10, Inf), seed = 1))
#' @export
plot.tavlorn_cv <- function(x, unit = NULL, ...) {
  curve <- cv_curve_of(x, unit)
  ax <- path_axis(x$lams)
  lo <- curve$error - curve$se
  hi <- curve$error + curve$se
  draw_path_panel(ax, matrix(curve$error, ncol = 1), col = "#D55E00", lty = 1,
                  ylim = range(lo, hi, finite = TRUE), ...)
  graphics::title(main = curve$title, ylab = "cross-validated mean squared error",
                  xlab = axis_title)
  has_bar <- is.finite(lo) & is.finite(hi) & hi > lo
  graphics::arrows(ax$x[has_bar], lo[has_bar], ax$x[has_bar], hi[has_bar],
                   angle = 90, code = 3, length = 0.03, col = "grey40")
  at <- ax$x[match(c(x$lam_min, x$lam_1se), x$lams)]
  graphics::abline(v = at, lty = c(2, 3))
  labels <- if (at[1] == at[2]) c("min, 1se", "") else c("min", "1se")
  graphics::mtext(labels, side = 3, at = at, line = 0.2, cex = 0.8)
  invisible(x)
}

# The overall curve or one unit's, with a title.
cv_curve_of <- function(x, unit) {
  if (is.null(unit))
    return(list(error = x$error, se = x$se, title = "Cross-validation"))
  units <- colnames(x$error_unit)
  k <- if (length(unit) != 1L) NA
       else if (is.character(unit)) match(unit, units)
       else if (is.numeric(unit) && isTRUE(unit == round(unit))) unit
       else NA
  if (is.na(k) || k < 1 || k > length(units))
    front_stop("`unit` must be one unit name or an index between 1 and %d", length(units))
  list(error = x$error_unit[, k], se = x$se_unit[, k],
       title = sprintf("Cross-validation: %s", units[k]))
}
