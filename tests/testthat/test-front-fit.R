# tavlorn(): names, defaults derived from the data, the grid, and the fitted
# weights against exact solutions of the joint problem.

test_that("unit and weight names follow the documented order of sources", {
  p <- front_problem(K = 2, J = 3)
  Qa <- unname(p$Q)
  ca <- unname(p$c)
  strip <- function(m) unname(m)
  cases <- list(
    list(Q = p$Q, c = p$c, units = c("u1", "u2"), weights = c("x1", "x2", "x3")),
    # unit names from c when Q has none; weight names from the rownames
    list(Q = lapply(Qa, function(m) { m <- strip(m); rownames(m) <- c("r1", "r2", "r3"); m }),
         c = setNames(ca, c("a", "b")), units = c("a", "b"),
         weights = c("r1", "r2", "r3")),
    # weight names from the first c vector, else w1..wJ; units unit1..unitK
    list(Q = lapply(Qa, strip), c = lapply(ca, function(v) setNames(v, c("p", "q", "r"))),
         units = c("unit1", "unit2"), weights = c("p", "q", "r")),
    list(Q = lapply(Qa, strip), c = lapply(ca, unname),
         units = c("unit1", "unit2"), weights = c("w1", "w2", "w3")),
    # array forms: third dimnames of Q, column names of c
    list(Q = array(unlist(Qa), c(3, 3, 2),
                   dimnames = list(c("i", "j", "k"), c("i", "j", "k"), c("east", "west"))),
         c = matrix(unlist(ca), 3, 2, dimnames = list(NULL, c("E", "W"))),
         units = c("east", "west"), weights = c("i", "j", "k")),
    list(Q = array(unlist(Qa), c(3, 3, 2)),
         c = matrix(unlist(ca), 3, 2, dimnames = list(NULL, c("E", "W"))),
         units = c("E", "W"), weights = c("w1", "w2", "w3")))
  for (case in cases) {
    fit <- tavlorn(case$Q, case$c, lams = c(0, 1, Inf))
    expect_identical(dimnames(fit$weights)$unit, case$units)
    expect_identical(dimnames(fit$weights)$weight, case$weights)
    expect_identical(names(dimnames(fit$weights)), c("lam", "unit", "weight"))
    expect_identical(dimnames(coef(fit, 1)), list(unit = case$units, weight = case$weights))
    expect_identical(colnames(fit$objective), case$units)
    # the same problem in either form gives the same weights
    expect_equal(unname(fit$weights),
                 unname(tavlorn(p$Q, p$c, lams = c(0, 1, Inf))$weights))
  }
})

test_that("curvature bounds, pooled problem and default grid come from the data", {
  p <- front_problem(K = 4, J = 5, seed = 3)
  fit <- tavlorn(p$Q, p$c, engine = "sweeps")
  top <- vapply(p$Q, function(m) max(eigen(m, only.values = TRUE)$values), 1)
  expect_equal(fit$L, top, ignore_attr = TRUE, tolerance = 1e-12)
  Qbar <- (p$Q[[1]] + p$Q[[2]] + p$Q[[3]] + p$Q[[4]]) / 4
  cbar <- (p$c[[1]] + p$c[[2]] + p$c[[3]] + p$c[[4]]) / 4
  expect_equal(fit$problem$Q_pool, Qbar, tolerance = 1e-14)
  expect_equal(fit$problem$c_pool, cbar, tolerance = 1e-14)
  expect_equal(fit$L_pool, max(eigen(Qbar, only.values = TRUE)$values), tolerance = 1e-12)
  s <- mean(top)
  expect_equal(fit$scale, s, tolerance = 1e-12)
  expect_equal(fit$lams, c(0, s * 10^seq(-4, 2, length.out = 18), Inf), tolerance = 1e-12)
  # the active-set engine estimates the same scale by a fixed power iteration
  active <- tavlorn(p$Q, p$c)
  expect_equal(active$scale, s, tolerance = 1e-6)
  expect_null(active$L)
  # the cheaper bound used for large matrices is never below the largest
  # eigenvalue, and is tight where the bound is attained
  set.seed(5)
  A <- matrix(rnorm(40 * 30), 40, 30)
  for (m in list(crossprod(A), crossprod(A) - 10 * diag(30), tcrossprod(A[, 1:3]))) {
    top_m <- max(eigen(m, only.values = TRUE)$values)
    bound <- tavlorn:::curvature_bound(m, exact_up_to = 0)
    expect_gte(bound, top_m * (1 - 1e-12))
    expect_lte(bound, sqrt(sum(m^2)) * (1 + 1e-12))
  }
  expect_identical(tavlorn:::curvature_bound(diag(c(1, 5, 2)), exact_up_to = 0), 5)
  expect_identical(tavlorn:::curvature_bound(-crossprod(A)), 0)
})

