# The active-set engine against exact quadratic programming, its
# certificate, its warning, and its reproducibility.

# Few rows, collinear columns: every Q_k is rank-deficient.
rank_deficient_problem <- function(K = 3, J = 8, rows = c(4, 6, 5), seed = 3,
                                   form = "Q") {
  set.seed(seed)
  X <- y <- vector("list", K)
  for (k in seq_len(K)) {
    n <- rows[(k - 1) %% length(rows) + 1]
    f <- apply(matrix(rnorm(n * 2), n, 2), 2, cumsum)
    X[[k]] <- f %*% matrix(runif(2 * J), 2, J) + matrix(rnorm(n * J, sd = 0.1), n, J) + 3
    y[[k]] <- drop(X[[k]] %*% rep(1 / J, J)) + rnorm(n, sd = 0.2)
  }
  # in Q form by default: the tests compare with quadprog on the matrices
  tavlorn_problem(X, y, form = form)
}

# F(W) of the joint problem (at Inf: the pooled problem, as the certificate
# measures it).
joint_objective <- function(Q, c, W, lam) {
  K <- length(Q)
  if (is.infinite(lam)) {
    w <- W[1, ]
    Qp <- Reduce(`+`, Q) / K
    return(sum(w * (Qp %*% w)) - 2 * sum((Reduce(`+`, c) / K) * w))
  }
  f <- sum(vapply(seq_len(K), function(k)
    sum(W[k, ] * (Q[[k]] %*% W[k, ])) - 2 * sum(c[[k]] * W[k, ]), 0))
  if (lam > 0) f <- f + lam * sum(sweep(W, 2L, colMeans(W))^2)
  f
}

# The joint optimum by quadprog; a ridge as small as solve.QP accepts makes
# singular problems solvable (its answer is then feasible, near-optimal).
# Ridges up to the largest diagonal entry are tried; beyond that the last
# error is raised, so that a failure of solve.QP cannot loop for ever.
qp_objective <- function(Q, c, lam) {
  top <- max(vapply(Q, function(q) max(diag(q)), 0))
  ridge <- 0
  repeat {
    Qr <- lapply(Q, function(q) q + ridge * diag(nrow(q)))
    W <- tryCatch(exact_joint(Qr, c, lam), error = function(e) e)
    if (!inherits(W, "error")) break
    if (ridge > top) stop(W)
    ridge <- if (ridge == 0) 1e-12 * top else ridge * 10
  }
  W <- W / rowSums(W)
  joint_objective(Q, c, W, lam)
}

test_that("the engine reaches quadprog's optimum on full-rank and rank-deficient problems", {
  skip_if_not_installed("quadprog")
  cases <- list(
    full = front_problem(K = 3, J = 5, seed = 21, rho = 0.5),
    deficient = rank_deficient_problem(),
    # wide enough beyond the rank for the faces to start open at lam = 0.01
    wide = rank_deficient_problem(J = 40),
    one_unit = rank_deficient_problem(K = 1, rows = 5))
  for (name in names(cases)) {
    p <- cases[[name]]
    lams <- c(0, 0.01, 0.3, 10, 1e3, Inf)
    fit <- tavlorn(p, lams = lams)
    expect_true(all(fit$rel_gap <= 1e-10), info = name)
    for (l in seq_along(lams)) {
      W <- matrix(fit$weights[l, , ], dim(fit$weights)[2])
      f_engine <- joint_objective(p$Q, p$c, W, lams[l])
      f_qp <- qp_objective(p$Q, p$c, lams[l])
      scale <- max(1, abs(f_qp))
      expect_lte((f_engine - f_qp) / scale, 1e-10)
      # and quadprog cannot beat the engine by more than its certificate
      expect_gte(f_qp - f_engine, -fit$gap[l] - 1e-12 * scale)
      expect_true(all(W >= 0))
      expect_equal(rowSums(W), rep(1, nrow(W)), tolerance = 1e-14)
    }
  }
})

