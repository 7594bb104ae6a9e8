#' Plot a pooling path
#'
#' * `type = "path"` draws one panel per unit with its weights against the
#'   penalty lam, on a log scale over the finite positive grid values. The
#'   separate fit (`lam = 0`) and the pooled fit (`lam = Inf`) are marked
#'   points at the two ends of the axis, labelled `0` and the infinity sign,
#'   set apart from the log-scale ticks (labelled with the values of lam) by
#'   a break in the axis and joined to the path by dotted lines. All panels
#'   share one y axis. In each panel the `top` weights that reach the largest
#'   values along the path are drawn in colour; the others are drawn in grey
#'   and named in no legend. One legend, below the panels, names the
#'   coloured weights of all panels; a weight keeps its colour and line type
#'   in every panel.
#' * `type = "spread"` draws the spread of the units' weights (sum of squared
#'   distances to the mean weights) along the same axis.
#' * `type = "heatmap"` draws the weights of all units at one penalty value
#'   `lam` as a units x weights grid of shades; weights that are zero for
#'   every unit drawn are left out (the title says how many).
#' * `type = "series"`, for fits of a panel from [tavlorn_panel()], draws one
#'   panel per target: its series over all periods and the fitted mix of the
#'   donors' series at `lam`, with the target's fitting periods shaded. Each
#'   panel has its own y axis, since targets' levels can differ widely.
#' * `type = "tradeoff"` hands over to `plot_tradeoff(x, ...)`.
#'
#' @param x a fit from [tavlorn()].
#' @param type `"path"`, `"spread"`, `"heatmap"`, `"series"` or `"tradeoff"`.
#' @param units units to draw (names or indices); all by default.
#' @param lam the penalty value of `"heatmap"` and `"series"` (off the grid,
#'   the weights are fitted as by [coef.tavlorn()]).
#' @param top number of weights drawn in colour in each panel of `"path"`.
#' @param col colours of the weights in `"path"`, recycled to J and taken
#'   by weight position (then every weight is drawn in its colour).
#' @param ... further graphical parameters passed to [graphics::plot()]
#'   (`"path"`, `"spread"`, `"series"`), or the arguments of
#'   `plot_tradeoff()`.
#' @return `x`, invisibly.
#' @examples
#' set.seed(1)
#' X <- replicate(2, matrix(rnorm(60 * 4), 60, 4), simplify = FALSE)
#' y <- lapply(X, function(x) drop(x %*% c(0.6, 0.4, 0, 0)) + rnorm(60))
#' fit <- tavlorn(tavlorn_problem(X, y))
#' plot(fit)
#' plot(fit, type = "spread")
#' plot(fit, type = "heatmap", lam = 0)
#' @importFrom graphics plot
#' @export
plot.tavlorn <- function(x, type = c("path", "spread", "heatmap", "series", "tradeoff"),
                         units = NULL, lam = 0, top = 3, col = NULL, ...) {
  type <- match.arg(type)
  if (type == "tradeoff") return(plot_tradeoff(x, ...))
  idx <- select_units(units, dimnames(x$weights)$unit)
  switch(type,
         path = plot_path(x, idx, top, col, ...),
         spread = plot_spread(x, ...),
         heatmap = plot_heatmap(x, idx, lam),
         series = plot_series(x, idx, lam, ...))
  invisible(x)
}

# Indices of the units to draw, from names or indices.
select_units <- function(units, names) {
  K <- length(names)
  if (is.null(units)) return(seq_len(K))
  if (is.character(units) && !anyNA(units)) {
    idx <- match(units, names)
    if (anyNA(idx))
      front_stop("`units` names unknown unit(s): %s",
                 paste(units[is.na(idx)], collapse = ", "))
    return(idx)
  }
  if (is.numeric(units) && length(units) && !anyNA(units) &&
      all(units >= 1 & units <= K & units == round(units)))
    return(as.integer(units))
  front_stop("`units` must be unit names or indices between 1 and %d, without NA: got %s",
             K, paste(format(units), collapse = ", "))
}

