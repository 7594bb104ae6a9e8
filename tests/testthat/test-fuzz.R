# Hostile arguments: whatever objects reach the routine or the engine's entry
# points, every call must end in a result of the right shape or an R error,
# never a crash, a hang or a change to its arguments. tools/fuzz.R runs the
# same generator at length.

harness_dir <- test_path("..", "harness")
source(file.path(harness_dir, "fuzz.R"), local = TRUE)

test_that("the outcome check flags wrong shapes, changed inputs and non-errors", {
  fx <- fuzz_fixture()
  right <- array(0, c(3L, 2L, 3L))
  cases <- list(
    list("right shape", function(...) right, "result"),
    list("an R error", function(...) stop("no"), "error:simpleError"),
    list("dims transposed", function(...) array(0, c(2L, 3L, 3L)), "bad-shape"),
    list("integer storage", function(...) array(0L, c(3L, 2L, 3L)), "bad-shape"),
    list("extra attribute", function(...) structure(right, names = NULL, foo = 1),
         "bad-shape"),
    list("an interrupt", function(...) {
      signalCondition(structure(class = c("interrupt", "condition"), list()))
      right
    }, "not-an-error:interrupt")
  )
  for (case in cases) {
    got <- fuzz_run_one(fx, fn = case[[2]])
    expect_identical(got$kind, case[[3]], label = case[[1]])
  }
  # The engine's results: shape, then what must hold of the values.
  fit <- fuzz_engine_core_cases()[[2]]$args
  good_fit <- list(W = matrix(c(1, 0.5, 0, 0.5, 0, 0), 2), status = 0L,
                   iterations = 3L, eps_changes = 0L, factorisations = 0L, gap = 0,
                   objective = -1)
  cert_args <- with_args(fit, list(lams = c(1, NaN), W = array(1 / 3, c(2, 2, 3))))
  good_cert <- list(gap = c(0.1, NA), objective = c(-1, NA),
                    unit_objective = matrix(0, 2, 2), spread = c(0, 0))
  threaded <- with_args(fit, list(lam = 0.3, data_form = FALSE, threads = 2L))
  # X'X / 3 and X'y / 3 summed by hand: exact in binary.
  cross <- list(X = matrix(c(1, 2, 3, 0, 1, 1), 3), y = c(3, 0, 1), with_Q = TRUE)
  good_cross <- list(Q = matrix(c(14, 5, 5, 2), 2) / 3, c = c(6, 1) / 3)
  engine <- list(
    list("a feasible fit", "engine_fit_cpp", fit, good_fit, "result"),
    list("weights off the simplex", "engine_fit_cpp", fit,
         within(good_fit, W[1, 1] <- 0.9), "bad-result"),
    list("a NaN weight", "engine_fit_cpp", fit, within(good_fit, W[2, 2] <- NaN),
         "bad-result"),
    list("W transposed", "engine_fit_cpp", fit, within(good_fit, W <- t(W)), "bad-shape"),
    list("status as a double", "engine_fit_cpp", fit,
         within(good_fit, status <- 0), "bad-shape"),
    list("unknown status", "engine_fit_cpp", fit, within(good_fit, status <- 7L),
         "bad-result"),
    list("pooled rows that differ", "engine_fit_cpp", with_args(fit, list(lam = Inf)),
         good_fit, "bad-result"),
    list("a certificate", "certify_cpp", cert_args, good_cert, "result"),
    list("a certificate for NaN lam", "certify_cpp", cert_args,
         within(good_cert, gap[2] <- 0), "bad-result"),
    list("no certificate for lam = 1", "certify_cpp", cert_args,
         within(good_cert, objective[1] <- NA), "bad-result"),
    list("unit objectives transposed", "certify_cpp", cert_args,
         within(good_cert, unit_objective <- matrix(0, 2, 3)), "bad-shape"),
    list("a negative spread", "certify_cpp", cert_args,
         within(good_cert, spread[1] <- -1), "bad-result"),
    list("vertices", "best_vertices_cpp", fit[1:2], c(1L, 3L, 2L), "result"),
    list("vertex 0", "best_vertices_cpp", fit[1:2], c(0L, 3L, 2L), "bad-result"),
    list("vertex past J", "best_vertices_cpp", fit[1:2], c(1L, 4L, 2L), "bad-result"),
    list("one vertex short", "best_vertices_cpp", fit[1:2], c(1L, 3L), "bad-shape"),
    list("eigenvalues", "top_eigen_cpp", fit[1:2], c(2, 0), "result"),
    list("a NaN eigenvalue", "top_eigen_cpp", fit[1:2], c(2, NaN), "bad-result"),
    # With threads, the check runs the call again on one thread.
    list("the fit with 2 threads", "engine_fit_cpp", threaded,
         do.call(tavlorn:::engine_fit_cpp, threaded), "result"),
    list("a fit unlike the one-thread fit", "engine_fit_cpp", threaded,
         within(do.call(tavlorn:::engine_fit_cpp, threaded), objective <- objective * 2),
         "bad-result"),
    list("cross-products", "cross_products_cpp", cross, good_cross, "result"),
    list("cross-products a rounding off", "cross_products_cpp", cross,
         within(good_cross, c[2] <- c[2] * (1 + 2^-52)), "bad-result"),
    list("cross-products without Q", "cross_products_cpp", cross, good_cross["c"],
         "bad-shape"),
    list("one thread", "openmp_threads_cpp", list(), 1L, "result"),
    list("no thread", "openmp_threads_cpp", list(), 0L, "bad-result"),
    list("threads as a double", "openmp_threads_cpp", list(), 1, "bad-shape")
  )
  for (case in engine) {
    value <- case[[4]]
    check <- fuzz_entry(case[[2]])$check
    got <- fuzz_run_one(case[[3]], fn = function(...) value, check = check)
    expect_identical(got$kind, case[[5]], label = case[[1]])
  }
  # A change to a shared environment is seen.
  env_args <- with_args(fx, list(c_list = list2env(list(a = 1, b = 2))))
  got <- fuzz_run_one(env_args, fn = function(Q_list, c_list, ...) {
    assign("a", 2, envir = c_list)
    right
  })
  expect_identical(got$kind, "modified-input")
})

