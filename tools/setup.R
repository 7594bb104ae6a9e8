# Shared set-up of the project's scripts: a private library at .Rlib in the
# repository, the packages the project needs installed into it when missing
# (from the repositories R is configured with), and tavlorn itself installed
# from a source tree. Used by tools/, bench/ and the check tools alike; code
# that only tools use lives in tools/, what tests and tools share in
# tests/harness/.

project_root <- function() {
  args <- commandArgs(trailingOnly = FALSE)
  script <- sub("^--file=", "", args[grep("^--file=", args)])
  normalizePath(file.path(dirname(script[1]), ".."))
}

use_private_library <- function(root) {
  lib <- file.path(root, ".Rlib")
  dir.create(lib, showWarnings = FALSE)
  .libPaths(c(lib, .libPaths()))
  # Child R processes (started by the tests) see the same libraries.
  Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
  lib
}

check_repos <- function() {
  repos <- getOption("repos")
  if (!length(repos) || all(is.na(repos) | repos == "" | repos == "@CRAN@")) {
    stop("No package repository is configured. Set one with ",
         "options(repos = ...) (for example in ~/.Rprofile) and run again.",
         call. = FALSE)
  }
}

# fs, which testthat needs, links the system's libuv and fails to build
# without it, unless USE_BUNDLED_LIBUV is set: then it builds its own copy.
# Set when the system library is not found and the caller has not chosen.
use_bundled_libuv_if_needed <- function() {
  if (nzchar(Sys.getenv("USE_BUNDLED_LIBUV"))) return(invisible(FALSE))
  found <- nzchar(Sys.which("pkg-config")) &&
    identical(suppressWarnings(system2("pkg-config", c("--exists", "libuv"))), 0L)
  if (!found) Sys.setenv(USE_BUNDLED_LIBUV = "1")
  invisible(!found)
}

# needs: named character vector, package = minimum version ("" for any).
install_missing <- function(needs, lib) {
  has <- function(pkg, min) {
    ok <- requireNamespace(pkg, quietly = TRUE)
    ok && (min == "" || utils::packageVersion(pkg) >= min)
  }
  missing <- names(needs)[!mapply(has, names(needs), needs)]
  if (!length(missing)) return(invisible(character()))
  check_repos()
  use_bundled_libuv_if_needed()
  message("Installing ", paste(missing, collapse = ", "), " into ", lib)
  utils::install.packages(missing, lib = lib, quiet = TRUE,
                          Ncpus = max(1L, parallel::detectCores()))
  still <- names(needs)[!mapply(has, names(needs), needs)]
  if (length(still)) {
    stop("Could not install: ", paste(still, collapse = ", "), call. = FALSE)
  }
  invisible(missing)
}

# Installs the package whose source tree is src into lib. It is built from a
# copy of the tree, so that no object files land in the tree and several
# builds may run side by side. env: extra environment variables for
# R CMD INSTALL (a private Makevars file, for example).
install_tavlorn <- function(src, lib, env = character(), timeout = 900) {
  dir.create(lib, recursive = TRUE, showWarnings = FALSE)
  copy <- tempfile("tavlorn-src-")
  dir.create(copy)
  on.exit(unlink(copy, recursive = TRUE), add = TRUE)
  entries <- setdiff(list.files(src, all.files = TRUE, no.. = TRUE),
                     c(".git", ".Rlib"))
  if (!all(file.copy(file.path(src, entries), copy, recursive = TRUE)))
    stop("Copying the source tree ", src, " failed.", call. = FALSE)
  unlink(Sys.glob(file.path(copy, "src", c("*.o", "*.so", "*.dll"))))
  log <- tempfile("tavlorn-install-", fileext = ".log")
  libs <- paste(unique(c(lib, .libPaths())), collapse = .Platform$path.sep)
  status <- system2(file.path(R.home("bin"), "R"),
                    c("CMD", "INSTALL", "--no-test-load",
                      paste0("--library=", shQuote(lib)), shQuote(copy)),
                    stdout = log, stderr = log,
                    env = c(paste0("R_LIBS=", shQuote(libs)), env),
                    timeout = timeout)
  if (!identical(as.integer(status), 0L)) {
    cat(utils::tail(readLines(log), 40), sep = "\n")
    stop("Installing tavlorn from ", src, " failed.", call. = FALSE)
  }
  invisible(lib)
}

