# tavlorn_problem(): least-squares matrices and vectors from data.

test_that("Q and c are the scaled cross products, names carried over", {
  set.seed(13)
  X <- list(a = matrix(rnorm(40), 10, 4, dimnames = list(NULL, c("p", "q", "r", "s"))),
            b = matrix(rnorm(80), 20, 4, dimnames = list(NULL, c("p", "q", "r", "s"))))
  y <- list(rnorm(10), rnorm(20))
  pr <- tavlorn_problem(X, y)
  expect_identical(names(pr), c("Q", "c"))
  expect_identical(names(pr$Q), c("a", "b"))
  expect_identical(names(pr$c), c("a", "b"))
  for (k in 1:2) {
    n <- nrow(X[[k]])
    expect_equal(pr$Q[[k]], t(X[[k]]) %*% X[[k]] / n)
    expect_equal(pr$c[[k]], setNames(as.vector(t(X[[k]]) %*% y[[k]]) / n, c("p", "q", "r", "s")))
  }
  fit <- do.call(tavlorn, c(pr, list(lams = c(0, Inf))))
  expect_identical(dimnames(fit$weights)$unit, c("a", "b"))
  expect_identical(dimnames(fit$weights)$weight, c("p", "q", "r", "s"))
  # unit names from y when X has none; one matrix for one unit
  expect_identical(names(tavlorn_problem(unname(X), list(u = y[[1]], v = y[[2]]))$Q), c("u", "v"))
  single <- tavlorn_problem(X$a, y[[1]])
  expect_equal(single$Q[[1]], pr$Q$a)
})

test_that("mismatched data are rejected with messages naming the argument", {
  X <- list(matrix(1, 5, 2), matrix(1, 4, 2))
  y <- list(1:5, 1:4)
  expect_error(tavlorn_problem(X, y[1]), "`y` has 1 unit\\(s\\) but `X` has 2")
  expect_error(tavlorn_problem(list(matrix(1, 5, 2), matrix(1, 4, 3)), y),
               "`X` for unit 2 has 3 columns: expected 2")
  expect_error(tavlorn_problem(X, list(1:5, 1:3)), "`y` for unit 2 has length 3: expected 4")
  expect_error(tavlorn_problem(list(matrix("a", 5, 2), X[[2]]), y),
               "`X` for unit 1 is not a numeric matrix")
  expect_error(tavlorn_problem(X, list(letters[1:5], 1:4)), "`y` for unit 1 is not a numeric vector")
  expect_error(tavlorn_problem(list(), list()), "`X` must be a non-empty list")
})

test_that("bad values in the data are reported by unit, row and argument", {
  set.seed(21)
  good_X <- list(north = matrix(rnorm(30), 10, 3, dimnames = list(NULL, c("a", "b", "c"))),
                 south = matrix(rnorm(24), 8, 3))
  good_y <- list(rnorm(10), rnorm(8))
  with_cell <- function(m, i, j, v) { m[i, j] <- v; m }
  with_value <- function(v, i, x) { v[i] <- x; v }
  big <- good_X
  big$south[5, ] <- 1e200                   # x^2 overflows from row 5 on
  cases <- list(
    list(X = list(north = with_cell(good_X$north, 4, 2, NA), south = good_X$south), y = good_y,
         msg = "`X` for unit 1 \\(\"north\"\\) has NA at row 4, column 2 \\(\"b\"\\): expected finite numbers"),
    list(X = list(north = good_X$north, south = with_cell(good_X$south, 7, 3, -Inf)), y = good_y,
         msg = "`X` for unit 2 \\(\"south\"\\) has -Inf at row 7, column 3: expected finite"),
    # the first bad row is named, whatever its column
    list(X = list(good_X$north, with_cell(with_cell(good_X$south, 6, 1, NaN), 2, 3, Inf)),
         y = good_y, msg = "`X` for unit 2 has Inf at row 2, column 3"),
    list(X = good_X, y = list(good_y[[1]], with_value(good_y[[2]], 3, Inf)),
         msg = "`y` for unit 2 \\(\"south\"\\) has Inf at row 3: expected finite numbers"),
    list(X = good_X, y = list(with_value(good_y[[1]], 9, NA), good_y[[2]]),
         msg = "`y` for unit 1 \\(\"north\"\\) has NA at row 9"),
    list(X = big, y = good_y,
         msg = "`X` for unit 2 \\(\"south\"\\) is too large: its cross-product overflows at row 5; rescale"),
    # each product x_i * y_i is finite, their sum is not: the row where the
    # running sum overflows is named
    list(X = list(good_X$north, matrix(1, 8, 3)),
         y = list(good_y[[1]], rep(1e308, 8)),
         msg = "`y` for unit 2 is too large: its cross-product with `X` overflows at row 2"))
  for (case in cases)
    expect_error(tavlorn_problem(case$X, case$y), case$msg)
  # large but representable data are fine
  expect_silent(tavlorn_problem(lapply(good_X, `*`, 1e150), good_y))
})

