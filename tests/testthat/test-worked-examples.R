# Hand-checkable cases. The refits of the pooling iteration are steered onto
# chosen gradient-step points: with Q = 0 the gradient is -2c, and with
# L_k = 2^59 and lam = -1 the step is exactly 2^-60 (2^60 - 2 rounds to 2^60
# and 1e-12 vanishes beside it), so z = y + c * 2^-59 exactly. With
# max_iter = 0 the separate fits are the uniform start y = 1/J, and
# max_outer = max_iter_inner = 1 makes exactly one refit: its result is the
# projection of z onto the simplex.
land_on <- function(z) {
  J <- length(z)
  y <- 1 / J
  stopifnot(identical(y + (z - y), z))
  list(Q_list = list(matrix(0, J, J)), c_list = list((z - y) * 2^59),
       L_vec = 2^59, Q_pool = matrix(0, J, J), c_pool = numeric(J),
       L_pool = 1, lams = -1, max_iter = 0L, tol = 0, max_outer = 1L,
       tol_outer = 0, max_iter_inner = 1L)
}

test_that("the projection scans every k, not up to the first failure", {
  # Sorted: 0.6 passes, 0.6 + -0.4 fails by exactly 0, -0.4 passes again by
  # 2^-54, -10 fails. Stopping at the first failure would give (1, 0, 0, 0).
  z <- c(0.6, -0.4, -0.4, -10)
  w <- do.call(fit_native, list(land_on(z)))
  expect_identical(as.vector(w), c(1, 2^-54, 2^-54, 0))
})

test_that("a point outside the simplex projects onto its nearest vertex", {
  w <- do.call(fit_native, list(land_on(c(3, 4))))
  expect_identical(as.vector(w), c(0, 1))
  # Ties and signed zeros project the same whatever order the sort leaves.
  w <- do.call(fit_native, list(land_on(c(0.5, -0, 0.5, 0))))
  expect_identical(as.vector(w), c(0.5, 0, 0.5, 0))
})

test_that("zero and infinite grid values give the separate and pooled fits", {
  set.seed(7)
  problem <- random_problem(K = 3, J = 4)
  w <- fit_native(problem, lams = c(0, -0, Inf, -Inf, 0), max_iter = 300L,
                  tol = 1e-12, max_outer = 5L, tol_outer = 1e-9,
                  max_iter_inner = 50L)
  expect_identical(w[1, , ], w[2, , ])
  expect_identical(w[1, , ], w[5, , ])
  expect_identical(w[3, , ], w[4, , ])
  # The pooled fit is the same for every unit.
  for (k in 2:3) expect_identical(w[3, k, ], w[3, 1, ])
  # No iteration at all: every unpenalised fit is the uniform start.
  w0 <- fit_native(problem, lams = c(0, Inf), max_iter = 0L, tol = 1e-9,
                   max_outer = 5L, tol_outer = 1e-9, max_iter_inner = 50L)
  expect_identical(as.vector(w0), rep(1 / 4, 2 * 3 * 4))
})

test_that("the pooling iteration is warm-started along the grid as given", {
  set.seed(8)
  problem <- random_problem(K = 2, J = 5)
  fit <- function(lams) {
    fit_native(problem, lams = lams, max_iter = 200L, tol = 1e-12,
               max_outer = 1L, tol_outer = 0, max_iter_inner = 3L)
  }
  a_zero_b <- fit(c(0.5, 0, 2))
  a_b <- fit(c(0.5, 2))
  b_only <- fit(2)
  # A zero in between neither uses nor resets the carried weights.
  expect_identical(a_zero_b[3, , ], a_b[2, , ])
  expect_identical(a_zero_b[2, , ], fit(0)[1, , ])
  # Started from the separate fits instead, the same value lands elsewhere.
  expect_false(identical(a_b[2, , ], b_only[1, , ]))
})

test_that("NaN lam gives all-zero weights, which later values start from", {
  set.seed(9)
  problem <- random_problem(K = 2, J = 3)
  w <- fit_native(problem, lams = c(NaN, -3), max_iter = 100L, tol = 1e-9,
                  max_outer = 3L, tol_outer = 1e-6, max_iter_inner = 20L)
  expect_identical(as.vector(w[1, , ]), numeric(6))
  expect_true(all(w[2, , ] >= 0))
})

test_that("empty grids and empty weight vectors give empty arrays", {
  set.seed(10)
  problem <- random_problem(K = 2, J = 3)
  args <- list(max_iter = 10L, tol = 1e-9, max_outer = 2L, tol_outer = 1e-6,
               max_iter_inner = 5L)
  w <- do.call(fit_native, c(list(problem, lams = numeric(0)), args))
  expect_identical(dim(w), c(0L, 2L, 3L))
  empty <- list(Q_list = list(matrix(0, 0, 0), matrix(0, 0, 0)),
                c_list = list(numeric(0), numeric(0)), L_vec = c(1, 1),
                Q_pool = matrix(0, 0, 0), c_pool = numeric(0), L_pool = 1)
  w <- do.call(fit_native, c(list(empty, lams = c(0, 1, Inf)), args))
  expect_identical(dim(w), c(3L, 2L, 0L))
  expect_length(w, 0)
})

test_that("a fixed problem keeps its exact bits", {
  # These bits change if any multiply-add is fused or a sum is reordered.
  Q1 <- matrix(c(2.1, 0.3, -0.7, 0.3, 1.7, 0.2, -0.7, 0.2, 3.3), 3)
  Q2 <- matrix(c(1.3, -0.4, 0.1, -0.4, 2.6, 0.5, 0.1, 0.5, 0.9), 3)
  problem <- list(Q_list = list(Q1, Q2), c_list = list(c(0.9, 0.4, 1.2),
                  c(0.2, 1.1, 0.3)), L_vec = c(3.7, 2.9),
                  Q_pool = (Q1 + Q2) / 2, c_pool = c(0.55, 0.75, 0.75),
                  L_pool = 2.7)
  w <- fit_native(problem, lams = c(0, 0.3, 3, Inf), max_iter = 40L,
                  tol = 0, max_outer = 4L, tol_outer = 0,
                  max_iter_inner = 25L)
  expected_bits <- c("0x1.0c8fa2691905p-1", "0x1.017a96f00cf21p-1", "0x1.bbe984df1efa9p-2",
    "0x1.7bd069bfaba55p-2", "0x1.7fbc37b21924ep-2", "0x1.7580bd9578c33p-2",
    "0x1.74bbfa9c46dd9p-2", "0x1.7bd069bfaba55p-2", "0x1.0a162024152cep-5",
    "0x1.2854f7581bf5ap-4", "0x1.8e7575eca0072p-3", "0x1.22cf175a52dadp-2",
    "0x1.fadd18928a571p-2", "0x1.d3b9639271842p-2", "0x1.678fed377bcap-2",
    "0x1.22cf175a52dadp-2", "0x1.c59df7294b508p-2", "0x1.b2f59449df1e9p-2",
    "0x1.7cdbc02a9101dp-2", "0x1.61607ee6017fdp-2", "0x1.0acd5f76b9081p-3",
    "0x1.6d8bbdb02b717p-3", "0x1.23b4182c3d588p-2", "0x1.61607ee6017fdp-2"
  )
  expect_identical(sprintf("%a", w), expected_bits)
})
