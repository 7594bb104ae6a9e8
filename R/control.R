#' Caps and tolerances of the fitting engines
#'
#' `gap_tol` and `max_steps` govern the default active-set engine and the
#' certificate of every fit; the other five govern the sweeps
#' (`engine = "sweeps"` in [tavlorn()]).
#'
#' The separate fits (`lam = 0`) and the pooled fit (`lam = Inf`) are each
#' one run of an accelerated projected-gradient solver from the uniform
#' weights, stopped after `max_iter` iterations or when no weight moves by
#' more than `tol`. Every other penalty value is fitted by sweeps: each unit
#' is refitted against the current mean weights (at most `max_iter_inner`
#' iterations, solver tolerance 1e-9), warm-started from the previous grid
#' value, until no weight moves by `tol_outer` in a sweep or `max_outer`
#' sweeps have run.
#'
#' The defaults were chosen by measurement (see the section "Accuracy of the
#' defaults" in [tavlorn()]). Large penalties need many sweeps: near
#' `lam = 100 * scale` a sweep moves the mean weights only slightly, so the
#' sweep tolerance is small and the sweep cap generous. A typical problem
#' (5 units, 10 weights, the default grid of 20 values) takes a few
#' hundredths of a second; with 200 weights it takes several seconds, most
#' of them spent on the largest penalty values. To trade accuracy near the
#' pooled end for speed, lower `max_outer` or raise `tol_outer` (for
#' example `tol_outer = 1e-10`); the certificate still reports penalty
#' values that end up far from the optimum.
#'
#' @param max_iter iteration cap of the separate and pooled fits.
#' @param tol stopping tolerance of the separate and pooled fits.
#' @param max_outer cap on the number of sweeps per penalty value.
#' @param tol_outer sweeps stop once no weight moves by this much.
#' @param max_iter_inner iteration cap of each unit's refit within a sweep.
#' @param gap_tol target of the certificate, relative (see [tavlorn()],
#'   section Certificate): grid values above it are reported in a warning.
#'   The active-set engine aims at a tenth of it.
#' @param max_steps cap on the active-set engine's iterations per grid value.
#' @param threads threads the active-set engine, the certificate and the
#'   default grid's scale split their per-unit work across (each unit's
#'   factorisation and products, the assembly and factorisation of the
#'   system that couples the units, each unit's power iterations).
#'   `NULL` (default) takes [tavlorn_threads()] when the fit starts. The
#'   results are the same, bit for bit, for every thread count: every sum
#'   runs in the same order whichever thread computes it.
#' @return A list of class `"tavlorn_control"` with the eight values (caps as
#'   integers; `threads` `NULL` or an integer).
#' @examples
#' tavlorn_control()
#' tavlorn_control(max_outer = 1e5)
#' @export
tavlorn_control <- function(max_iter = 10000L, tol = 1e-14, max_outer = 50000L,
                            tol_outer = 1e-14, max_iter_inner = 1000L,
                            gap_tol = 1e-10, max_steps = 100000L,
                            threads = NULL) {
  structure(list(
    gap_tol = check_tol(gap_tol, "gap_tol"),
    max_steps = check_cap(max_steps, "max_steps"),
    max_iter = check_cap(max_iter, "max_iter"),
    tol = check_tol(tol, "tol"),
    max_outer = check_cap(max_outer, "max_outer"),
    tol_outer = check_tol(tol_outer, "tol_outer"),
    max_iter_inner = check_cap(max_iter_inner, "max_iter_inner"),
    threads = if (!is.null(threads)) check_cap(threads, "threads")),
    class = "tavlorn_control")
}