test_that("faces started open reach the optimum the closed start reaches", {
  # data and Q form, a unit of one row, and a start that is already dense
  problems <- list(
    data = rank_deficient_problem(J = 40, form = "data"),
    Q = rank_deficient_problem(K = 4, J = 50, rows = c(1, 7, 3)))
  for (name in names(problems)) {
    df <- name == "data"
    p <- if (df) tavlorn:::data_problem(problems[[name]]) else
      tavlorn:::normalise_problem(problems[[name]]$Q, problems[[name]]$c)
    units <- tavlorn:::native_units(p)
    vertex <- tavlorn:::best_vertices_cpp(units, p$c, df)
    cold <- matrix(0, p$K, p$J)
    cold[cbind(seq_len(p$K), vertex[seq_len(p$K)])] <- 1
    separate <- tavlorn:::engine_fit_cpp(units, p$c, 0, cold, 1e-11, 1000L, df)$W
    for (start in list(separate, (separate + 1 / p$J) / 2)) {
      for (lam in c(1e-4, 0.1, 10)) {
        fits <- lapply(c(FALSE, TRUE), function(open)
          tavlorn:::engine_fit_cpp(units, p$c, lam, start, 1e-11, 1000L, df, 2L,
                                   open_faces = open))
        info <- paste(name, lam)
        expect_true(all(vapply(fits, `[[`, 0L, "status") == 0L), info = info)
        scale <- max(1, abs(fits[[1]]$objective))
        expect_lte(abs(fits[[2]]$objective - fits[[1]]$objective) / scale, 1e-10)
        expect_lte(fits[[2]]$gap / scale, 1e-11)
      }
    }
  }
  expect_error(tavlorn:::engine_fit_cpp(units, p$c, 1, cold, 1e-11, 10L, df,
                                        open_faces = NA),
               "`open_faces` must be TRUE or FALSE")
})

test_that("a path's memory hands each value's factor on and leaves every fit exact", {
  # windows of a few common series (the harness's large panel): supports
  # spread over most weights and a coupling system of hundreds of shared
  # weights, whose factor the next values take up
  source(test_path("..", "harness", "fuzz.R"), local = TRUE)
  set.seed(29)
  p <- fuzz_large_panel(K = 10L, J = 240L)
  X <- p$Q_list
  K <- length(X)
  J <- ncol(X[[1]])
  vertex <- tavlorn:::best_vertices_cpp(X, p$c_list, TRUE)
  cold <- matrix(0, K, J)
  cold[cbind(seq_len(K), vertex[seq_len(K)])] <- 1
  lams <- 10^seq(-4, 1)
  path <- function(memory, threads = 2L) {
    W <- tavlorn:::engine_fit_cpp(X, p$c_list, 0, cold, 1e-11, 1000L, TRUE)$W
    lapply(lams, function(lam) {
      r <- tavlorn:::engine_fit_cpp(X, p$c_list, lam, W, 1e-11, 1000L, TRUE, threads,
                                    open_faces = lam == lams[1], memory = memory)
      W <<- r$W
      r
    })
  }
  plain <- path(NULL)
  memory <- tavlorn:::engine_memory_cpp()
  kept <- path(memory)
  for (l in seq_along(lams)) {
    scale <- max(1, abs(plain[[l]]$objective))
    expect_identical(kept[[l]]$status, 0L)
    expect_lte(kept[[l]]$gap / scale, 1e-11)
    expect_lte(abs(kept[[l]]$objective - plain[[l]]$objective) / scale, 1e-10)
  }
  # the same bits on one thread, from the memory emptied for a new path
  expect_identical(path(tavlorn:::engine_memory_cpp(memory), 1L), kept)
  # a memory left by a problem of another size is passed over
  invisible(path(memory))
  other <- fuzz_large_panel(K = 10L, J = 120L)
  other_fit <- function(memory) {
    tavlorn:::engine_fit_cpp(other$Q_list, other$c_list, 0.1, matrix(1 / 120, 10, 120),
                             1e-11, 1000L, TRUE, memory = memory)
  }
  expect_identical(other_fit(memory), other_fit(NULL))
})

