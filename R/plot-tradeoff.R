#' Plot the trade-off between fitting the units and fitting their average
#'
#' Draws the two series of [tavlorn_tradeoff()]: the units' own mean squared
#' error and that of their average, either both against the penalty lam on
#' the axis of [plot.tavlorn()] (a log scale over the finite positive grid
#' values, with `lam = 0` and `lam = Inf` at the two ends past a break), or
#' one against the other, each grid value a point along the curve from
#' the separate fits to the pooled fit.
#'
#' @param x a fit from [tavlorn()] made from data, or a table from
#'   [tavlorn_tradeoff()].
#' @param against `"lam"` for both series against the penalty, `"units"` for
#'   the average's error against the units' error.
#' @param ... further graphical parameters passed to [graphics::plot()].
#' @return The trade-off table, invisibly.
#' @examples
#' set.seed(1)
#' X <- replicate(3, matrix(rnorm(40 * 3), 40, 3), simplify = FALSE)
#' y <- lapply(X, function(x) drop(x %*% c(0.5, 0.3, 0.2)) + rnorm(40))
#' fit <- tavlorn(tavlorn_problem(X, y), lams = c(0, 0.1, 1, 10, Inf))
#' plot_tradeoff(fit)
#' plot_tradeoff(fit, against = "units")
#' @export
plot_tradeoff <- function(x, against = c("lam", "units"), ...) {
  against <- match.arg(against)
  tab <- if (inherits(x, "tavlorn_tradeoff")) x else tavlorn_tradeoff(x)
  col <- c(units = "#0072B2", average = "#D55E00")
  if (against == "lam") {
    ax <- path_axis(tab$lam)
    Y <- cbind(tab$units, tab$average)
    draw_path_panel(ax, Y, col = col, lty = 1, ylim = range(0, Y, finite = TRUE), ...)
    graphics::title(main = "Fit of the units and of their average",
                    ylab = "mean squared error", xlab = axis_title)
    # Units of different row counts have no average series.
    drawn <- c(TRUE, any(!is.na(tab$average)))
    graphics::legend("right", legend = c("units (own rows)", "average of the units")[drawn],
                     col = col[drawn], lwd = 2, bty = "n", cex = 0.8)
    return(invisible(tab))
  }
  if (all(is.na(tab$average)))
    front_stop("the units have different row counts, so their average is not defined: use `against = \"lam\"`")
  graphics::plot(tab$units, tab$average, type = "o", pch = 19, cex = 0.6,
                 col = col[["units"]],
                 xlab = "units' own mean squared error",
                 ylab = "mean squared error of the average", ...)
  ends <- c(which(tab$lam == 0)[1], which(is.infinite(tab$lam))[1])
  labels <- expression(lambda == 0, lambda == infinity)[!is.na(ends)]
  pos <- c(4, 2)[!is.na(ends)]
  ends <- ends[!is.na(ends)]
  if (length(ends))
    graphics::text(tab$units[ends], tab$average[ends], labels = labels, pos = pos,
                   cex = 0.8)
  invisible(tab)
}
