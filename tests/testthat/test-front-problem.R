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