test_that("a problem object fits exactly like its matrices and keeps the data", {
  d <- make_front_data(K = 3, J = 5, seed = 22)
  names(d$X) <- c("a", "b", "c")
  pr <- tavlorn_problem(d$X, d$y)
  from_problem <- tavlorn(pr)
  from_matrices <- tavlorn(unclass(pr)$Q, pr$c)
  from_do_call <- do.call(tavlorn, pr)
  expect_identical(from_problem$weights, from_matrices$weights)
  expect_identical(from_do_call$weights, from_matrices$weights)
  expect_identical(from_problem$data, list(X = d$X, y = setNames(d$y, c("a", "b", "c"))))
  expect_null(from_do_call$data)
  expect_error(tavlorn(pr, pr$c), "`c` must be left out")
})

test_that("the stored call names the arguments but holds no data", {
  pr <- front_problem(K = 4, J = 30, n = 100, seed = 23)
  calls <- list(do.call(tavlorn, pr)$call,
                do.call(tavlorn, c(pr, list(lams = c(0, 1, Inf), control = tavlorn_control())))$call,
                do.call(tavlorn, list(pr))$call,
                tavlorn(pr$Q, pr$c, lams = c(0, Inf))$call)
  for (cl in calls) {
    text <- paste(deparse(cl), collapse = "")
    expect_lt(nchar(text), 150)
    expect_identical(cl[[1]], as.name("tavlorn"))
  }
  expect_identical(deparse(calls[[1]]), "tavlorn(Q = `<list of 4>`, c = `<list of 4>`)")
  # short constants are kept as given, objects are described
  expect_identical(calls[[2]]$lams, c(0, 1, Inf))
  expect_identical(calls[[2]]$control, as.name("<tavlorn_control>"))
  expect_identical(calls[[3]]$Q, as.name("<tavlorn_problem>"))
  expect_identical(calls[[4]], quote(tavlorn(Q = pr$Q, c = pr$c, lams = c(0, Inf))))
  expect_identical(tavlorn:::describe_value(matrix(0, 120, 6)), "<120 x 6 matrix>")
})

test_that("matrices that are not positive semidefinite are refused, others pass", {
  set.seed(24)
  A <- matrix(rnorm(60), 12, 5)
  psd <- crossprod(A)
  top <- max(eigen(psd, symmetric = TRUE, only.values = TRUE)$values)
  V <- qr.Q(qr(matrix(rnorm(25), 5, 5)))
  with_smallest <- function(ev) {   # eigenvalues (top, ..., ev), ev the smallest
    m <- V %*% diag(c(top, top / 2, top / 3, top / 4, ev)) %*% t(V)
    (m + t(m)) / 2
  }
  cc <- list(rep(0.1, 5), rep(0.2, 5))
  refused <- list(with_smallest(-1e-6 * top), with_smallest(-1e-9 * top), -psd,
                  diag(c(1, 1, 1, 1, -1)))
  for (m in refused)
    expect_error(tavlorn(list(north = psd, south = m), cc, lams = c(0, Inf)),
                 "`Q` for unit 2 \\(\"south\"\\) is not positive semidefinite .* not convex")
  accepted <- list(with_smallest(0), with_smallest(-1e-12 * top), tcrossprod(A[1, ]),
                   matrix(0, 5, 5), psd)
  for (m in accepted)
    expect_no_error(tavlorn(list(psd, m), cc, lams = c(0, Inf)))
  # fewer rows than columns: a singular cross-product is a convex problem
  wide <- tavlorn_problem(list(matrix(rnorm(15), 3, 5), matrix(rnorm(20), 4, 5)),
                          list(rnorm(3), rnorm(4)))
  expect_no_error(tavlorn(wide, lams = c(0, 1, Inf)))
})