test_that("a seeded batch of hostile argument sets ends in results or R errors", {
  n <- 300L
  out <- tempfile(fileext = ".rds")
  progress <- tempfile()
  on.exit(unlink(c(out, progress)), add = TRUE)
  child <- run_in_child(fuzz_child_code(harness_dir, 7L, 1L, n, out, progress),
                        timeout = 120)
  last <- if (file.exists(progress)) readLines(progress) else "none"
  expect_identical(child$status, 0L, info = paste0(
    "crashed or hung at set ", last, " (fuzz_set(7, ", last, ")): ",
    paste(utils::tail(child$output, 10), collapse = "\n")))
  if (!identical(child$status, 0L)) return()

  records <- readRDS(out)
  expect_length(records, n)
  kinds <- vapply(records, `[[`, "", "kind")
  failing <- vapply(records[fuzz_failed(kinds)], function(r) {
    sprintf("set %d: %s %s", r$i, r$kind, r$message)
  }, "")
  expect_identical(failing, character())
  # The batch reaches both ends: fits and every kind of error, and every
  # entry point of the engine both fits and refuses.
  expect_true(all(c("result", "error:Rcpp::not_compatible",
                    "error:Rcpp::not_a_matrix", "error:Rcpp::exception",
                    "error:simpleError") %in% kinds),
              label = paste(unique(kinds), collapse = ", "))
  fns <- vapply(records, `[[`, "", "fn")
  for (fn in setdiff(fuzz_engine_fns, "openmp_threads_cpp")) {
    expect_true(all(c("result", "error:Rcpp::exception") %in% kinds[fns == fn]), label = fn)
  }
  expect_true(all(c("result", "error:simpleError") %in% kinds[fns == "openmp_threads_cpp"]))
})

# Found by the valgrind check: a unit whose weights had all but vanished
# during a solve was returned unscaled (one weight near 3e18, a negative
# certificate), where rescaling it to sum one was the only way back onto the
# simplex. Every engine case of the core set, through the checks of its
# values.
test_that("the engine's core cases give weights on the simplex and plain results", {
  for (case in fuzz_engine_core_cases()) {
    got <- fuzz_run_case(case)
    expect_false(fuzz_failed(got$kind), label = paste(case$name, got$kind, got$message))
  }
})

# More threads than the system can start (the largest int passes every check
# of the R front end's tavlorn_control()) must end in a fit or an R error,
# not in a crash of the whole session.
test_that("a thread count beyond what the system can start does not crash", {
  out <- tempfile(fileext = ".rds")
  on.exit(unlink(out), add = TRUE)
  child <- run_in_child(sprintf('
    %s
    case <- Filter(function(case) case$name == "engine data: finite lam, 2 threads",
                   fuzz_engine_core_cases())[[1]]
    args <- with_args(case$args, list(threads = .Machine$integer.max))
    saveRDS(fuzz_run_case(list(fn = case$fn, args = args))$kind, %s)
  ', fuzz_source_code(harness_dir), deparse(out)), timeout = 120)
  expect_identical(child$status, 0L, info = paste(utils::tail(child$output, 10),
                                                  collapse = "\n"))
  if (!identical(child$status, 0L)) return()
  expect_true(readRDS(out) %in% c("result", "error:Rcpp::exception"))
})

# Found by the fuzzer and valgrind: an as.list method that returned a
# non-list made R's VECTOR_ELT error jump over the driver's vectors, leaking
# them (about 23 MB a call here).
test_that("an as.list method returning a non-list does not leak the call's storage", {
  skip_if_not(file.exists("/proc/self/status"), "needs /proc/self/status")
  out <- tempfile(fileext = ".rds")
  on.exit(unlink(out), add = TRUE)
  child <- run_in_child(sprintf('
    as.list.tavlorn_nonlist <- function(x, ...) numeric(1e6)
    rss <- function() {
      line <- grep("^VmRSS:", readLines("/proc/self/status"), value = TRUE)
      as.numeric(gsub("[^0-9]", "", line)) / 1024
    }
    odd <- structure(1, class = "tavlorn_nonlist")
    one_call <- function() tryCatch({
      tavlorn:::fit_all_lams_cpp(odd, list(1), 1, diag(1), 1, 1, 0, 1L, 0, 1L,
                                 0, 1L)
      "returned"
    }, error = function(e) "error")
    first <- one_call()
    invisible(gc())
    before <- rss()
    outcomes <- vapply(1:10, function(i) one_call(), "")
    invisible(gc())
    saveRDS(list(outcomes = c(first, outcomes), growth = rss() - before), %s)
  ', deparse(out)), timeout = 120)
  expect_identical(child$status, 0L, info = paste(child$output, collapse = "\n"))
  if (!identical(child$status, 0L)) return()
  got <- readRDS(out)
  expect_identical(got$outcomes, rep("error", 11L))
  expect_lt(got$growth, 50)
})