#' Default number of threads
#'
#' The number of threads a fit uses when [tavlorn_control()]'s `threads` is
#' `NULL`: the option `tavlorn.threads` when set, else half the logical
#' cores ([parallel::detectCores()]), and two where the machine has two or
#' three. A team of threads as large as the machine waits whenever the
#' system takes one of its cores for anything else (on a 15-core virtual
#' machine, a path of 50 units of 1000 weights that took 1.3 s on 2 threads
#' took 11 to 25 s on all 15). Either is then capped, following R's
#' conventions for packages that use threads:
#' * at 2 when the environment variable `_R_CHECK_LIMIT_CORES_` is set (as
#'   `R CMD check --as-cran` does);
#' * at `OMP_THREAD_LIMIT` and `OMP_NUM_THREADS` when they are set;
#' * at 1 in a build without OpenMP (the fits are then single-threaded).
#'
#' The engine also uses no more threads than a problem's size pays for:
#' none below 2e4 weights in all (K J), else at most one per 25000 weights
#' but two at least.
#'
#' The threads meet at the end of every loop over the units and read what
#' the others wrote, so they gain most on cores that share a cache. On a
#' virtual machine whose host ran the two threads on nearby cores, 2 threads
#' fitted a path of 50 units of 1000 weights 1.7 to 1.9 times as fast as
#' one; where it ran them on distant cores (a round trip of one cache line
#' between them about four times as long), 1.4 to 1.6 times.
#'
#' Results do not depend on the thread count. Cross-validation run on a
#' parallel [future][future::plan] plan fits each fold with one thread, as
#' the workers already share the cores. The threads are started by the first
#' fit that uses them and kept for later fits; a forked child of the session
#' (as [parallel::mclapply()] or a multicore plan starts) starts its own.
#' @return One whole number, at least 1.
#' @examples
#' tavlorn_threads()
#' old <- options(tavlorn.threads = 1)
#' tavlorn_threads()
#' options(old)
#' @export
tavlorn_threads <- function() {
  opt <- getOption("tavlorn.threads")
  n <- if (!is.null(opt)) check_cap(opt, "options(tavlorn.threads)")
       else default_threads(logical_cores())
  if (is.na(n) || n < 1) n <- 1L
  if (nzchar(Sys.getenv("_R_CHECK_LIMIT_CORES_")) &&
      !identical(tolower(Sys.getenv("_R_CHECK_LIMIT_CORES_")), "false"))
    n <- min(n, 2L)
  for (var in c("OMP_THREAD_LIMIT", "OMP_NUM_THREADS")) {
    limit <- suppressWarnings(as.integer(strsplit(Sys.getenv(var), ",")[[1]][1]))
    if (length(limit) && !is.na(limit) && limit >= 1L) n <- min(n, limit)
  }
  as.integer(min(n, openmp_threads_cpp()))
}

# Half the cores, at least two where there are two.
default_threads <- function(cores) {
  if (is.na(cores) || cores < 1) return(1L)
  as.integer(max(min(2L, cores), cores %/% 2L))
}

# The machine's logical cores, asked once per session: detectCores() starts
# a shell on Linux, which costs more than a small fit.
logical_cores <- function() {
  if (is.null(core_cache$n)) core_cache$n <- parallel::detectCores(logical = TRUE)
  core_cache$n
}
core_cache <- new.env(parent = emptyenv())

# Threads of a fit: the control's, else the default.
fit_threads <- function(control) {
  if (is.null(control$threads)) tavlorn_threads() else control$threads
}

check_cap <- function(x, arg) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || x < 1 ||
      x > .Machine$integer.max || x != round(x))
    front_stop("`%s` must be one whole number between 1 and %d", arg,
               .Machine$integer.max)
  as.integer(x)
}

check_tol <- function(x, arg) {
  if (!is.numeric(x) || length(x) != 1L || !is.finite(x) || x < 0)
    front_stop("`%s` must be one finite number >= 0", arg)
  as.double(x)
}

#' @rdname tavlorn_control
#' @param x a `"tavlorn_control"` object.
#' @param ... unused.
#' @export
print.tavlorn_control <- function(x, ...) {
  cat("tavlorn control values:\n")
  cat(sprintf("  separate/pooled fits: max_iter = %d, tol = %g\n", x$max_iter, x$tol))
  cat(sprintf("  certificate: gap_tol = %g; active-set engine: max_steps = %d\n",
              x$gap_tol, x$max_steps))
  cat(sprintf("  pooling sweeps: max_outer = %d, tol_outer = %g, max_iter_inner = %d\n",
              x$max_outer, x$tol_outer, x$max_iter_inner))
  cat(sprintf("  threads: %s\n", if (is.null(x$threads))
    sprintf("default (tavlorn_threads(), now %d)", tavlorn_threads()) else x$threads))
  invisible(x)
}