plot_spread <- function(x, ...) {
  ax <- path_axis(x$lams)
  draw_path_panel(ax, matrix(x$spread, ncol = 1), col = "black", lty = 1,
                  ylim = range(0, x$spread), ...)
  graphics::title(main = "Spread along the path",
                  ylab = "spread of the units' weights", xlab = axis_title)
}

axis_title <- expression(paste("penalty ", lambda, " (log scale; 0 and ", infinity, " at the ends)"))

plot_path <- function(x, idx, top, col, ...) {
  if (!is.numeric(top) || length(top) != 1L || is.na(top) || top < 0)
    front_stop("`top` must be one number >= 0: the weights drawn in colour per panel")
  dn <- dimnames(x$weights)
  L <- length(x$lams)
  J <- length(dn$weight)
  panel_W <- lapply(idx, function(k) matrix(x$weights[, k, ], L, J))
  peak <- vapply(panel_W, function(W) apply(W, 2L, max), numeric(J))
  peak <- matrix(peak, nrow = J)
  tw <- top_weights(peak, top)
  shown <- tw$shown
  keyed <- tw$keyed
  style <- weight_styles(J, keyed, col)
  ax <- path_axis(x$lams)
  ylim <- c(0, max(1e-8, unlist(panel_W)) * 1.04)

  grid <- start_panels(length(idx), dn$weight[keyed], xlab = axis_title,
                       ylab = "weight")
  on.exit(graphics::par(grid$old), add = TRUE)
  for (i in seq_along(idx)) {
    W <- panel_W[[i]]
    grey <- if (is.null(col)) setdiff(seq_len(J), shown[[i]]) else integer(0)
    coloured <- if (is.null(col)) rev(shown[[i]]) else seq_len(J)
    draw_path_panel(ax, W[, grey, drop = FALSE], col = "grey75", lty = 1,
                    lwd = 1, ylim = ylim, x_labels = grid$bottom[i],
                    y_labels = grid$left[i], ...)
    draw_path_lines(ax, W[, coloured, drop = FALSE], style$col[coloured],
                    style$lty[coloured], lwd = 2)
    graphics::title(main = dn$unit[idx[i]], line = 0.4, font.main = 1,
                    cex.main = grid$cex_main)
  }
  finish_panels(grid, dn$weight[keyed], col = style$col[keyed],
                lty = style$lty[keyed], lwd = 2)
}

# The weights drawn in colour, from the J x panels matrix of each weight's
# largest value along the path: the `top` largest of each panel (never one
# that stays at zero), and all of them ordered by their largest value, the
# order of the legend.
top_weights <- function(peak, top) {
  J <- nrow(peak)
  shown <- lapply(seq_len(ncol(peak)), function(i) {
    o <- order(peak[, i], decreasing = TRUE)[seq_len(min(top, J))]
    o[peak[o, i] > 0]
  })
  keyed <- unique(unlist(shown))
  keyed <- keyed[order(apply(peak[keyed, , drop = FALSE], 1L, max), decreasing = TRUE)]
  list(shown = shown, keyed = keyed)
}

# Colour and line type of each weight. The weights named in the legend get
# the eight colours of a colour-blind-safe set, in the legend's order, with a
# new line type for each further eight; with `col` given, every weight gets
# its colour from it.
weight_styles <- function(J, keyed, col = NULL) {
  if (!is.null(col))
    return(list(col = rep_len(col, J), lty = rep_len(1L, J)))
  okabe_ito <- c("#E69F00", "#56B4E9", "#009E73", "#0072B2", "#D55E00",
                 "#CC79A7", "#000000", "#F0E442")
  out <- list(col = rep("grey75", J), lty = rep(1L, J))
  r <- seq_along(keyed) - 1L
  out$col[keyed] <- okabe_ito[r %% 8L + 1L]
  out$lty[keyed] <- (r %/% 8L) %% 6L + 1L
  out
}

# Horizontal positions: log10(lam) for finite positive values; lam = 0 and
# lam = Inf beyond the two ends, past a break in the axis.
path_axis <- function(lams) {
  pos <- lams > 0 & is.finite(lams)
  lx <- log10(lams[pos])
  if (length(lx)) {
    r <- range(lx)
    step <- if (length(lx) > 1) diff(r) / (length(lx) - 1) else 0
    gap <- max(0.5, step, 0.2 * diff(r))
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
       range = r, n_inner = length(lx),
       zero = which(lams == 0)[1], inf = which(is.infinite(lams))[1],
       order = which(pos)[order(lx)])
}

