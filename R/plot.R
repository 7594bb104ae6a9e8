#' Plot a pooling path
#'
#' `type = "path"` draws one panel per unit with each weight against
#' log10(lam) over the finite positive grid values; the separate fit
#' (`lam = 0`) and the pooled fit (`lam = Inf`) are drawn as marked end
#' points at the left and right ends of the axis, labelled `"0"` and `"Inf"`,
#' joined to the path by dotted lines. The legend lists the weights that
#' reach the largest values in the panel. `type = "spread"` draws the spread
#' of the units' weights (sum of squared distances to the mean weights)
#' along the same axis.
#'
#' @param x a fit from [tavlorn()].
#' @param type `"path"` (weights per unit) or `"spread"`.
#' @param units units to draw (names or indices); all by default.
#' @param n_legend number of weights named in each panel's legend.
#' @param col colours of the weights, recycled to J.
#' @param ... further graphical parameters passed to [graphics::plot()].
#' @return `x`, invisibly.
#' @examples
#' set.seed(1)
#' X <- replicate(2, matrix(rnorm(60 * 4), 60, 4), simplify = FALSE)
#' y <- lapply(X, function(x) drop(x %*% c(0.6, 0.4, 0, 0)) + rnorm(60))
#' fit <- do.call(tavlorn, tavlorn_problem(X, y))
#' plot(fit)
#' plot(fit, type = "spread")
#' @importFrom graphics plot
#' @export
plot.tavlorn <- function(x, type = c("path", "spread"), units = NULL,
                         n_legend = 5, col = NULL, ...) {
  type <- match.arg(type)
  ax <- path_axis(x$lams)
  if (type == "spread") {
    draw_path_panel(ax, matrix(x$spread, ncol = 1), col = "black",
                    ylab = "spread of the units' weights",
                    main = "Spread along the path", ...)
    return(invisible(x))
  }
  dn <- dimnames(x$weights)
  K <- length(dn$unit)
  J <- length(dn$weight)
  if (is.null(units)) {
    idx <- seq_len(K)
  } else if (is.character(units)) {
    idx <- match(units, dn$unit)
    if (anyNA(idx))
      front_stop("`units` names unknown unit(s): %s",
                 paste(units[is.na(idx)], collapse = ", "))
  } else if (is.numeric(units) && all(units >= 1 & units <= K & units == round(units))) {
    idx <- as.integer(units)
  } else {
    front_stop("`units` must be unit names or indices between 1 and %d", K)
  }
  if (is.null(col)) col <- weight_colours(J)
  col <- rep_len(col, J)
  n_panels <- length(idx)
  if (n_panels > 1L) {
    nc <- ceiling(sqrt(n_panels))
    old <- graphics::par(mfrow = c(ceiling(n_panels / nc), nc))
    on.exit(graphics::par(old), add = TRUE)
  }
  for (k in idx) {
    Wk <- matrix(x$weights[, k, ], length(x$lams), J)
    top <- order(apply(Wk, 2L, max), decreasing = TRUE)[seq_len(min(n_legend, J))]
    # Room above the paths for a legend of up to three columns.
    legend_rows <- ceiling(length(top) / 3)
    y_max <- max(1e-8, Wk)
    draw_path_panel(ax, Wk, col = col, ylab = "weight", main = dn$unit[k],
                    ylim = c(0, y_max * (1 + 0.13 * legend_rows)), ...)
    if (length(top))
      graphics::legend("top", legend = dn$weight[top], col = col[top],
                       lty = 1, lwd = 2, bty = "n", cex = 0.8,
                       ncol = min(3L, length(top)))
  }
  invisible(x)
}

# Distinguishable colours: a colour-blind-safe qualitative set for up to
# eight weights, evenly spaced hues beyond.
weight_colours <- function(J) {
  okabe_ito <- c("#E69F00", "#56B4E9", "#009E73", "#0072B2", "#D55E00",
                 "#CC79A7", "#F0E442", "#000000")
  if (J <= length(okabe_ito)) okabe_ito[seq_len(J)]
  else grDevices::hcl.colors(J, "Dark 3")
}

# Horizontal positions: log10(lam) for finite positive values; lam = 0 and
# lam = Inf one grid step (at least half a decade) beyond the ends.
path_axis <- function(lams) {
  pos <- lams > 0 & is.finite(lams)
  lx <- log10(lams[pos])
  if (length(lx)) {
    r <- range(lx)
    gap <- max(0.5, if (length(lx) > 1) diff(r) / (length(lx) - 1) else 0)
  } else {
    r <- c(0, 0)
    gap <- 0.5
  }
  xpos <- rep(NA_real_, length(lams))
  xpos[pos] <- lx
  xpos[lams == 0] <- r[1] - gap
  xpos[is.infinite(lams)] <- r[2] + gap
  list(x = xpos, inner = pos, left = r[1] - gap, right = r[2] + gap,
       has_zero = any(lams == 0), has_inf = any(is.infinite(lams)),
       range = r, n_inner = length(lx))
}

# Draws the columns of Y against the axis positions: lines over the finite
# positive values, filled points and dotted joins at the two ends.
draw_path_panel <- function(ax, Y, col, ylab, main, ylim = NULL, ...) {
  if (is.null(ylim)) ylim <- range(0, Y, finite = TRUE)
  graphics::plot(NA, xlim = c(ax$left, ax$right), ylim = ylim, xaxt = "n",
                 xlab = expression(log[10](lambda)), ylab = ylab, main = main,
                 ...)
  ticks <- if (ax$n_inner) pretty(ax$range) else numeric(0)
  ticks <- ticks[ticks >= ax$range[1] - 1e-9 & ticks <= ax$range[2] + 1e-9]
  graphics::axis(1, at = ticks)
  ends <- c(if (ax$has_zero) ax$left, if (ax$has_inf) ax$right)
  if (length(ends))
    graphics::axis(1, at = ends, labels = c(if (ax$has_zero) "0", if (ax$has_inf) "Inf"),
                   font = 2)
  inner <- which(ax$inner)
  inner <- inner[order(ax$x[inner])]
  zero <- which(ax$x == ax$left & !ax$inner)[1]
  inf <- which(ax$x == ax$right & !ax$inner)[1]
  for (j in seq_len(ncol(Y))) {
    if (length(inner))
      graphics::lines(ax$x[inner], Y[inner, j], col = col[j], lwd = 2)
    for (e in c(zero, inf)) {
      if (is.na(e)) next
      near <- if (length(inner)) {
        if (identical(e, zero)) inner[1] else inner[length(inner)]
      }
      if (!is.null(near))
        graphics::segments(ax$x[e], Y[e, j], ax$x[near], Y[near, j],
                           col = col[j], lty = 3)
      graphics::points(ax$x[e], Y[e, j], col = col[j], pch = 19)
    }
  }
  if (!is.na(zero) && !is.na(inf) && !length(inner))
    for (j in seq_len(ncol(Y)))
      graphics::segments(ax$left, Y[zero, j], ax$right, Y[inf, j], col = col[j], lty = 3)
}
