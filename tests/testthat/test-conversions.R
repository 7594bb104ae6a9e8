# Argument conversion of fit_all_lams_cpp: what each argument may be, the
# error raised when it cannot be converted, and the coercions that are
# accepted silently.

fit_fn <- function() tavlorn:::fit_all_lams_cpp

# A valid call must not warn; returns the result array.
fit_quietly <- function(args) {
  expect_no_warning(res <- do.call(fit_fn(), args))
  res
}

catch_error <- function(expr) {
  tryCatch({
    expr
    NULL
  }, error = function(e) e)
}

test_that("unconvertible arguments raise Rcpp's conversion errors", {
  fx <- two_unit_fixture()
  Q1 <- fx$Q_list[[1]]
  Q2 <- fx$Q_list[[2]]
  not_compatible <- c("Rcpp::not_compatible", "C++Error", "error", "condition")
  not_a_matrix <- c("Rcpp::not_a_matrix", "C++Error", "error", "condition")
  incompatible <- function(type, target) {
    sprintf("Not compatible with requested type: [type=%s; target=%s].",
            type, target)
  }

  cases <- list(
    list("L_pool NULL", list(L_pool = NULL),
         "Expecting a single value: [extent=0].", not_compatible),
    list("tol of length 2", list(tol = c(1, 2)),
         "Expecting a single value: [extent=2].", not_compatible),
    list("max_iter character", list(max_iter = "a"),
         incompatible("character", "integer"), not_compatible),
    list("tol a list", list(tol = list(1)),
         incompatible("list", "double"), not_compatible),
    list("Q_pool without dim", list(Q_pool = 1:9),
         "Not a matrix.", not_a_matrix),
    list("Q_pool a data frame", list(Q_pool = as.data.frame(fx$Q_pool)),
         incompatible("list", "double"), not_compatible),
    list("lams NULL", list(lams = NULL),
         incompatible("NULL", "double"), not_compatible),
    list("L_vec character", list(L_vec = "x"),
         incompatible("character", "double"), not_compatible),
    list("Q_list element without dim", list(Q_list = list(Q1, as.vector(Q2))),
         "Not a matrix.", not_a_matrix),
    list("Q_list element a character matrix",
         list(Q_list = list(Q1, matrix(as.character(Q2), 3))),
         incompatible("character", "double"), not_compatible),
    list("c_list element character",
         list(c_list = list(c(3, 1, -1), c("a", "b", "c"))),
         incompatible("character", "double"), not_compatible),
    list("max_outer of length 2", list(max_outer = 1:2),
         "Expecting a single value: [extent=2].", not_compatible),
    list("max_iter_inner NULL", list(max_iter_inner = NULL),
         "Expecting a single value: [extent=0].", not_compatible),
    list("Q_list a data frame of plain columns",
         list(Q_list = data.frame(a = c(1, 2, 3))),
         "Not a matrix.", not_a_matrix)
  )

  for (case in cases) {
    cond <- catch_error(do.call(fit_fn(), with_args(fx, case[[2]])))
    expect_false(is.null(cond), label = paste(case[[1]], "raised an error"))
    if (is.null(cond)) next
    expect_identical(conditionMessage(cond), case[[3]], label = case[[1]])
    expect_identical(class(cond), case[[4]], label = case[[1]])
  }
})

test_that("R refuses a .Call with the wrong argument count", {
  sym <- tavlorn:::`_tavlorn_fit_all_lams_cpp`
  args <- unname(two_unit_fixture())
  for (n in c(11L, 13L)) {
    call_args <- c(list(sym), rep(args, length.out = n))
    cond <- catch_error(do.call(.Call, call_args))
    expect_s3_class(cond, "error")
    expect_false(inherits(cond, "C++Error"))
    expect_match(conditionMessage(cond),
                 sprintf("Incorrect number of arguments (%d), expecting 12", n),
                 fixed = TRUE)
  }
})

test_that("an R error inside as.list reaches the caller unchanged", {
  had_method <- exists("as.list.tavlorn_bad", envir = globalenv(),
                       inherits = FALSE)
  old_method <- if (had_method) get("as.list.tavlorn_bad", envir = globalenv())
  on.exit({
    if (had_method) {
      assign("as.list.tavlorn_bad", old_method, envir = globalenv())
    } else {
      rm("as.list.tavlorn_bad", envir = globalenv())
    }
  }, add = TRUE)

  thrown <- structure(
    class = c("tavlorn_bad_error", "error", "condition"),
    list(message = "no list for you", call = NULL)
  )
  # The list conversion calls as.list from the global environment, so a
  # method defined there is the one dispatched to.
  assign("as.list.tavlorn_bad", function(x, ...) stop(thrown),
         envir = globalenv())

  fx <- two_unit_fixture()
  bad <- structure(1, class = "tavlorn_bad")
  for (arg in c("Q_list", "c_list")) {
    cond <- catch_error(do.call(fit_fn(), with_args(fx, setNames(list(bad), arg))))
    expect_identical(cond, thrown, label = arg)
    expect_identical(conditionMessage(cond), "no list for you")
    expect_false(inherits(cond, "C++Error"))
  }
})