# Tick positions (log10 lam) and labels (the values of lam): whole decades
# when the range spans at least two, else pretty values.
path_ticks <- function(ax) {
  if (!ax$n_inner) return(list(at = numeric(0), labels = character(0)))
  r <- ax$range
  decades <- seq(ceiling(r[1] - 1e-9), floor(r[2] + 1e-9))
  if (length(decades) >= 2L) {
    at <- decades[decades %% max(1, ceiling(length(decades) / 5)) == 0]
    if (length(at) < 2L) at <- decades
    labels <- as.expression(lapply(at, function(d) {
      if (d == 0) quote(1) else if (d == 1) quote(10) else bquote(10^.(as.numeric(d)))
    }))
  } else {
    at <- pretty(r)
    at <- at[at >= r[1] - 1e-9 & at <= r[2] + 1e-9]
    if (!length(at)) at <- r[1]
    labels <- format(signif(10^at, 2), trim = TRUE)
  }
  list(at = at, labels = labels)
}

# Empty panel with the lam axis (ticks, broken ends), then the columns of Y.
draw_path_panel <- function(ax, Y, col, lty, lwd = 2, ylim, x_labels = TRUE,
                            y_labels = TRUE, ...) {
  graphics::plot(NA, xlim = c(ax$left, ax$right), ylim = ylim, xaxt = "n",
                 yaxt = "n", xlab = "", ylab = "", ...)
  ticks <- path_ticks(ax)
  graphics::axis(1, at = ticks$at, labels = if (x_labels) ticks$labels else FALSE)
  graphics::axis(2, labels = y_labels, las = 1)
  ends <- c(if (ax$has_zero) ax$left, if (ax$has_inf) ax$right)
  end_labels <- c(if (ax$has_zero) expression(0), if (ax$has_inf) expression(infinity))
  for (e in seq_along(ends))
    graphics::axis(1, at = ends[e], labels = if (x_labels) end_labels[e] else FALSE)
  # Breaks: dotted verticals halfway between each end and the log scale.
  breaks <- c(if (ax$has_zero) (ax$left + ax$range[1]) / 2,
              if (ax$has_inf) (ax$right + ax$range[2]) / 2)
  graphics::abline(v = breaks, col = "grey60", lty = 3)
  usr <- graphics::par("usr")
  for (b in breaks)
    graphics::text(b, usr[3], "//", xpd = NA, cex = 0.8, col = "grey30")
  draw_path_lines(ax, Y, col, lty, lwd)
}

# Lines over the finite positive values, points at the ends, dotted joins.
draw_path_lines <- function(ax, Y, col, lty, lwd) {
  inner <- ax$order
  col <- rep_len(col, ncol(Y))
  lty <- rep_len(lty, ncol(Y))
  for (j in seq_len(ncol(Y))) {
    if (length(inner))
      graphics::lines(ax$x[inner], Y[inner, j], col = col[j], lty = lty[j], lwd = lwd)
    for (e in c(ax$zero, ax$inf)) {
      if (is.na(e)) next
      near <- if (length(inner)) {
        if (identical(e, ax$zero)) inner[1] else inner[length(inner)]
      } else if (!is.na(ax$zero) && !is.na(ax$inf)) {
        if (identical(e, ax$zero)) ax$inf else ax$zero
      }
      if (!is.null(near))
        graphics::segments(ax$x[e], Y[e, j], ax$x[near], Y[near, j],
                           col = col[j], lty = 3)
      graphics::points(ax$x[e], Y[e, j], col = col[j], pch = 19,
                       cex = if (lwd < 2) 0.5 else 0.9)
    }
  }
}

