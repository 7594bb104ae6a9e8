# print, summary, coef, as.data.frame and plot on fitted paths.

test_that("print is short and reports the grid, spread and certificate", {
  p <- front_problem(K = 5, J = 10, seed = 6)
  fit <- tavlorn(p$Q, p$c)
  out <- capture.output(res <- print(fit))
  expect_identical(res, fit)
  expect_lte(length(out), 15)
  expect_true(all(nchar(out) <= 80))
  expect_match(out[1], "5 units, 10 weights, 20 penalty values")
  expect_true(any(grepl(format(signif(fit$spread[1], 3)), out, fixed = TRUE)))
  expect_true(any(grepl(sprintf("relative gap: %s (certified at 1e-10)",
                                format(signif(max(fit$rel_gap), 3))), out, fixed = TRUE)))
  bad <- suppressWarnings(tavlorn(p$Q, p$c, lams = c(0, 1, Inf),
                                  control = tavlorn_control(max_steps = 1)))
  expect_true(any(grepl("above gap_tol = 1e-10", capture.output(print(bad)))))
})

test_that("summary tabulates spread, total objective and the certificate", {
  p <- front_problem(K = 3, J = 4, seed = 7)
  fit <- tavlorn(p$Q, p$c, lams = c(0, 0.1, 1, 10, Inf))
  s <- summary(fit)
  expect_identical(names(s), c("lam", "spread", "objective", "gap", "rel_gap"))
  expect_identical(s$lam, fit$lams)
  expect_identical(s$spread, fit$spread)
  expect_equal(s$objective, unname(rowSums(fit$objective)))
  expect_identical(s$gap, fit$gap)
  expect_identical(s$rel_gap, fit$rel_gap)
  out <- capture.output(print(s))
  expect_length(out, 2 + 5)
  # A row subset keeps the header line and shows its own rows to 4 digits.
  expect_no_warning(sub <- capture.output(print(s[2:3, ])))
  expect_identical(sub[1], out[1])
  shown <- utils::read.table(text = sub[-1], header = TRUE)
  expect_identical(names(shown), names(s))
  expect_equal(unname(as.matrix(shown)), unname(as.matrix(s[2:3, ])),
               tolerance = 1e-3)
})

test_that("coef returns grid slices and fits other values exactly", {
  skip_if_not_installed("quadprog")
  p <- front_problem(K = 4, J = 5, seed = 8, rho = 0.6)
  fit <- tavlorn(p$Q, p$c)
  for (l in c(1, 7, 20)) {
    expect_identical(unname(coef(fit, fit$lams[l])), unname(fit$weights[l, , ]))
  }
  for (lam in c(0.37, 3 * fit$scale)) {
    w <- coef(fit, lam)
    expect_identical(dimnames(w), dimnames(fit$weights)[2:3])
    expect_lt(max(abs(w - exact_joint(p$Q, p$c, lam))), 1e-9)
    # warm-started like the rest: the same as a path with the value on it
    again <- tavlorn(p$Q, p$c, lams = c(fit$lams, lam))
    expect_identical(w, again$weights[match(lam, again$lams), , ])
  }
  # off-grid ends: separate and pooled fits
  grid <- tavlorn(p$Q, p$c, lams = c(0.5, 1))
  expect_identical(coef(grid, 0), coef(fit, 0))
  expect_identical(coef(grid, Inf), coef(fit, Inf))
  for (bad in list(-1, NaN, NA, c(1, 2), "1"))
    expect_error(coef(fit, bad), "`lam` must be one number >= 0")
  expect_error(coef(fit), "`lam` is missing")
})

test_that("as.data.frame gives the long format of the weights array", {
  p <- front_problem(K = 3, J = 4, seed = 9)
  fit <- tavlorn(p$Q, p$c, lams = c(0, 1, Inf))
  df <- as.data.frame(fit)
  expect_identical(names(df), c("lam", "unit", "weight", "value", "rel_gap"))
  expect_identical(df$rel_gap, fit$rel_gap[match(df$lam, fit$lams)])
  expect_identical(nrow(df), 3L * 3L * 4L)
  expect_identical(levels(df$unit), c("u1", "u2", "u3"))
  expect_identical(levels(df$weight), paste0("x", 1:4))
  # every row points at its own entry of the array
  idx <- cbind(match(df$lam, fit$lams), as.integer(df$unit), as.integer(df$weight))
  expect_identical(df$value, fit$weights[idx])
})

