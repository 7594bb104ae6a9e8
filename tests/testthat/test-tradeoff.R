# The trade-off between fitting each unit and fitting the units' average.

test_that("a designed pair: separate fits are exact, the pooled fit fits the average", {
  set.seed(12)
  X <- matrix(rnorm(40), 20, 2)
  # same rows, each unit exactly on one predictor: w1 = (1, 0), w2 = (0, 1)
  fit <- tavlorn(tavlorn_problem(list(a = X, b = X), list(X[, 1], X[, 2])),
                 lams = c(0, 1, Inf))
  tab <- tavlorn_tradeoff(fit)
  expect_identical(tab$lam, fit$lams)
  # lam = 0: both units and their average fitted exactly
  expect_equal(c(tab$units[1], tab$average[1]), c(0, 0), tolerance = 1e-10)
  # lam = Inf: one weight vector (1/2, 1/2) fits the average exactly and
  # leaves each unit the error X (1/2, -1/2) (the same for both)
  miss <- mean((X %*% c(0.5, -0.5))^2)
  expect_equal(unname(attr(tab, "per_unit")[3, ]), c(miss, miss), tolerance = 1e-10)
  expect_equal(tab$average[3], 0, tolerance = 1e-10)
  expect_gt(tab$units[2], 0)
})

test_that("the units' error is their objective plus mean(y^2), rising along the path", {
  d <- cv_data(shared = FALSE, K = 3, J = 4, n = 25, seed = 13)
  fit <- tavlorn(tavlorn_problem(d$X, d$y))
  tab <- tavlorn_tradeoff(fit)
  expect_equal(unname(attr(tab, "per_unit")),
               unname(sweep(fit$objective, 2, vapply(d$y, function(y) mean(y^2), 0), "+")),
               tolerance = 1e-12)
  expect_true(all(diff(tab$units) >= -1e-10))
  # the average series is the mean of the residuals row by row
  r <- residuals(fit, lam = fit$lams[9])
  expect_equal(tab$average[9], mean(((r[[1]] + r[[2]] + r[[3]]) / 3)^2))
  out <- capture.output(print(tab))
  expect_length(out, 1 + 1 + length(fit$lams))

  pdf(NULL)
  on.exit(dev.off(), add = TRUE)
  expect_identical(tavlorn:::plot_tradeoff(fit), tab)
  expect_identical(tavlorn:::plot_tradeoff(tab, against = "units"), tab)
})

test_that("units of different lengths have no average series", {
  d <- cv_data(K = 2, J = 3, n = c(10, 12), seed = 14)
  tab <- tavlorn_tradeoff(tavlorn(tavlorn_problem(d$X, d$y), lams = c(0, Inf)))
  expect_true(all(is.na(tab$average)))
  expect_true(all(is.finite(tab$units)))
  pdf(NULL)
  on.exit(dev.off(), add = TRUE)
  # against lam, the units' series alone is drawn
  expect_no_warning(tavlorn:::plot_tradeoff(tab))
  expect_error(tavlorn:::plot_tradeoff(tab, against = "units"),
               "different row counts")
  expect_error(tavlorn_tradeoff(list()), "`fit` must be a fit from tavlorn()")
})