# A grid of n panels with small inner margins, tick labels on the outer
# panels only when the axes are shared, and room below for the axis title
# and a legend of the given labels laid out in as many columns as fit the
# device's width.
start_panels <- function(n, legend_labels, xlab, ylab, shared_y = TRUE,
                         legend_cex = 0.85) {
  old <- graphics::par(c("mfrow", "mar", "oma", "mgp", "tcl", "cex", "fig"))
  nc <- ceiling(sqrt(n))
  nr <- ceiling(n / nc)
  width <- graphics::par("din")[1]
  cols <- legend_columns(legend_labels, width, legend_cex)
  rows <- if (length(legend_labels)) ceiling(length(legend_labels) / cols) else 0
  graphics::par(mfrow = c(nr, nc))
  # Outer margins in inches, so that the legend's room does not shrink with
  # the smaller text of many panels.
  line <- graphics::par("cin")[2]
  graphics::par(omi = line * c(2.3 + rows * legend_cex * 1.2, 2.6, 0.3, 0.4),
                mar = c(1.3, if (shared_y) 0.8 else 2.4, 1.4, 0.4), mgp = c(2, 0.45, 0),
                tcl = -0.25)
  i <- seq_len(n)
  list(old = old, nc = nc, nr = nr, cols = cols, rows = rows,
       bottom = i + nc > n, left = if (shared_y) (i - 1L) %% nc == 0L else rep(TRUE, n),
       xlab = xlab, ylab = ylab, legend_cex = legend_cex,
       cex_main = if (n > 12) 0.9 else 1)
}

legend_columns <- function(labels, width, cex) {
  if (!length(labels)) return(1L)
  char <- graphics::par("cin")[1] * cex
  entry <- max(graphics::strwidth(labels, units = "inches", cex = cex)) + 4 * char
  max(1L, min(length(labels), floor(0.95 * width / entry)))
}

# Axis titles in the outer margins, the legend at the bottom of the device.
finish_panels <- function(grid, labels, ...) {
  graphics::mtext(grid$xlab, side = 1, outer = TRUE, line = 0.9, cex = 0.9)
  graphics::mtext(grid$ylab, side = 2, outer = TRUE, line = 1.4, cex = 0.9)
  if (!length(labels)) return(invisible())
  graphics::par(fig = c(0, 1, 0, 1), oma = c(0, 0, 0, 0), mar = c(0, 0, 0, 0),
                new = TRUE)
  graphics::plot.new()
  graphics::legend("bottom", legend = labels, ncol = grid$cols, bty = "n",
                   cex = grid$legend_cex / graphics::par("cex"), seg.len = 2.5,
                   inset = c(0, 0.004), xpd = NA, ...)
}

plot_heatmap <- function(x, idx, lam) {
  W <- coef(x, lam = lam)[idx, , drop = FALSE]
  used <- apply(W, 2L, max) > 0
  dropped <- sum(!used)
  W <- W[, used, drop = FALSE]
  K <- nrow(W)
  J <- ncol(W)
  old <- graphics::par(c("mar", "mfrow", "las", "cex", "fig"))
  on.exit(graphics::par(old), add = TRUE)
  # Labels as large as the room per row or column allows.
  din <- graphics::par("din")
  csi <- graphics::par("csi")
  cex_x <- min(0.9, 1.1 * (din[1] - 2) / J / csi)
  cex_y <- min(0.9, 1.1 * (din[2] - 2) / K / csi)
  left <- max(graphics::strwidth(rownames(W), units = "inches", cex = cex_y)) / csi + 1.2
  below <- max(graphics::strwidth(colnames(W), units = "inches", cex = cex_x)) / csi + 1.2
  shades <- grDevices::hcl.colors(50, "Blues 3", rev = TRUE)
  top <- max(W, 1e-12)
  graphics::par(mfrow = c(1, 1), mar = c(below, left, 2.6, 4), fig = c(0, 1, 0, 1))
  # Exact zeros are left white, apart from the lightest shade.
  shown <- W
  shown[shown == 0] <- NA
  graphics::image(seq_len(J), seq_len(K), t(shown[K:1, , drop = FALSE]), col = shades,
                  zlim = c(0, top), axes = FALSE, xlab = "", ylab = "")
  graphics::box()
  graphics::axis(1, at = seq_len(J), labels = colnames(W), las = 2, cex.axis = cex_x,
                 tick = FALSE, line = -0.4)
  graphics::axis(2, at = seq_len(K), labels = rev(rownames(W)), las = 1, cex.axis = cex_y,
                 tick = FALSE, line = -0.4)
  graphics::title(main = sprintf("Weights at lambda = %s%s", format(signif(lam, 3)),
                                 if (dropped) sprintf(" (%d weight%s zero for all units not shown)",
                                                      dropped, if (dropped == 1) "" else "s") else ""),
                  cex.main = 0.95, font.main = 1)
  # Colour key at the right.
  usr <- graphics::par("usr")
  per_inch <- diff(usr[1:2]) / graphics::par("pin")[1]
  x0 <- usr[2] + 0.15 * per_inch
  x1 <- x0 + 0.2 * per_inch
  yb <- seq(usr[3], usr[4], length.out = length(shades) + 1L)
  graphics::rect(x0, yb[-length(yb)], x1, yb[-1], col = shades, border = NA, xpd = NA)
  graphics::rect(x0, usr[3], x1, usr[4], xpd = NA)
  key_at <- pretty(c(0, top), n = 4)
  key_at <- key_at[key_at <= top]
  graphics::text(x1, usr[3] + key_at / top * diff(usr[3:4]), format(key_at),
                 pos = 4, cex = 0.75, xpd = NA)
}

