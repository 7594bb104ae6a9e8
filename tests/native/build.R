# Building kernel_test.cpp (this folder) with the R-free core of src/: every
# source there but the R entry points. Used by tests/testthat's native
# kernel test and by the memory and thread checks in tools/.

# The include folder and the files to compile, or NULL where the package
# sources are not beside the tests (as in a built package's tests).
native_sources <- function(root) {
  src <- file.path(root, "src")
  core <- list.files(src, pattern = "\\.cpp$", full.names = TRUE)
  core <- core[!basename(core) %in% c("fit_all_lams.cpp", "engine_driver.cpp", "RcppExports.cpp")]
  tests <- list.files(file.path(root, "tests", "native"), pattern = "\\.cpp$",
                      full.names = TRUE)
  if (!length(core) || !length(tests) || !file.exists(file.path(src, "exact_fp.h")))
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

# The compiler command as words: R's C++ compiler unless `cxx` is given.
native_compiler <- function(cxx = NULL) {
  if (is.null(cxx)) cxx <- r_config("CXX")
  words <- strsplit(trimws(cxx), "\\s+")[[1]]
  words[nzchar(words)]
}

# Compiles the native test into `exe` with `flags`: the compiler's output,
# with attribute "built" (whether `exe` was made).
build_native_test <- function(root, exe, flags, cxx = NULL) {
  sources <- native_sources(root)
  if (is.null(sources)) return(structure("the package sources are not beside the tests", built = FALSE))
  words <- native_compiler(cxx)
  log <- suppressWarnings(system2(
    words[1],
    c(words[-1], flags, paste0("-I", shQuote(sources$src)), shQuote(sources$files),
      "-o", shQuote(exe)),
    stdout = TRUE, stderr = TRUE))
  structure(log, built = file.exists(exe))
}