# The packages tavlorn's installation needs (LinkingTo and Imports).
install_needs <- c(Rcpp = "1.0.13", cli = "")

# For the check tools: the project's root, a scratch folder in R's session
# temporary folder (R removes it when it ends) and tavlorn built from the
# working tree into a library in it, or the library named by
# TAVLORN_CHECK_LIB when that already holds an install; the library comes
# first on .libPaths() either way. The fuzz harness (tests/harness/fixture.R
# and fuzz.R) is loaded into envir; harness is its folder, for the lines a
# child process runs (fuzz_source_code()).
setup_check <- function(tag, envir = parent.frame()) {
  root <- project_root()
  use_private_library(root)
  work <- tempfile(paste0("tavlorn-", tag, "-"))
  dir.create(work)
  lib <- Sys.getenv("TAVLORN_CHECK_LIB")
  if (nzchar(lib)) {
    cat("Using the tavlorn installed in", lib, "\n")
  } else {
    install_missing(install_needs, .libPaths()[1])
    lib <- file.path(work, "lib")
    cat("Installing tavlorn into a private library...\n")
    install_tavlorn(root, lib)
  }
  .libPaths(c(lib, .libPaths()))
  Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
  harness <- file.path(root, "tests", "harness")
  for (file in c("fixture.R", "fuzz.R")) source(file.path(harness, file), local = envir)
  list(root = root, work = work, lib = lib, harness = harness)
}

# What an install of the tree src depends on: R's and Rcpp's versions, the
# user's Makevars files, and the checksum of every file of the tree but
# tests/, tools/, bench/ and .ci/, which are not part of the installed package.
tree_stamp <- function(src) {
  top <- setdiff(list.files(src, all.files = TRUE, no.. = TRUE),
                 c(".git", ".Rlib", "tests", "tools", "bench", ".ci"))
  files <- unlist(lapply(top, function(entry) {
    if (!dir.exists(file.path(src, entry))) return(entry)
    file.path(entry, list.files(file.path(src, entry), recursive = TRUE,
                                all.files = TRUE))
  }))
  files <- files[!grepl("\\.(o|so|dll)$", files)]
  makevars <- c(Sys.getenv("R_MAKEVARS_USER"), path.expand("~/.R/Makevars"))
  makevars <- makevars[nzchar(makevars) & file.exists(makevars)]
  c(R.version.string, paste("Rcpp", utils::packageVersion("Rcpp")),
    paste(makevars, tools::md5sum(makevars)),
    paste(files, tools::md5sum(file.path(src, files))))
}

# Installs tavlorn from the tree src into lib unless the install there was
# made from the same files; the stamp lives in the installed package's
# folder, so any other install of tavlorn into lib replaces it.
install_tavlorn_if_changed <- function(src, lib) {
  stamp_file <- file.path(lib, "tavlorn", "tree-stamp")
  stamp <- tree_stamp(src)
  if (file.exists(stamp_file) && identical(readLines(stamp_file), stamp)) {
    message("tavlorn in ", lib, " was installed from this tree as it is: kept")
    return(invisible(lib))
  }
  install_tavlorn(src, lib)
  writeLines(stamp, stamp_file)
  invisible(lib)
}

# What the test suite needs: the packages its tests call, including the
# parallel back end of the cross-validation folds (workers are separate R
# processes that find tavlorn through R_LIBS).
test_needs <- c(install_needs, testthat = "3.0.0", quadprog = "",
                future = "", future.apply = "")

setup_project <- function(needs) {
  root <- project_root()
  lib <- use_private_library(root)
  install_missing(needs, lib)
  install_tavlorn_if_changed(root, lib)
  invisible(root)
}