plot_series <- function(x, idx, lam, ...) {
  d <- x$data
  if (is.null(d$donor_series))
    front_stop("`type = \"series\"` needs a fit of a panel from tavlorn_panel(): this fit has no series")
  W <- coef(x, lam = lam)
  mix <- panel_mix(d, W)
  t_x <- if (is.numeric(d$periods) || inherits(d$periods, c("Date", "POSIXt")))
    as.numeric(d$periods) else seq_along(d$periods)
  fit_col <- "#0072B2"
  labels <- c("observed", sprintf("fitted mix at lam = %s", format(signif(lam, 3))),
              "fitting periods")
  grid <- start_panels(length(idx), labels, xlab = x$data$columns[["time"]],
                       ylab = x$data$columns[["value"]], shared_y = FALSE)
  on.exit(graphics::par(grid$old), add = TRUE)
  for (i in seq_along(idx)) {
    k <- idx[i]
    obs <- d$series[, k]
    fitted_k <- mix[, k]
    graphics::plot(t_x, obs, type = "n", ylim = range(obs, fitted_k, na.rm = TRUE),
                   xaxt = "n", xlab = "", ylab = "", las = 1, ...)
    end <- t_x[d$n_fit[k]]
    nxt <- if (d$n_fit[k] < length(t_x)) t_x[d$n_fit[k] + 1L] else end
    usr <- graphics::par("usr")
    graphics::rect(usr[1], usr[3], (end + nxt) / 2, usr[4], col = "grey90", border = NA)
    graphics::abline(v = (end + nxt) / 2, lty = 2, col = "grey40")
    period_axis(d$periods, t_x, grid$bottom[i])
    graphics::lines(t_x, obs, lwd = 1.6)
    graphics::lines(t_x, fitted_k, lwd = 1.6, col = fit_col)
    graphics::box()
    graphics::title(main = colnames(d$series)[k], line = 0.4, font.main = 1,
                    cex.main = grid$cex_main)
  }
  finish_panels(grid, labels, col = c("black", fit_col, "grey90"),
                lty = c(1, 1, NA), lwd = c(1.6, 1.6, NA), pch = c(NA, NA, 15),
                pt.cex = 2)
}

# The period axis: dates and numbers at pretty positions, labels at up to
# about eight evenly spaced periods.
period_axis <- function(periods, t_x, labels) {
  if (inherits(periods, "Date")) {
    graphics::axis.Date(1, periods, labels = labels)
  } else if (inherits(periods, "POSIXt")) {
    graphics::axis.POSIXct(1, periods, labels = labels)
  } else if (is.numeric(periods)) {
    graphics::axis(1, labels = labels)
  } else {
    at <- unique(round(seq(1, length(t_x), length.out = min(8, length(t_x)))))
    graphics::axis(1, at = at, labels = if (labels) as.character(periods)[at] else FALSE)
  }
}