test_that("plots draw without warnings, for every kind of grid", {
  p <- front_problem(K = 3, J = 9, seed = 10)
  grids <- list(NULL, c(0, Inf), c(0.1, 1, 10), 2, c(0, 5), c(1, Inf))
  pdf(NULL)
  on.exit(dev.off(), add = TRUE)
  for (g in grids) {
    fit <- tavlorn(p$Q, p$c, lams = g)
    expect_no_warning(plot(fit))
    expect_no_warning(plot(fit, type = "spread"))
    expect_no_warning(plot(fit, type = "heatmap", lam = fit$lams[1]))
  }
  expect_no_warning(plot(fit, units = "u2", top = 2))
  expect_no_warning(plot(fit, units = c(3, 1), top = 0))
  expect_no_warning(plot(fit, col = c("red", "blue")))
  expect_no_warning(plot(fit, type = "heatmap", lam = 0.3, units = 2:3))
  bad_units <- list(list("nowhere", "`units` names unknown unit\\(s\\): nowhere"),
                    list(4, "`units` must be unit names or indices between 1 and 3"),
                    list(NA, "`units` must be unit names or indices between 1 and 3, without NA: got NA"),
                    list(c(1, NA), "without NA"),
                    list(NA_character_, "without NA"),
                    list(list(1), "`units` must be unit names or indices"))
  for (case in bad_units)
    expect_error(plot(fit, units = case[[1]]), case[[2]])
  expect_error(plot(fit, top = -1), "`top` must be one number >= 0")
  expect_error(plot(fit, type = "series"), "`type = \"series\"` needs a fit of a panel")
  # the layout is restored
  expect_identical(par("mfrow"), c(1L, 1L))
  expect_identical(par("oma"), c(0, 0, 0, 0))
})

test_that("path plots colour each panel's top weights, the same way in every panel", {
  # largest value of each of five weights (rows) in two panels (columns)
  peak <- cbind(a = c(0.5, 0.3, 0.2, 0, 0), b = c(0, 0.3, 0, 0.6, 0.35))
  tw <- tavlorn:::top_weights(peak, top = 2)
  expect_identical(tw$shown, list(c(1L, 2L), c(4L, 5L)))
  expect_identical(tw$keyed, c(4L, 1L, 5L, 2L))
  # a weight that stays at zero is never coloured, however large `top` is
  expect_identical(tavlorn:::top_weights(peak, top = 5)$shown[[1]], 1:3)
  style <- tavlorn:::weight_styles(5, keyed = tw$keyed)
  expect_identical(style$col[3], "grey75")
  expect_false(anyDuplicated(style$col[tw$keyed]) > 0)
  expect_false("grey75" %in% style$col[tw$keyed])
  # beyond eight named weights a new line type tells apart equal colours
  many <- tavlorn:::weight_styles(20, keyed = 1:20)
  expect_false(anyDuplicated(paste(many$col, many$lty)) > 0)
  # the axis puts lam = 0 and Inf past a break, away from the log ticks
  ax <- tavlorn:::path_axis(c(0, 10^seq(-4, 2, length.out = 18), Inf))
  ticks <- tavlorn:::path_ticks(ax)
  expect_true(all(ticks$at >= -4 & ticks$at <= 2))
  expect_gt(min(ticks$at) - ax$left, 1)
  expect_gt(ax$right - max(ticks$at), 1)
  expect_identical(sapply(ticks$labels, deparse), c("10^-4", "10^-2", "1", "10^2"))
})

test_that("series plots draw each target of a panel fit", {
  long <- expand.grid(t = as.Date("2020-01-01") + 0:9, u = c("a", "b", "c", "x", "y"))
  set.seed(33)
  long$v <- rnorm(nrow(long))
  fit <- tavlorn(tavlorn_panel(long, "u", "t", "v", targets = c("x", "y"),
                               fit_until = as.Date(c("2020-01-05", "2020-01-08")),
                               center = TRUE), lams = c(0, 1, Inf))
  pdf(NULL)
  on.exit(dev.off(), add = TRUE)
  expect_no_warning(plot(fit, type = "series"))
  expect_no_warning(plot(fit, type = "series", lam = 0.5, units = "y"))
  expect_no_warning(plot(fit, type = "heatmap", lam = Inf))
  # periods that are labels are drawn at their positions, labelled
  long$t <- format(long$t, "%b %d")
  labelled <- tavlorn(tavlorn_panel(long, "u", "t", "v", targets = "x", fit_until = "Jan 06"),
                      lams = c(0, Inf))
  expect_no_warning(plot(labelled, type = "series", lam = Inf))
  expect_identical(par("mfrow"), c(1L, 1L))
})
