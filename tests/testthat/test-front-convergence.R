# The optimality residual and the warning for fits that did not converge.

test_that("the residual is the optimality gap on the simplex", {
  # Q = I, c = (1, 0): the gradient at w is 2 (w - c).
  prob <- list(Q = list(diag(2), diag(2)), c = list(c(1, 0), c(1, 0)), K = 2L,
               J = 2L, Q_pool = diag(2), c_pool = c(1, 0))
  W <- array(0, c(3, 2, 2))
  W[, 1, ] <- rep(c(1, 0), each = 3)      # unit 1 at the optimum
  W[, 2, ] <- rep(c(0.5, 0.5), each = 3)  # unit 2 halfway
  r <- tavlorn:::residual_matrix(W, c(0, 2, Inf), prob)
  # lam = 0: g2 = (-1, 1), both in the support: 1 - (-1)
  expect_equal(r[1, ], c(0, 2))
  # lam = 2, w_bar = (0.75, 0.25): unit 1 g = (0, 0) + 4 (0.25, -0.25), whose
  # only support entry is the larger one; unit 2 g = (-1, 1) + 4 (-0.25, 0.25)
  expect_equal(r[2, ], c(2, 4))
  # lam = Inf: the pooled problem's gap at the first unit's weights, for all
  expect_equal(r[3, ], c(0, 0))
})

test_that("a converged fit has residuals near zero", {
  p <- front_problem(K = 4, J = 8, seed = 11, rho = 0.6)
  expect_no_warning(fit <- tavlorn(p$Q, p$c))
  expect_identical(dim(fit$residual), c(20L, 4L))
  expect_true(all(fit$residual >= 0))
  expect_lt(max(fit$residual), 1e-3 * fit$residual_threshold)
  expect_equal(fit$residual_threshold, 1e-6 * fit$scale)
})

test_that("tiny caps give one warning naming the lams and what to raise", {
  p <- front_problem(K = 4, J = 8, seed = 12, rho = 0.6)
  warnings <- character(0)
  fit <- withCallingHandlers(
    tavlorn(p$Q, p$c, lams = c(0, 0.5, 5, Inf),
            control = tavlorn_control(max_outer = 1, max_iter_inner = 2)),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  expect_length(warnings, 1)
  expect_match(warnings, "not converged at lam = 0.5, 5 \\(")
  expect_match(warnings, "raise `max_outer` or `max_iter_inner`")
  expect_false(grepl("max_iter`", warnings, fixed = TRUE))
  expect_true(all(fit$residual[2:3, ] > fit$residual_threshold))
  # separate and pooled fits cut short point at max_iter
  expect_warning(tavlorn(p$Q, p$c, lams = c(0, Inf), control = tavlorn_control(max_iter = 2)),
                 "not converged at lam = 0, Inf .*raise `max_iter`")
  # an off-grid coef value is checked as well
  short <- suppressWarnings(tavlorn(p$Q, p$c, lams = c(0, Inf),
                                    control = tavlorn_control(max_outer = 1, max_iter_inner = 1)))
  expect_warning(coef(short, 2), "not converged at lam = 2 ")
})
