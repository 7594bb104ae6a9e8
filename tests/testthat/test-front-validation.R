# Every input error is raised in R, before the compiled routine runs, with a
# message naming the argument (and the unit, for list elements).

test_that("bad problems are rejected with messages naming the argument", {
  Q <- list(north = diag(3), south = diag(3) * 2)
  cc <- list(c(1, 0, 0), c(0, 1, 0))
  asym <- diag(3)
  asym[1, 2] <- 0.5
  with_na <- diag(3)
  with_na[2, 2] <- NA
  cases <- list(
    list(Q = list(diag(3), matrix("a", 3, 3)), c = cc,
         msg = "`Q` for unit 2 is not a numeric matrix"),
    list(Q = "a", c = cc, msg = "`Q` must be a list of K numeric J x J matrices"),
    list(Q = array("a", c(3, 3, 2)), c = cc, msg = "`Q` must be numeric"),
    list(Q = data.frame(a = 1:3), c = cc, msg = "`Q` must be a list of K numeric J x J matrices"),
    list(Q = Q, c = mean, msg = "`c` must be a list of K numeric length-J vectors"),
    list(Q = Q, c = list(c("a", "b", "c"), c(0, 1, 0)),
         msg = "`c` for unit 1 \\(\"north\"\\) is not a numeric vector"),
    list(Q = Q, c = matrix(TRUE, 3, 2), msg = "`c` must be numeric"),
    list(Q = list(), c = list(), msg = "`Q` has no units"),
    list(Q = Q, c = cc[1], msg = "`c` has 1 unit\\(s\\) but `Q` has 2"),
    list(Q = list(north = diag(3), south = diag(4)), c = cc,
         msg = "`Q` for unit 2 \\(\"south\"\\) is 4 x 4 but the first unit's matrix is 3 x 3"),
    list(Q = list(diag(3), matrix(0, 3, 2)), c = cc,
         msg = "`Q` for unit 2 is 3 x 2: expected a square matrix"),
    list(Q = list(north = diag(3), south = asym), c = cc,
         msg = "`Q` for unit 2 \\(\"south\"\\) is not symmetric: max \\|Q - t\\(Q\\)\\| is 0.5"),
    list(Q = list(diag(3), with_na), c = cc,
         msg = "`Q` for unit 2 has non-finite values"),
    list(Q = list(diag(3), diag(3) * Inf), c = cc,
         msg = "`Q` for unit 2 has non-finite values"),
    list(Q = Q, c = list(c(1, 0), c(0, 1, 0)),
         msg = "`c` for unit 1 \\(\"north\"\\) has length 2: expected 3"),
    list(Q = unname(Q), c = list(a = c(1, 0, 0), b = c(0, NaN, 0)),
         msg = "`c` for unit 2 \\(\"b\"\\) has non-finite values"),
    list(Q = list(matrix(0, 0, 0)), c = list(numeric(0)),
         msg = "`Q` holds 0 x 0 matrices"))
  for (case in cases) {
    expect_error(tavlorn(case$Q, case$c), case$msg)
  }
})

test_that("bad grids and controls are rejected with messages naming them", {
  Q <- list(diag(2), diag(2))
  cc <- list(c(1, 0), c(0, 1))
  expect_error(tavlorn(Q, cc, lams = c(0, -1, 2)),
               "`lams` has negative or NaN/NA values \\(-1\\)")
  expect_error(tavlorn(Q, cc, lams = c(1, NaN)), "`lams` has negative or NaN/NA values \\(NaN\\)")
  expect_error(tavlorn(Q, cc, lams = NA_real_), "`lams` has negative or NaN/NA values")
  expect_error(tavlorn(Q, cc, lams = "1"), "`lams` must be a non-empty numeric vector")
  expect_error(tavlorn(Q, cc, lams = numeric(0)), "`lams` must be a non-empty numeric vector")
  expect_error(tavlorn(Q, cc, control = list(max_iter = 10)),
               "`control` must be made by tavlorn_control\\(\\)")
  ctl_cases <- list(
    list(args = list(max_iter = 0), msg = "`max_iter` must be one whole number"),
    list(args = list(max_outer = 2.5), msg = "`max_outer` must be one whole number"),
    list(args = list(max_iter_inner = NA), msg = "`max_iter_inner` must be one whole number"),
    list(args = list(max_iter = 1e10), msg = "`max_iter` must be one whole number"),
    list(args = list(tol = -1), msg = "`tol` must be one finite number >= 0"),
    list(args = list(tol_outer = c(1, 2)), msg = "`tol_outer` must be one finite number >= 0"),
    list(args = list(tol_outer = Inf), msg = "`tol_outer` must be one finite number >= 0"))
  for (case in ctl_cases)
    expect_error(do.call(tavlorn_control, case$args), case$msg)
  ctl <- tavlorn_control(max_iter = 20, tol = 0)
  expect_identical(ctl$max_iter, 20L)
  expect_identical(ctl$tol, 0)
})

test_that("errors are plain R errors without a call", {
  err <- tryCatch(tavlorn(list(diag(2)), list(1)), error = identity)
  expect_null(conditionCall(err))
  expect_false(inherits(err, "C++Error"))
})