test_that("a memory that is not one of this session's is refused", {
  p <- tavlorn:::data_problem(rank_deficient_problem(form = "data"))
  fit <- function(memory) {
    tavlorn:::engine_fit_cpp(p$X, p$c, 1, matrix(1 / p$J, p$K, p$J), 1e-11, 10L, TRUE,
                             memory = memory)
  }
  restored <- unserialize(serialize(tavlorn:::engine_memory_cpp(), NULL))
  cases <- list(
    list(1, "`memory` must be NULL or made by engine_memory_cpp\\(\\)"),
    list("memory", "`memory` must be NULL or made by engine_memory_cpp\\(\\)"),
    list(new("externalptr"), "`memory` must be NULL or made by engine_memory_cpp\\(\\)"),
    list(restored, "`memory` is not valid in this session"))
  for (case in cases) {
    expect_error(fit(case[[1]]), case[[2]])
    expect_error(tavlorn:::engine_memory_cpp(case[[1]]), case[[2]])
  }
})

test_that("the certificate is the Frank-Wolfe gap and bounds the distance to the optimum", {
  # Q = I, c = (1, 0): G = 2 (w - c) + 2 lam (w - w_bar).
  Q <- list(diag(2), diag(2))
  c <- list(c(1, 0), c(1, 0))
  W <- array(0, c(3, 2, 2))
  W[, 1, ] <- rep(c(1, 0), each = 3)      # unit 1 at the optimum
  W[, 2, ] <- rep(c(0.5, 0.5), each = 3)  # unit 2 halfway
  cert <- tavlorn:::certify_cpp(Q, c, c(0, 2, Inf), W)
  # lam = 0: unit 2's G = (-1, 1), G'w = 0, min -1; lam = 2: both units 2;
  # lam = Inf: the pooled problem at unit 1's weights, the optimum.
  expect_identical(cert$gap, c(1, 4, 0))
  expect_identical(cert$objective, c(-1.5, -1.5 + 2 * 0.25, -1))

  # Perturbed optimal weights: the gap is never below F(W) - F*.
  skip_if_not_installed("quadprog")
  p <- rank_deficient_problem(K = 3, J = 6, seed = 5)
  lams <- c(0, 0.5, 50, Inf)
  fit <- tavlorn(p, lams = lams)
  set.seed(9)
  for (l in seq_along(lams)) {
    f_star <- qp_objective(p$Q, p$c, lams[l])
    for (r in 1:20) {
      W <- fit$weights[l, , ] * exp(rnorm(18, sd = 0.5)) + rexp(18) * (r %% 2)
      if (is.infinite(lams[l])) W <- matrix(W[1, ], 3, 6, byrow = TRUE)
      W <- W / rowSums(W)
      arr <- array(W, c(1, dim(W)))
      gap <- tavlorn:::certify_cpp(p$Q, p$c, lams[l], arr)$gap
      expect_gte(gap, joint_objective(p$Q, p$c, W, lams[l]) - f_star - 1e-12)
    }
  }
})

