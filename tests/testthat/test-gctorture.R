# Collector stress: with gctorture(TRUE) R collects garbage at every
# allocation, so an R object the routine or the engine's glue leaves
# unprotected (a coerced copy, a list made by as.list, the result) is freed
# and reused while in use.
# The outcomes must match the normal run's exactly. A short selection of the
# core cases; tools/check-gctorture.R runs them all.

source(test_path("..", "harness", "fuzz.R"), local = TRUE)

test_that("fits, the engine's calls (data form and threads included) and conversion errors are unchanged under gctorture", {
  keep <- c("fixture", "integer, logical, raw and complex storage",
            "data frame as Q_list, environment as c_list",
            "as.list running the collector", "Q_pool without dim",
            "c_list element a list", "as.list fails", "c_pool short",
            "engine: finite lam, two rows", "engine: lam = Inf, two rows",
            "engine: start off the simplex",
            "certify: grid with 0, finite, Inf, NaN and -1, two rows",
            "best vertices: collinear columns", "top eigen: two rows",
            "engine data: finite lam, 2 threads", "engine data: columns differ",
            "certify data: grid with 0, finite, Inf, NaN and -1, 2 threads",
            "cross products: X'X and X'y", "openmp threads")
  out <- tempfile(fileext = ".rds")
  on.exit(unlink(out), add = TRUE)
  child <- run_in_child(sprintf('
    %s
    fuzz_install_methods()
    cases <- Filter(function(case) case$name %%in%% %s, fuzz_core_cases(FALSE))
    # A first plain call loads what the routine needs outside the torture.
    invisible(fuzz_outcome(cases[[1]]$args))
    saveRDS(fuzz_torture(cases), %s)
  ', fuzz_source_code(test_path("..", "harness")),
  paste(deparse(keep), collapse = ""), deparse(out)),
  timeout = 120)
  expect_identical(child$status, 0L, info = paste(child$output, collapse = "\n"))
  if (!identical(child$status, 0L)) return()
  rows <- readRDS(out)
  expect_setequal(rows$name, keep)
  expect_identical(rows$name[!rows$same], character())
})
