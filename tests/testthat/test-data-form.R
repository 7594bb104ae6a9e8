# The data form (X_k read in place, Q_k never formed) against the Q form,
# threads, and the checks of the units' data.

# Few rows per unit, collinear columns: Q_k rank-deficient, while the units
# together have more rows than weights, so that the joint optimum is unique
# for lam > 0.
collinear_data <- function(K = 4, J = 24, rows = c(7, 9, 8, 10), seed = 5) {
  set.seed(seed)
  X <- y <- vector("list", K)
  for (k in seq_len(K)) {
    n <- rows[(k - 1) %% length(rows) + 1]
    f <- apply(matrix(rnorm(n * 2), n, 2), 2, cumsum)
    X[[k]] <- f %*% matrix(runif(2 * J), 2, J) +
      matrix(rnorm(n * J, sd = 0.2), n, J) + 3
    y[[k]] <- drop(X[[k]][, 1:3] %*% c(0.5, 0.3, 0.2)) + rnorm(n, sd = 0.3)
  }
  names(X) <- paste0("u", seq_len(K))
  list(X = X, y = y)
}

test_that("the form is chosen from the row counts and kept on the problem", {
  d <- collinear_data()
  p <- tavlorn_problem(d$X, d$y)
  expect_identical(attr(p, "form"), "data")
  expect_null(p$Q)
  tall <- lapply(d$X, function(x) rbind(x, x, x, x))
  expect_identical(attr(tavlorn_problem(tall, lapply(d$y, rep, 4)), "form"), "Q")
  q <- tavlorn_problem(d$X, d$y, form = "Q")
  expect_identical(attr(q, "form"), "Q")
  # the linear terms are the same bits in either form
  expect_identical(p$c, q$c)
  expect_error(tavlorn_problem(d$X, d$y, form = "dense"), "`form` must be")
})

test_that("data and Q forms reach the same optimum with the same supports", {
  d <- collinear_data()
  lams <- c(0, 0.01, 0.5, 20, Inf)
  p_data <- tavlorn_problem(d$X, d$y, form = "data")
  p_q <- tavlorn_problem(d$X, d$y, form = "Q")
  ctl <- tavlorn_control(gap_tol = 1e-13)
  a <- suppressWarnings(tavlorn(p_data, lams = lams, control = ctl))
  b <- suppressWarnings(tavlorn(p_q, lams = lams, control = ctl))
  expect_true(all(a$rel_gap <= 1e-12) && all(b$rel_gap <= 1e-12))
  rel <- abs(a$gap_objective - b$gap_objective) / pmax(1, abs(b$gap_objective))
  expect_true(all(rel <= 1e-12), info = paste(format(rel), collapse = " "))
  # at lam = 0 each unit's optimum need not be unique (T_k < J); from
  # lam > 0 on the joint optimum is
  for (l in 2:5)
    expect_identical(a$weights[l, , ] > 0, b$weights[l, , ] > 0,
                     info = paste("lam =", lams[l]))
  # the fit keeps the data, not matrices
  expect_null(a$problem$Q)
  expect_equal(fitted(a, lam = 0.5), fitted(b, lam = 0.5), tolerance = 1e-8)
})

test_that("the sweeps form the matrices from a problem in data form", {
  d <- collinear_data(K = 3, J = 6, rows = c(4, 5, 6))
  lams <- c(0, 1, Inf)
  a <- suppressWarnings(tavlorn(tavlorn_problem(d$X, d$y, form = "data"),
                                lams = lams, engine = "sweeps"))
  b <- suppressWarnings(tavlorn(tavlorn_problem(d$X, d$y, form = "Q"),
                                lams = lams, engine = "sweeps"))
  expect_identical(a$weights, b$weights)
})

