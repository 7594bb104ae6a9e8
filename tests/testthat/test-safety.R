# Inputs of the wrong size must be turned away with an R error before any
# data is read, larger inputs are read only in their first values, and an R
# error raised mid-call must not leak the call's working storage.

test_that("inputs too small are refused, naming the argument, before any solve", {
  # With these caps a solve never converges and runs for minutes, so a child
  # that finishes within the timeout raised its errors before solving.
  fx <- with_args(two_unit_fixture(), list(
    max_iter = .Machine$integer.max, tol = -1,
    max_outer = .Machine$integer.max, tol_outer = -1,
    max_iter_inner = .Machine$integer.max
  ))
  Q1 <- fx$Q_list[[1]]
  c1 <- fx$c_list[[1]]
  cases <- list(
    list("`Q_list`", list(Q_list = list())),
    list("`Q_list`", list(Q_list = NULL)),
    list("`c_list`", list(c_list = list(c1))),
    list("`L_vec`", list(L_vec = fx$L_vec[1])),
    list("`Q_list[[2]]`", list(Q_list = list(Q1, diag(2)))),
    list("`c_list[[2]]`", list(c_list = list(c1, c(1, 2)))),
    list("`Q_pool`", list(Q_pool = diag(2))),
    list("`c_pool`", list(c_pool = c(1, 2))),
    # J = 5 from the row count, but only 5 of the 25 values are there.
    list("`Q_list[[1]]`", list(Q_list = list(matrix(1:5, 5, 1), Q1),
                                c_list = list(1:5, 1:5)))
  )
  calls <- lapply(cases, function(case) with_args(fx, case[[2]]))

  in_file <- tempfile(fileext = ".rds")
  out_file <- tempfile(fileext = ".rds")
  on.exit(unlink(c(in_file, out_file)), add = TRUE)
  saveRDS(calls, in_file)
  child <- run_in_child(sprintf('
    calls <- readRDS(%s)
    outcome <- lapply(calls, function(args) {
      warnings <- character()
      error <- NA_character_
      withCallingHandlers(
        tryCatch(do.call(tavlorn:::fit_all_lams_cpp, args),
                 error = function(e) error <<- conditionMessage(e)),
        warning = function(w) {
          warnings <<- c(warnings, conditionMessage(w))
          invokeRestart("muffleWarning")
        })
      list(error = error, warnings = warnings)
    })
    saveRDS(outcome, %s)
  ', deparse(in_file), deparse(out_file)), timeout = 60)

  expect_identical(child$status, 0L, info = paste(child$output, collapse = "\n"))
  if (!identical(child$status, 0L)) return()
  outcome <- readRDS(out_file)
  for (i in seq_along(cases)) {
    name <- cases[[i]][[1]]
    got <- outcome[[i]]
    expect_false(is.na(got$error), label = paste("case", i, name, "raised an error"))
    if (!is.na(got$error)) expect_match(got$error, name, fixed = TRUE)
    expect_identical(got$warnings, character(), label = paste("warnings of case", i, name))
  }
})

test_that("larger inputs are read only in their first values", {
  fx <- two_unit_fixture()
  Q1 <- fx$Q_list[[1]]
  Q2 <- fx$Q_list[[2]]
  ref <- do.call(tavlorn:::fit_all_lams_cpp, fx)
  # Extra values are chosen to change the fit if they were read.
  cases <- list(
    list("Q_k with an extra column",
         list(Q_list = list(Q1, cbind(Q2, c(-50, 70, -90))))),
    list("c_k longer than J",
         list(c_list = list(c(fx$c_list[[1]], 100), fx$c_list[[2]]))),
    list("L_vec longer than K", list(L_vec = c(fx$L_vec, 1e-6))),
    list("Q_pool with extra columns",
         list(Q_pool = cbind(fx$Q_pool, -7, 9))),
    list("c_pool longer than J", list(c_pool = c(fx$c_pool, -40, 40))),
    list("c_list with extra elements",
         list(c_list = c(fx$c_list, list("not read"))))
  )
  for (case in cases) {
    expect_no_warning(
      res <- do.call(tavlorn:::fit_all_lams_cpp, with_args(fx, case[[2]]))
    )
    expect_identical(res, ref, label = case[[1]])
  }
})

test_that("an allocation failure mid-call releases the call's working storage", {
  skip_if_not(file.exists("/proc/self/status"), "needs /proc/self/status")
  out_file <- tempfile(fileext = ".rds")
  on.exit(unlink(out_file), add = TRUE)

  # Each call builds K separate fits of J doubles (about 40 MB) and then asks
  # R for an L x K x J result far beyond any address space; R's allocation
  # error ends the call. Capped at zero iterations, the fits are the uniform
  # start and the matrices are never read.
  child <- run_in_child(sprintf('
    status_mb <- function(field) {
      line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"),
                   value = TRUE)
      as.numeric(gsub("[^0-9]", "", line)) / 1024
    }
    J <- 1000L
    K <- 5000L
    Q <- diag(J)
    cc <- numeric(J)
    Q_list <- rep(list(Q), K)
    c_list <- rep(list(cc), K)
    L_vec <- rep(1, K)
    lams <- rep(0.5, 1e6)
    one_call <- function() {
      tryCatch({
        tavlorn:::fit_all_lams_cpp(Q_list, c_list, L_vec, Q, cc, 1, lams,
                                   0L, 0, 1L, 0, 1L)
        "returned"
      }, error = function(e) conditionMessage(e))
    }
    invisible(gc())
    peak_before <- status_mb("VmHWM")
    messages <- one_call()
    peak_growth <- status_mb("VmHWM") - peak_before
    messages <- c(messages, one_call())
    rss_before <- status_mb("VmRSS")
    for (i in 1:5) messages <- c(messages, one_call())
    invisible(gc())
    rss_growth <- status_mb("VmRSS") - rss_before
    saveRDS(list(messages = messages, peak_growth = peak_growth,
                 rss_growth = rss_growth), %s)
  ', deparse(out_file)), timeout = 300)

  expect_identical(child$status, 0L, info = paste(child$output, collapse = "\n"))
  if (!identical(child$status, 0L)) return()
  got <- readRDS(out_file)
  expect_length(got$messages, 7L)
  expect_true(all(grepl("cannot allocate", got$messages, fixed = TRUE)),
              label = paste(unique(got$messages), collapse = " | "))
  # One call must really touch its working storage, or a flat memory
  # footprint would prove nothing; a leak of it would add ~200 MB over the
  # five calls measured.
  expect_gt(got$peak_growth, 20)
  expect_lt(got$rss_growth, 50)
})