test_that("a user grid is sorted and deduplicated, with nothing added", {
  p <- front_problem(K = 3, J = 4)
  fit <- tavlorn(p$Q, p$c, lams = c(2, 0.5, 2, 0.1))
  expect_identical(fit$lams, c(0.1, 0.5, 2))
  expect_identical(dimnames(fit$weights)$lam, c("0.1", "0.5", "2"))
  # the sorted grid is what was walked: same weights as giving it sorted
  expect_identical(fit$weights, tavlorn(p$Q, p$c, lams = c(0.1, 0.5, 2))$weights)
  # labels stay distinct for values that agree to four digits
  close <- tavlorn(p$Q, p$c, lams = c(1, 1 + 1e-9))
  expect_false(anyDuplicated(dimnames(close$weights)$lam) > 0)
})

test_that("the end slices and the path match the exact joint problem", {
  skip_if_not_installed("quadprog")
  for (seed in 1:2) {
    p <- front_problem(K = 4, J = 6, seed = seed, rho = 0.5)
    fit <- tavlorn(p$Q, p$c)
    expect_equal(fit$weights[1, , ], exact_joint(p$Q, p$c, 0),
                 tolerance = 1e-9, ignore_attr = TRUE)
    expect_equal(fit$weights[20, , ], exact_joint(p$Q, p$c, Inf),
                 tolerance = 1e-9, ignore_attr = TRUE)
    # across the middle of the path, and at its strongly pooled end where
    # the documented accuracy is coarser
    for (l in c(6, 11, 15)) {
      err <- max(abs(fit$weights[l, , ] - exact_joint(p$Q, p$c, fit$lams[l])))
      expect_lt(err, 1e-9)
    }
    err <- max(abs(fit$weights[19, , ] - exact_joint(p$Q, p$c, fit$lams[19])))
    expect_lt(err, 1e-6)
  }
})

test_that("objective and spread are computed from the returned weights", {
  p <- front_problem(K = 3, J = 4, seed = 2)
  fit <- tavlorn(p$Q, p$c)
  for (l in c(1, 9, 20)) {
    W <- fit$weights[l, , ]
    obj <- vapply(1:3, function(k) {
      w <- W[k, ]
      drop(t(w) %*% p$Q[[k]] %*% w - 2 * sum(p$c[[k]] * w))
    }, 1)
    expect_equal(unname(fit$objective[l, ]), obj, tolerance = 1e-12)
    expect_equal(fit$spread[l], sum((W - rep(colMeans(W), each = 3))^2),
                 tolerance = 1e-12)
  }
  # along the exact path the spread never rises
  expect_true(all(diff(fit$spread) <= 1e-12))
  expect_identical(fit$spread[20], 0)
  expect_true(all(abs(apply(fit$weights, c(1, 2), sum) - 1) < 1e-12))
})

test_that("integer storage and the single-unit forms are accepted", {
  Qi <- list(matrix(c(2L, 1L, 1L, 3L), 2), matrix(c(4L, 0L, 0L, 1L), 2))
  ci <- list(c(1L, 2L), c(3L, 1L))
  Qd <- lapply(Qi, function(m) m + 0)
  cd <- lapply(ci, as.double)
  expect_identical(tavlorn(Qi, ci, lams = c(0, 1, Inf))$weights,
                   tavlorn(Qd, cd, lams = c(0, 1, Inf))$weights)
  one <- tavlorn(Qd[[1]], cd[[1]], lams = c(0, 1, Inf))
  expect_identical(dim(one$weights), c(3L, 1L, 2L))
  expect_identical(one$spread, c(0, 0, 0))
  # one weight: every fit is the vertex
  expect_true(all(tavlorn(list(matrix(3), matrix(1)), list(2, 5))$weights == 1))
})

test_that("the sweeps engine gets the data as given and the defaults", {
  # A tiny asymmetry, below the tolerance, is passed on, not symmetrised:
  # the weights equal a direct call of the routine on the same arguments.
  p <- front_problem(K = 3, J = 4, seed = 4)
  Q <- unname(p$Q)
  cc <- unname(p$c)
  Q[[2]][1, 2] <- Q[[2]][1, 2] + 1e-12 * max(abs(Q[[2]]))
  top <- tavlorn:::curvature_bound
  Qbar <- (Q[[1]] + Q[[2]] + Q[[3]]) / 3
  cbar <- (cc[[1]] + cc[[2]] + cc[[3]]) / 3
  lams <- c(0, 0.3, 2, Inf)
  ctl <- tavlorn_control(max_outer = 300, max_iter_inner = 50)
  direct <- tavlorn:::fit_all_lams_cpp(
    Q, cc, vapply(Q, top, 1), Qbar, cbar, top(Qbar), lams, ctl$max_iter,
    ctl$tol, ctl$max_outer, ctl$tol_outer, ctl$max_iter_inner)
  fit <- tavlorn(Q, cc, lams = lams, control = ctl, engine = "sweeps")
  expect_identical(unname(fit$weights), direct)
  expect_identical(fit$problem$Q[[2]], Q[[2]])
})