test_that("a fit has the same bits for 1, 2 and 3 threads", {
  # K J at least 2e4: below that the engine starts no threads at all
  d <- collinear_data(K = 25, J = 800, rows = c(10, 12, 9, 11), seed = 9)
  lams <- c(0, 0.05, 5, Inf)
  fits <- lapply(1:3, function(n) {
    tavlorn(tavlorn_problem(d$X, d$y), lams = lams,
            control = tavlorn_control(threads = n))
  })
  strip <- function(f) f[c("weights", "objective", "gap", "gap_objective",
                           "iterations", "status", "scale")]
  expect_identical(strip(fits[[1]]), strip(fits[[2]]))
  expect_identical(strip(fits[[1]]), strip(fits[[3]]))
  q <- tavlorn(tavlorn_problem(d$X, d$y, form = "Q"), lams = lams,
               control = tavlorn_control(threads = 2))
  q1 <- tavlorn(tavlorn_problem(d$X, d$y, form = "Q"), lams = lams,
                control = tavlorn_control(threads = 1))
  expect_identical(strip(q), strip(q1))
  # units whose rows are windows of common series: their shared rows carry
  # the coupled solves
  source(test_path("..", "harness", "fuzz.R"), local = TRUE)
  set.seed(29)
  p <- fuzz_large_panel(K = 25L, J = 800L)
  start <- matrix(1 / 800, 25, 800)
  panel <- lapply(1:3, function(n) {
    tavlorn:::engine_fit_cpp(p$Q_list, p$c_list, 1, start, 1e-11, 1000L, TRUE, n,
                             open_faces = TRUE)
  })
  expect_identical(panel[[1]]$status, 0L)
  expect_identical(panel[[1]], panel[[2]])
  expect_identical(panel[[1]], panel[[3]])
})

# A child process's fit on 2 threads, for the two tests below.
threaded_fit_code <- c(
  "set.seed(3)",
  "X <- lapply(1:20, function(k) apply(matrix(rnorm(12 * 1200), 12, 1200), 2, cumsum))",
  "y <- lapply(X, function(x) drop(x[, 1:3] %*% rep(1 / 3, 3)) + rnorm(12))",
  "p <- tavlorn_problem(X, y)",
  "ctl <- tavlorn_control(threads = 2)",
  "fit <- function() tavlorn(p, lams = c(0, 0.1, Inf), control = ctl)$weights")

# Runs `code` after threaded_fit_code in a child process, which must end
# normally; the lines of its output that start with one of `tags`.
threaded_child_lines <- function(code, tags) {
  res <- run_in_child(paste(c(threaded_fit_code, code), collapse = "\n"), timeout = 90)
  expect_identical(res$status, 0L, info = paste(res$output, collapse = "\n"))
  grep(sprintf("^(%s)", paste(tags, collapse = "|")), res$output, value = TRUE)
}

test_that("a forked child of a process that fitted on threads fits on threads of its own", {
  # The threads do not survive fork(); a child that waited for them would
  # hang, so the fork runs in a child process of its own.
  skip_on_os("windows")
  out <- threaded_child_lines(c(
    "parent <- fit()",
    "job <- parallel::mcparallel(fit())",
    "child <- parallel::mccollect(job, wait = FALSE, timeout = 30)",
    "if (is.null(child)) tools::pskill(job$pid)",
    "cat('CHILD', if (is.null(child)) 'hung' else identical(child[[1]], parent), '\\n')"),
    "CHILD")
  expect_identical(out, "CHILD TRUE ")
})

test_that("unloading the package ends its threads, and a fit after reloading starts new ones", {
  # the threads wait in the library's code for the next pass: they must end
  # before it is unloaded
  skip_if_not(file.exists("/proc/self/status"))
  out <- threaded_child_lines(c(
    "threads <- function() as.integer(sub('\\\\D+', '',",
    "  grep('^Threads:', readLines('/proc/self/status'), value = TRUE)))",
    "before <- threads()",
    "first <- fit()",
    "during <- threads()",
    "unloadNamespace('tavlorn')",
    "cat('UNLOADED', 'tavlorn' %in% names(getLoadedDLLs()), during - before, threads() - before, '\\n')",
    "library(tavlorn)",
    "cat('AGAIN', identical(fit(), first), threads() - before, '\\n')"),
    c("UNLOADED", "AGAIN"))
  expect_identical(out, c("UNLOADED FALSE 1 0 ", "AGAIN TRUE 1 "))
})

