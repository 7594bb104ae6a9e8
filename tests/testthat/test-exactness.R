# The compiled routine against the literal R reference, bit for bit
# (identical() with num.eq = FALSE compares the bit patterns).

lam_pool <- c(0, -0, Inf, -Inf, NaN, -3, -0.25, 1e-4, 0.01, 0.3, 1, 5, 50, 1e4)
cap_pool <- list(0L, -5L, 1L, 2L, 7L, 40L, 150L)
tol_pool <- c(0, -1, NaN, 1e-12, 1e-6, 1e-3, 0.5, 2)

random_case <- function(seed) {
  set.seed(seed)
  K <- sample(1:4, 1)
  J <- sample(1:8, 1)
  problem <- random_problem(K, J)
  # Now and then a bound that is off: too small, zero, negative or NaN.
  if (stats::runif(1) < 0.2) {
    problem$L_vec[1] <- sample(c(0, -1, NaN, problem$L_vec[1] / 10), 1)
  }
  # Now and then an asymmetric matrix: the product reads row j as stored.
  if (stats::runif(1) < 0.2) {
    problem$Q_list[[1]] <- problem$Q_list[[1]] +
      matrix(stats::rnorm(J * J, sd = 0.1), J)
  }
  c(problem, list(
    lams = sample(lam_pool, sample(0:6, 1), replace = TRUE),
    max_iter = sample(cap_pool, 1)[[1]],
    tol = sample(tol_pool, 1),
    max_outer = sample(cap_pool[1:6], 1)[[1]],
    tol_outer = sample(tol_pool, 1),
    max_iter_inner = sample(cap_pool[1:6], 1)[[1]]))
}

test_that("random small problems match the reference bit for bit", {
  for (seed in 1:200) {
    case <- random_case(seed)
    native <- do.call(fit_native, list(case))
    reference <- do.call(fit_reference, list(case))
    expect_identical(dim(native), c(length(case$lams), length(case$Q_list),
                                    nrow(case$Q_list[[1]])))
    expect_true(identical(native, reference, num.eq = FALSE),
                label = sprintf("seed %d matches the reference", seed))
  }
})

test_that("converged path matches the reference with realistic caps", {
  set.seed(101)
  problem <- random_problem(K = 3, J = 6)
  args <- list(problem, lams = c(0, 0.01, 0.1, 1, 10, Inf),
               max_iter = 500L, tol = 1e-12, max_outer = 30L,
               tol_outer = 1e-10, max_iter_inner = 200L)
  native <- do.call(fit_native, args)
  expect_true(identical(native, do.call(fit_reference, args), num.eq = FALSE))
  # Every slice lies on the simplex.
  expect_true(all(native >= 0))
  expect_equal(apply(native, c(1, 2), sum), matrix(1, 6, 3), tolerance = 1e-12)
})
