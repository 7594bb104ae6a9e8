# Shared set-up of the project's scripts: a private library at .Rlib in the
# repository, the packages the project needs installed into it when missing
# (from the repositories R is configured with), and tavlorn itself installed
# from the working tree.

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

# needs: named character vector, package = minimum version ("" for any).
install_missing <- function(needs, lib) {
  has <- function(pkg, min) {
    ok <- requireNamespace(pkg, quietly = TRUE)
    ok && (min == "" || utils::packageVersion(pkg) >= min)
  }
  missing <- names(needs)[!mapply(has, names(needs), needs)]
  if (!length(missing)) return(invisible(character()))
  check_repos()
  message("Installing ", paste(missing, collapse = ", "), " into ", lib)
  utils::install.packages(missing, lib = lib, quiet = TRUE,
                          Ncpus = max(1L, parallel::detectCores()))
  still <- names(needs)[!mapply(has, names(needs), needs)]
  if (length(still)) {
    stop("Could not install: ", paste(still, collapse = ", "), call. = FALSE)
  }
  invisible(missing)
}

install_tavlorn <- function(root, lib) {
  r_cmd <- file.path(R.home("bin"), "R")
  log <- tempfile("tavlorn-install-", fileext = ".log")
  status <- system2(r_cmd, c("CMD", "INSTALL", "--no-test-load",
                             paste0("--library=", shQuote(lib)),
                             shQuote(root)),
                    stdout = log, stderr = log)
  if (!identical(status, 0L)) {
    cat(readLines(log), sep = "\n")
    stop("Installing tavlorn failed.", call. = FALSE)
  }
  # Objects built in the source tree by the install are not part of it.
  unlink(Sys.glob(file.path(root, "src", c("*.o", "*.so", "*.dll"))))
  invisible(lib)
}

setup_project <- function(needs) {
  root <- project_root()
  lib <- use_private_library(root)
  install_missing(needs, lib)
  install_tavlorn(root, lib)
  invisible(root)
}
