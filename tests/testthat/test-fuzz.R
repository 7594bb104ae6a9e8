# Hostile arguments: whatever objects reach the routine, every call must end
# in a result of the right shape or an R error, never a crash, a hang or a
# change to its arguments. tools/fuzz.R runs the same generator at length.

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
  # The batch reaches both ends: fits and every kind of error.
  expect_true(all(c("result", "error:Rcpp::not_compatible",
                    "error:Rcpp::not_a_matrix", "error:Rcpp::exception",
                    "error:simpleError") %in% kinds),
              label = paste(unique(kinds), collapse = ", "))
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
