# Builds tests/native/kernel_test.cpp with the R-free core and runs it: every
# kernel path the CPU supports is called directly and compared bit for bit
# with a plain row-by-row implementation (the installed library picks one
# path and has no switch, so the other paths are reachable only this way).

root <- testthat::test_path("..", "..")
native_build <- file.path(root, "tests", "native", "build.R")
if (file.exists(native_build)) source(native_build, local = TRUE)

test_that("every kernel path matches the row-by-row loop bit for bit", {
  if (!file.exists(native_build) || is.null(native_sources(root)))
    skip("the package sources (src/ and tests/native/) are not beside the tests")
  cxx_words <- native_compiler()
  if (!length(cxx_words) || !nzchar(Sys.which(cxx_words[1])))
    skip("no C++ compiler found (R CMD config CXX)")
  flags <- strsplit(trimws(r_config("CXXFLAGS")), "\\s+")[[1]]
  # Debug information does not change the code generated and takes about a
  # third of the build time.
  flags <- c(flags[nzchar(flags) & !grepl("^-g[0-9]?$", flags)], openmp_flags())

  dir <- tempfile("native-kernel-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  exe <- file.path(dir, "kernel_test")
  build_log <- build_native_test(root, exe, flags)
  expect_true(file.exists(exe),
              label = paste(c("build of the native test", build_log),
                            collapse = "\n"))
  if (!file.exists(exe)) return(invisible())

  out <- suppressWarnings(system2(exe, stdout = TRUE, stderr = TRUE))
  status <- attr(out, "status")
  report <- paste(out, collapse = "\n")
  expect_true(is.null(status) || identical(as.integer(status), 0L),
              label = report)

  # A summary line with a non-zero count of comparisons and no mismatch.
  summary <- grep("^(OK|FAILED): [0-9]+ comparisons", out, value = TRUE)
  expect_length(summary, 1)
  n <- as.numeric(sub("^(OK|FAILED): ([0-9]+) comparisons.*", "\\2", summary))
  expect_gt(n, 1000)
  expect_match(summary, "^OK: .* 0 mismatches$")

  # Each path was either run or reported as unavailable, and the portable
  # path always runs.
  for (path in c("plain", "sse2", "avx2", "avx512"))
    expect_true(any(grepl(paste0("^path ", path, ": "), out)),
                label = paste("a report line for path", path))
  expect_true(any(grepl("^path plain: [0-9]+ comparisons", out)))
  expect_true(any(grepl("^dense_cholesky on 1 to 3 threads: [1-9][0-9]* comparisons", out)))
})

test_that("the installed routine matches the reference at sizes the wide kernels serve", {
  # Sizes at and above the register-held product, odd ones included, where
  # the separate and pooled fits run on an aligned, padded copy of Q.
  cases <- list(list(J = 33L, K = 2L), list(J = 40L, K = 1L),
                list(J = 64L, K = 2L), list(J = 71L, K = 1L))
  for (cs in cases) {
    set.seed(1000 + cs$J)
    problem <- random_problem(cs$K, cs$J)
    args <- list(problem, lams = c(0, 0.05, 1, Inf), max_iter = 60L,
                 tol = 1e-10, max_outer = 2L, tol_outer = 1e-9,
                 max_iter_inner = 25L)
    native <- do.call(fit_native, args)
    reference <- do.call(fit_reference, args)
    expect_true(identical(native, reference, num.eq = FALSE),
                label = sprintf("J = %d, K = %d matches the reference",
                                cs$J, cs$K))
  }
})