test_that("scalar caps are truncated to integer, and NA or <= 0 means no iteration", {
  fx <- two_unit_fixture()
  fit_cap <- function(cap) fit_quietly(with_args(fx, list(max_iter = cap)))

  # The fixture is still moving after one and two iterations, so a cap read
  # as the wrong integer gives a different array.
  r0 <- fit_cap(0L)
  r1 <- fit_cap(1L)
  r2 <- fit_cap(2L)
  r3 <- fit_cap(3L)
  expect_false(identical(r1, r2))
  expect_false(identical(r2, r3))

  expect_identical(fit_cap(2.5), r2)
  expect_identical(fit_cap(TRUE), r1)
  expect_identical(fit_cap(NA), r0)
  expect_identical(fit_cap(NA_integer_), r0)
  expect_identical(fit_cap(-5L), r0)

  # Without iterations the separate and the pooled fits are the start point.
  uniform <- array(1 / 3, c(2, 3))
  expect_identical(r0[1, , ], uniform)
  expect_identical(r0[3, , ], uniform)
})

test_that("a missing tolerance never stops the solver", {
  fx <- with_args(two_unit_fixture(), list(max_iter = 50L))
  fit_tol <- function(tol, max_iter = 50L) {
    fit_quietly(with_args(fx, list(tol = tol, max_iter = max_iter)))
  }
  r_zero <- fit_tol(0)
  expect_identical(fit_tol(NA), fit_tol(NaN))
  expect_identical(fit_tol(NaN), r_zero)
  # With tol = 0 the cap decides, and a loose tolerance stops earlier.
  expect_false(identical(fit_tol(0, 49L), r_zero))
  expect_false(identical(fit_tol(1e-3), r_zero))
})

test_that("integer storage gives the same result as double storage", {
  fx <- two_unit_fixture()
  ref <- fit_quietly(fx)
  as_int_matrix <- function(Q) matrix(as.integer(Q), nrow(Q))

  int_pool <- with_args(fx, list(Q_pool = as_int_matrix(fx$Q_pool)))
  int_unit <- with_args(fx, list(Q_list = list(fx$Q_list[[1]],
                                               as_int_matrix(fx$Q_list[[2]]))))
  int_vecs <- with_args(fx, list(c_list = lapply(fx$c_list, as.integer),
                                 c_pool = as.integer(fx$c_pool),
                                 lams = c(0L, 1L, 3L)))
  expect_type(int_pool$Q_pool, "integer")
  expect_identical(fit_quietly(int_pool), ref)
  expect_identical(fit_quietly(int_unit), ref)
  expect_identical(fit_quietly(int_vecs),
                   fit_quietly(with_args(fx, list(lams = c(0, 1, 3)))))
})

test_that("a data frame whose column is a matrix serves as a one-unit list", {
  fx <- two_unit_fixture()
  Q1 <- fx$Q_list[[1]]
  d <- data.frame(row.names = 1:3)
  d$Q <- Q1
  one_unit <- with_args(fx, list(c_list = fx$c_list[1], L_vec = fx$L_vec[1]))

  from_df <- fit_quietly(with_args(one_unit, list(Q_list = d)))
  from_list <- fit_quietly(with_args(one_unit, list(Q_list = list(Q1))))
  expect_identical(dim(from_df), c(3L, 1L, 3L))
  expect_identical(from_df, from_list)
})

test_that("a coercion warning turned into an error reaches the caller as R's error", {
  fx <- two_unit_fixture()
  Q2 <- fx$Q_list[[2]]
  complex_unit <- with_args(fx, list(Q_list = list(fx$Q_list[[1]], Q2 + 1i)))
  # Coercing complex storage drops the imaginary parts with a warning...
  expect_warning(res <- do.call(fit_fn(), complex_unit), "imaginary parts")
  expect_identical(res, fit_quietly(fx))
  # ...which options(warn = 2) makes an R error, raised mid-intake.
  old <- options(warn = 2)
  on.exit(options(old), add = TRUE)
  cond <- catch_error(do.call(fit_fn(), complex_unit))
  expect_s3_class(cond, "error")
  expect_false(inherits(cond, "C++Error"))
  expect_match(conditionMessage(cond), "imaginary parts", fixed = TRUE)
})
