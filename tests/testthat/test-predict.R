# predict, fitted and residuals for fits made from data.

test_that("predict is X_k w_k per unit, on and off the grid", {
  d <- cv_data(K = 3, J = 4, n = c(20, 25, 15), seed = 4)
  fit <- tavlorn(tavlorn_problem(d$X, d$y), lams = c(0, 0.2, 2, Inf))
  set.seed(8)
  newx <- lapply(c(u1 = 3, u2 = 1, u3 = 4), function(m) matrix(rnorm(m * 4), m, 4))
  for (lam in c(0, 2, Inf, 0.7, 50)) {
    W <- coef(fit, lam)
    p <- predict(fit, newx, lam = lam)
    expect_identical(names(p), c("u1", "u2", "u3"))
    for (k in 1:3)
      expect_equal(p[[k]], drop(newx[[k]] %*% t(W)[, k]), tolerance = 1e-14,
                   info = sprintf("lam = %g, unit %d", lam, k))
  }
  # off the grid: the weights of a path that has the value on its grid
  on_grid <- tavlorn(tavlorn_problem(d$X, d$y), lams = c(0, 0.2, 0.7, 2, Inf))
  expect_identical(predict(fit, newx, lam = 0.7), predict(on_grid, newx, lam = 0.7))
  # a named subset, in any order, and an unnamed full list
  expect_identical(predict(fit, newx[c("u3", "u1")], lam = 2),
                   predict(fit, newx, lam = 2)[c("u3", "u1")])
  expect_identical(predict(fit, unname(newx), lam = 2), predict(fit, newx, lam = 2))
})

test_that("fitted plus residuals gives y back, and fits without data say why", {
  d <- cv_data(K = 2, J = 3, n = c(10, 14), seed = 6)
  fit <- tavlorn(tavlorn_problem(d$X, d$y), lams = c(0, 1, Inf))
  for (lam in c(0, 1, 3, Inf)) {
    f <- fitted(fit, lam = lam)
    r <- residuals(fit, lam = lam)
    expect_identical(f, predict(fit, d$X, lam = lam))
    expect_equal(unname(Map(`+`, f, r)), d$y, tolerance = 1e-14)
  }
  # the residuals' mean square is the unit's objective plus mean(y^2)
  r <- residuals(fit, lam = 1)
  expect_equal(vapply(r, function(e) mean(e^2), 0),
               fit$objective[2, ] + vapply(d$y, function(y) mean(y^2), 0),
               tolerance = 1e-12)
  bare <- do.call(tavlorn, c(unclass(tavlorn_problem(d$X, d$y)), list(lams = c(0, Inf))))
  for (f in list(fitted, residuals))
    expect_error(f(bare, lam = 0), "`object` was fitted from `Q` and `c`, which keep no data")
  expect_error(tavlorn_tradeoff(bare), "`fit` was fitted from `Q` and `c`")
})

test_that("bad new rows are reported with the unit", {
  d <- cv_data(K = 2, J = 3, n = 10, seed = 7)
  fit <- tavlorn(tavlorn_problem(d$X, d$y), lams = c(0, Inf))
  cases <- list(
    list(newx = list(u1 = matrix(1, 2, 4)),
         msg = "`newx` for unit 1 (\"u1\") has 4 columns: expected 3"),
    list(newx = list(u2 = matrix("a", 2, 3)),
         msg = "`newx` for unit 2 (\"u2\") is not a numeric matrix"),
    list(newx = list(u7 = matrix(1, 2, 3)), msg = "`newx` names unknown unit(s): u7"),
    list(newx = list(matrix(1, 2, 3)),
         msg = "`newx` has 1 unnamed element(s) but the fit has 2 units"),
    list(newx = data.frame(a = 1), msg = "`newx` must be a non-empty list")
  )
  for (cs in cases)
    expect_error(predict(fit, cs$newx, lam = 0), cs$msg, fixed = TRUE)
  expect_error(predict(fit, lam = 0), "`newx` is missing")
  expect_error(predict(fit, d$X), "`lam` is missing")
})
