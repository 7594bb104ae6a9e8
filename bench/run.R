# Benchmark suite: installs what it needs, builds the working tree and the
# package as it stood before the fast kernels into private libraries, and
# runs bench/measure.R with R's matrix products on a single-threaded OpenBLAS.
# Writes bench/results.md.
#
#   Rscript bench/run.R [baseline-lib]
#
# baseline-lib: a library that already holds the earlier package; without it
# the earlier commit is taken from the git history and installed.

baseline_commit <- "ba346b8"

file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
bench_dir <- dirname(normalizePath(sub("^--file=", "", file_arg[1])))
root <- dirname(bench_dir)
args <- commandArgs(trailingOnly = TRUE)

say <- function(...) cat(sprintf(...), "\n", sep = "")

# R packages used by the build and the measurements, from the configured
# repository, into the project's private library.
source(file.path(root, "tools", "setup.R"))
source(file.path(bench_dir, "commit.R"))
install_missing(c(Rcpp = "1.0.13", bench = "", quadprog = ""),
                use_private_library(root))

# A serial OpenBLAS for R's products in the measuring process. Installing it
# through apt would make it the system's default BLAS; the selection in force
# before is put back, and only the measuring process is pointed at OpenBLAS.
find_openblas <- function() {
  hits <- Sys.glob("/usr/lib/*/openblas-serial/libblas.so.3")
  if (length(hits)) dirname(hits[1]) else NA_character_
}
openblas_dir <- find_openblas()
is_root <- identical(unname(Sys.info()[["effective_user"]]), "root")
if (is.na(openblas_dir) && is_root && nzchar(Sys.which("apt-get"))) {
  links <- Sys.glob("/etc/alternatives/lib*.so.3-*")
  names_alt <- basename(links[grepl("^lib(blas|lapack)\\.so\\.3-",
                                    basename(links))])
  before <- vapply(names_alt, function(a) {
    q <- system2("update-alternatives", c("--query", a), stdout = TRUE)
    v <- sub("^Value: ", "", grep("^Value: ", q, value = TRUE))
    if (length(v)) v[1] else NA_character_
  }, "")
  say("installing Debian's serial OpenBLAS (libopenblas0-serial)")
  env <- "DEBIAN_FRONTEND=noninteractive"
  st <- system2("apt-get", c("install", "-y", "-q", "libopenblas0-serial"),
                env = env, stdout = FALSE)
  if (st != 0) {
    system2("apt-get", c("update", "-q"), stdout = FALSE)
    system2("apt-get", c("install", "-y", "-q", "libopenblas0-serial"),
            env = env, stdout = FALSE)
  }
  for (a in names(before))
    if (!is.na(before[[a]]))
      system2("update-alternatives", c("--set", a, before[[a]]),
              stdout = FALSE, stderr = FALSE)
  openblas_dir <- find_openblas()
}
if (is.na(openblas_dir))
  say("no serial OpenBLAS found: R's products use the default BLAS")

# Private libraries: the working tree and the earlier package.
work <- tempfile("tavlorn-bench-")
dir.create(work)
say("installing the working tree")
new_lib <- file.path(work, "lib-new")
install_tavlorn(root, new_lib)

base_lib <- if (length(args) >= 1) normalizePath(args[1]) else NA_character_
if (is.na(base_lib)) {
  say("installing the earlier package (commit %s)", baseline_commit)
  base_lib <- install_tavlorn_commit(root, baseline_commit,
                                     file.path(work, "lib-base"), work)
  if (is.na(base_lib))
    say("commit %s not available: no comparison with the earlier package",
        baseline_commit)
}

# The measuring process: OpenBLAS first on the library path, one thread.
env <- c("OPENBLAS_NUM_THREADS=1", "OMP_NUM_THREADS=1")
if (!is.na(openblas_dir)) {
  ld <- paste(c(openblas_dir, file.path(R.home(), "lib"),
                strsplit(Sys.getenv("LD_LIBRARY_PATH"), ":")[[1]]),
              collapse = ":")
  env <- c(env, paste0("R_LD_LIBRARY_PATH=", shQuote(ld)))
}
out_file <- file.path(bench_dir, "results.md")
st <- system2(file.path(R.home("bin"), "Rscript"),
              c(shQuote(file.path(bench_dir, "measure.R")), shQuote(new_lib),
                shQuote(if (is.na(base_lib)) "" else base_lib),
                shQuote(out_file)),
              env = env)
unlink(work, recursive = TRUE)
if (st != 0) stop("the measurements failed")
say("results written to %s", out_file)
