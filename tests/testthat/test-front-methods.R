# print, summary, coef, as.data.frame and plot on fitted paths.

test_that("print is short and reports the grid, spread and residual", {
  p <- front_problem(K = 5, J = 10, seed = 6)
  fit <- tavlorn(p$Q, p$c)
  out <- capture.output(res <- print(fit))
  expect_identical(res, fit)
  expect_lte(length(out), 15)
  expect_true(all(nchar(out) <= 80))
  expect_match(out[1], "5 units, 10 weights, 20 penalty values")
  expect_true(any(grepl(format(signif(fit$spread[1], 3)), out, fixed = TRUE)))
  expect_true(any(grepl(sprintf("residual: %s (converged)",
                                format(signif(max(fit$residual), 3))), out, fixed = TRUE)))
  bad <- suppressWarnings(tavlorn(p$Q, p$c, lams = c(0, 1, Inf),
                                  control = tavlorn_control(max_outer = 1, max_iter_inner = 1)))
  expect_true(any(grepl("above the threshold", capture.output(print(bad)))))
})

test_that("summary tabulates spread, total objective and largest residual", {
  p <- front_problem(K = 3, J = 4, seed = 7)
  fit <- tavlorn(p$Q, p$c, lams = c(0, 0.1, 1, 10, Inf))
  s <- summary(fit)
  expect_identical(names(s), c("lam", "spread", "objective", "residual"))
  expect_identical(s$lam, fit$lams)
  expect_identical(s$spread, fit$spread)
  expect_equal(s$objective, unname(rowSums(fit$objective)))
  expect_equal(s$residual, unname(apply(fit$residual, 1, max)))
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
  expect_identical(names(df), c("lam", "unit", "weight", "value"))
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
  }
  expect_no_warning(plot(fit, units = "u2", n_legend = 2))
  expect_no_warning(plot(fit, units = c(3, 1)))
  expect_error(plot(fit, units = "nowhere"), "`units` names unknown unit\\(s\\): nowhere")
  expect_error(plot(fit, units = 4), "`units` must be unit names or indices")
  # the layout is restored
  expect_identical(par("mfrow"), c(1L, 1L))
})
