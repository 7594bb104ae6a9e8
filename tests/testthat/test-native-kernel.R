# Builds tests/native/kernel_test.cpp with the R-free core and runs it: every
# kernel path the CPU supports is called directly and compared bit for bit
# with a plain row-by-row implementation (the installed library picks one
# path and has no switch, so the other paths are reachable only this way).

native_sources <- function() {
  src <- testthat::test_path("..", "..", "src")
  native <- testthat::test_path("..", "native")
  core <- list.files(src, pattern = "\\.cpp$", full.names = TRUE)
  core <- core[!basename(core) %in% c("fit_all_lams.cpp", "engine_driver.cpp", "RcppExports.cpp")]
  tests <- list.files(native, pattern = "\\.cpp$", full.names = TRUE)
  if (!length(core) || !length(tests) ||
      !file.exists(file.path(src, "exact_fp.h")))
    return(NULL)
  list(src = normalizePath(src), files = normalizePath(c(tests, core)))
}

r_config <- function(name) {
  out <- suppressWarnings(system2(file.path(R.home("bin"), "R"),
                                  c("CMD", "config", name),
                                  stdout = TRUE, stderr = FALSE))
  if (!is.null(attr(out, "status")) || !length(out)) return("")
  paste(out, collapse = " ")
}

# R's flags for OpenMP (from its Makeconf), under which the engine's loops
# run on its threads; none where they cannot be found.
openmp_flags <- function() {
  conf <- file.path(R.home("etc"), c("", Sys.getenv("R_ARCH")), "Makeconf")
  conf <- conf[file.exists(conf)]
  if (!length(conf)) return(character())
  line <- grep("^SHLIB_OPENMP_CXXFLAGS *=", readLines(conf[1]), value = TRUE)
  if (!length(line)) return(character())
  flags <- strsplit(trimws(sub("^[^=]*=", "", line[1])), "\\s+")[[1]]
  flags[nzchar(flags)]
}

test_that("every kernel path matches the row-by-row loop bit for bit", {
  sources <- native_sources()
  if (is.null(sources))
    skip("the package sources (src/ and tests/native/) are not beside the tests")
  cxx <- r_config("CXX")
  cxx_words <- strsplit(trimws(cxx), "\\s+")[[1]]
  if (!nzchar(cxx) || !nzchar(Sys.which(cxx_words[1])))
    skip("no C++ compiler found (R CMD config CXX)")
  flags <- strsplit(trimws(r_config("CXXFLAGS")), "\\s+")[[1]]
  # Debug information does not change the code generated and takes about a
  # third of the build time.
  flags <- c(flags[nzchar(flags) & !grepl("^-g[0-9]?$", flags)], openmp_flags())

  dir <- tempfile("native-kernel-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  exe <- file.path(dir, "kernel_test")
  build_log <- suppressWarnings(system2(
    cxx_words[1],
    c(cxx_words[-1], flags, paste0("-I", shQuote(sources$src)),
      shQuote(sources$files), "-o", shQuote(exe)),
    stdout = TRUE, stderr = TRUE))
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