test_that("units whose rows are windows of common series need fewer fresh factorisations", {
  # The units' data share their rows (periods of the same series), which
  # precondition the coupling system's solves; the same panel in Q form has
  # no rows at hand and factorises the system afresh far more often. Both
  # reach the same certified optimum.
  source(test_path("..", "harness", "fuzz.R"), local = TRUE)
  set.seed(29)
  p <- fuzz_large_panel(K = 10L, J = 240L)
  K <- length(p$Q_list)
  J <- ncol(p$Q_list[[1]])
  Q <- lapply(p$Q_list, function(x) crossprod(x) / nrow(x))
  fit <- function(units, data_form, lam, threads = 2L) {
    tavlorn:::engine_fit_cpp(units, p$c_list, lam, matrix(1 / J, K, J), 1e-11,
                             1000L, data_form, threads, open_faces = TRUE)
  }
  for (lam in c(0.01, 1, 100)) {
    d <- fit(p$Q_list, TRUE, lam)
    q <- fit(Q, FALSE, lam)
    scale <- max(1, abs(q$objective))
    expect_identical(c(d$status, q$status), c(0L, 0L))
    expect_lte(d$gap / scale, 1e-11)
    expect_lte(abs(d$objective - q$objective) / scale, 1e-12)
    expect_identical(fit(p$Q_list, TRUE, lam, threads = 1L), d)
  }
  expect_lte(2 * d$factorisations, q$factorisations)
  # a row that differs from its window in one bit is a row of its own: the
  # fit stays exact
  X <- p$Q_list
  X[[2]][1, 7] <- X[[2]][1, 7] * (1 + .Machine$double.eps)
  odd <- tavlorn:::engine_fit_cpp(X, p$c_list, 100, matrix(1 / J, K, J), 1e-11,
                                  1000L, TRUE, 2L, open_faces = TRUE)
  expect_identical(odd$status, 0L)
  expect_lte(abs(odd$objective - d$objective) / max(1, abs(d$objective)), 1e-9)
})

test_that("bad data are errors naming the unit", {
  d <- collinear_data(K = 3, J = 5, rows = 4)
  with_na <- d$X
  with_na[[2]][3, 4] <- NA
  with_inf <- d$X
  with_inf[[3]][1, 2] <- -Inf
  narrow <- d$X
  narrow[[2]] <- narrow[[2]][, 1:4]
  cases <- list(
    list(with_na, "`X` for unit 2 \\(\"u2\"\\) has NA at row 3, column 4"),
    list(with_inf, "`X` for unit 3 \\(\"u3\"\\) has -Inf at row 1, column 2"),
    list(narrow, "`X` for unit 2 \\(\"u2\"\\) has 4 columns: expected 5"))
  for (case in cases)
    expect_error(tavlorn_problem(case[[1]], d$y, form = "data"), case[[2]])
  # the compiled routines check the data they are handed too
  X <- unname(d$X)
  X[[2]][1, 1] <- NaN
  c_list <- lapply(X, function(x) numeric(ncol(x)))
  expect_error(tavlorn:::engine_fit_cpp(X, c_list, 1, matrix(1 / 5, 3, 5), 1e-11,
                                        100L, TRUE, 1L),
               "the data of unit 2 have a non-finite value")
  expect_error(tavlorn:::certify_cpp(unname(narrow), c_list, 1, array(0.2, c(1, 3, 5)),
                                     TRUE, 1L),
               "the data of unit 2 have 4 columns: expected 5")
})

test_that("the default thread count follows the option and the environment", {
  old_opt <- options(tavlorn.threads = NULL)
  old_env <- Sys.getenv(c("_R_CHECK_LIMIT_CORES_", "OMP_THREAD_LIMIT", "OMP_NUM_THREADS"),
                        unset = NA)
  on.exit({
    options(old_opt)
    for (v in names(old_env))
      if (is.na(old_env[[v]])) Sys.unsetenv(v) else do.call(Sys.setenv, as.list(old_env[v]))
  })
  Sys.unsetenv(c("_R_CHECK_LIMIT_CORES_", "OMP_THREAD_LIMIT", "OMP_NUM_THREADS"))
  build_cap <- tavlorn:::openmp_threads_cpp()
  options(tavlorn.threads = 6)
  expect_identical(tavlorn_threads(), min(6L, build_cap))
  Sys.setenv(`_R_CHECK_LIMIT_CORES_` = "TRUE")
  expect_identical(tavlorn_threads(), min(2L, build_cap))
  Sys.setenv(OMP_THREAD_LIMIT = "1")
  expect_identical(tavlorn_threads(), 1L)
  # without the option: half the cores, two where there are two or three
  cores <- c(NA, 1, 2, 3, 4, 8, 15, 16, 64)
  expect_identical(vapply(cores, tavlorn:::default_threads, 0L),
                   c(1L, 1L, 2L, 2L, 2L, 4L, 7L, 8L, 32L))
  options(tavlorn.threads = 0)
  expect_error(tavlorn_threads(), "`options\\(tavlorn.threads\\)` must be one whole number")
  expect_error(tavlorn_control(threads = 1.5), "`threads` must be one whole number")
})