test_that("a fit cut short warns once, naming the grid values", {
  p <- rank_deficient_problem()
  for (case in list(
    list(args = list(engine = "active", control = tavlorn_control(max_steps = 1)),
         msg = "max_steps"),
    list(args = list(engine = "sweeps",
                     control = tavlorn_control(max_outer = 1, max_iter_inner = 2, max_iter = 3)),
         msg = "engine = \"active\""))) {
    warnings <- character(0)
    fit <- withCallingHandlers(
      do.call(tavlorn, c(list(p, lams = c(0, 0.5, 50)), case$args)),
      warning = function(w) {
        warnings <<- c(warnings, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    expect_length(warnings, 1)
    bad <- fit$rel_gap > 1e-10
    expect_true(any(bad))
    expect_match(warnings, sprintf("not certified at lam = %s:",
                                   paste(tavlorn:::lam_labels(fit$lams)[bad], collapse = ", ")),
                 fixed = TRUE)
    expect_match(warnings, case$msg, fixed = TRUE)
  }
})

test_that("the same inputs give the same bits, and coef() off the grid matches the grid", {
  p <- rank_deficient_problem(K = 4, J = 10, rows = c(5, 7), seed = 8)
  a <- tavlorn(p)
  b <- tavlorn(p)
  expect_true(identical(a$weights, b$weights, num.eq = FALSE))
  expect_true(identical(a$gap, b$gap, num.eq = FALSE))
  # A grid value refitted through coef() on a grid without it gives the same
  # bits as on the grid.
  lams <- a$lams
  c_off <- tavlorn(p, lams = lams[-9])
  expect_true(identical(unname(coef(c_off, lams[9])), unname(coef(a, lams[9])),
                        num.eq = FALSE))
  # The positive values run down from the pooled fit, made for them where
  # the grid has no Inf: a grid without Inf (or 0) gives the same bits.
  inner <- tavlorn(p, lams = lams[2:19])
  expect_true(identical(unname(inner$weights), unname(a$weights[2:19, , , drop = FALSE]),
                        num.eq = FALSE))
})

test_that("at lam = 0 each unit's weights are those of the unit fitted alone", {
  p <- rank_deficient_problem(K = 5, J = 30, rows = c(4, 9, 6), seed = 12)
  data <- attr(p, "data")
  for (threads in 1:2) {
    fit <- tavlorn(p, lams = 0, control = tavlorn_control(threads = threads))
    for (k in seq_len(5)) {
      alone <- tavlorn(tavlorn_problem(data$X[k], data$y[k], form = "Q"), lams = 0)
      expect_true(identical(unname(fit$weights[1, k, ]), unname(alone$weights[1, 1, ]),
                            num.eq = FALSE), info = sprintf("unit %d, %d threads", k, threads))
    }
  }
})

test_that("a lone unit of few rows and many collinear candidates is certified", {
  # A single target on random-walk donors: near its optimum the face steps
  # are too small for their slopes to show in rounding while the gap is
  # still far above the target (these seeds stalled at 3e-10 to 1e-8).
  lone_unit <- function(seed) {
    set.seed(seed)
    rows <- 6 + seed %% 5
    J <- 60 + (seed %% 4) * 30
    X <- apply(matrix(rnorm(rows * J, 0.3), rows), 2, cumsum)
    X <- X / mean(abs(X))
    w <- rep(0, J)
    w[sample(J, 4)] <- rgamma(4, 1)
    y <- drop(X %*% (w / sum(w))) + rnorm(rows, sd = 0.02)
    tavlorn_problem(X, y)
  }
  for (seed in c(6, 37, 39, 63, 75, 79)) {
    fit <- expect_silent(tavlorn(lone_unit(seed), lams = 0, progress = FALSE))
    expect_lte(fit$rel_gap, 1e-10, label = sprintf("gap of seed %d", seed))
  }
})

test_that("a long step along a flat direction keeps the weights on the simplex", {
  # Q = a 11' is flat along every direction that sums to zero, so the face
  # step runs far past the simplex; its projection once lost the 1 it
  # subtracts and returned all-zero weights, "certified" with a negative gap.
  cases <- list(
    list(Q = matrix(6.807555, 2, 2), c = c(-1.117872, -0.7484978), lam = 10, best = 2),
    list(Q = matrix(2, 3, 3), c = c(-1, -0.5, -0.2), lam = 1, best = 3),
    list(Q = matrix(2, 3, 3), c = c(-1, -0.5, -0.2), lam = 0, best = 3))
  for (case in cases) {
    J <- length(case$c)
    start <- matrix(c(1, rep(0, J - 1)), 1)
    r <- tavlorn:::engine_fit_cpp(list(case$Q), list(case$c), case$lam, start, 0, 1000L)
    expect_identical(drop(r$W), replace(numeric(J), case$best, 1))
    expect_gte(r$gap, 0)
    expect_lte(r$gap, 1e-12)
  }
})

test_that("the progress bar is off unless asked for, and draws when asked", {
  p <- rank_deficient_problem()
  expect_silent(tavlorn(p, lams = c(0, 1, Inf)))
  withr_opts <- options(cli.progress_show_after = 0, cli.dynamic = FALSE)
  on.exit(options(withr_opts), add = TRUE)
  shown <- capture.output(invisible(tavlorn(p, lams = c(0, 1, Inf), progress = TRUE)),
                          type = "message")
  expect_true(any(grepl("Fitting the path", shown, fixed = TRUE)))
  expect_error(tavlorn(p, progress = NA), "`progress` must be TRUE or FALSE")
  expect_error(tavlorn(p, engine = "newton"), "`engine` must be \"active\" or \"sweeps\"")
})
