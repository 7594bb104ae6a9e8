# One default path of tavlorn on a synthetic panel, in a process of its own,
# for bench/scale.R: the process draws the panel itself (so that its memory
# is what a user holding those data would see, and no large file passes
# between processes), fits it and reports.
#
#   Rscript bench/scale-child.R LIB INPUT.rds OUTPUT.rds
#
# INPUT holds `panel` (the arguments of synthetic_panel()), `threads`,
# `runs` (runs wanted), `budget` (seconds the repeats may take in all) and
# `keep_weights`. OUTPUT gets the fit's times, its own certificate, a
# certificate recomputed here from the data, the status counts, memory
# figures of this process and, when asked, the weights.
args <- commandArgs(trailingOnly = TRUE)
file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
bench_dir <- dirname(normalizePath(sub("^--file=", "", file_arg[1])))
suppressPackageStartupMessages(library(tavlorn, lib.loc = args[1]))
source(file.path(bench_dir, "report.R"))
source(file.path(bench_dir, "panels.R"))
input <- readRDS(args[2])

# Resident memory of this process from the kernel, in bytes: VmHWM (the
# peak so far) or VmRSS (now); NA off Linux.
proc_memory <- function(field) {
  if (!file.exists("/proc/self/status")) return(NA_real_)
  line <- grep(sprintf("^%s:", field), readLines("/proc/self/status"), value = TRUE)
  if (!length(line)) return(NA_real_)
  1024 * as.numeric(sub("^[^0-9]*([0-9]+).*$", "\\1", line[1]))
}

# the thread count the fit runs with (NULL in the input: the default)
threads_used <- if (is.null(input$threads)) tavlorn_threads() else input$threads
t0 <- wall_seconds()
problem <- do.call(synthetic_panel, input$panel)
build_time <- wall_seconds() - t0
X <- attr(problem, "data")$X
y <- attr(problem, "data")$y
rss_before_fit <- proc_memory("VmRSS")

control <- tavlorn_control(threads = input$threads)
run <- function() tavlorn(problem, control = control, progress = FALSE)
warnings_seen <- character()
t0 <- wall_seconds()
# The time cap arrives as SIGINT (Ctrl-C), which stops the engine within
# about a second: the process then reports the memory it reached and ends
# normally, so that GNU time still gives its peak.
fit <- tryCatch(withCallingHandlers(run(), warning = function(w) {
  warnings_seen <<- c(warnings_seen, conditionMessage(w))
  invokeRestart("muffleWarning")
}), interrupt = function(e) NULL)
times <- wall_seconds() - t0
if (is.null(fit)) {
  saveRDS(list(interrupted = TRUE, stopped_after = times,
               K = length(X), J = ncol(X[[1]]), T_range = range(vapply(X, nrow, 0L)),
               data_bytes = 8 * sum(vapply(X, length, 0)), build_time = build_time,
               form = attr(problem, "form"), threads = threads_used,
               vm_hwm = proc_memory("VmHWM")), args[3], compress = FALSE)
  quit(save = "no", status = 0)
}

# The certificate recomputed from the data, without the J x J matrices:
# Q_k w = X_k'(X_k w) / T_k, c_k = X_k'y_k / T_k. Same definition as
# bench/reference.R's certify(): at Inf the pooled problem's, worst unit.
c_data <- Map(function(x, yk) drop(crossprod(x, yk)) / nrow(x), X, y)
Q_times <- function(k, w) drop(crossprod(X[[k]], X[[k]] %*% w)) / nrow(X[[k]])
fw_gap <- function(g, w) sum(g * w) - min(g)
certify_data <- function(W, lam) {
  K <- nrow(W)
  if (is.infinite(lam)) {
    # Each distinct row once: the pooled fit gives every unit the same
    # weights, and each row costs K products.
    rows <- unique(W)
    c_bar <- Reduce(`+`, c_data) / K
    scores <- vapply(seq_len(nrow(rows)), function(i) {
      w <- rows[i, ]
      Qw <- Reduce(`+`, lapply(seq_len(K), Q_times, w = w)) / K
      c(sum(w * Qw) - 2 * sum(c_bar * w), fw_gap(2 * (Qw - c_bar), w))
    }, numeric(2))
    worst <- which.max(scores[2, ])
    return(c(F = scores[1, worst], gap = scores[2, worst]))
  }
  w_bar <- colMeans(W)
  F <- gap <- 0
  for (k in seq_len(K)) {
    w <- W[k, ]
    Qw <- Q_times(k, w)
    g <- 2 * (Qw - c_data[[k]])
    F <- F + sum(w * Qw) - 2 * sum(c_data[[k]] * w)
    if (lam > 0) {
      g <- g + 2 * lam * (w - w_bar)
      F <- F + lam * sum((w - w_bar)^2)
    }
    gap <- gap + fw_gap(g, w)
  }
  c(F = F, gap = gap)
}
# Outside the timed runs; at Inf skipped (NA) when the units' weights
# have more than 20 distinct rows.
bench_rel_gap <- vapply(seq_along(fit$lams), function(l) {
  lam <- fit$lams[l]
  if (is.infinite(lam) && nrow(unique(fit$weights[l, , ])) > 20L) return(NA_real_)
  cert <- certify_data(fit$weights[l, , ], lam)
  unname(cert["gap"] / max(1, abs(cert["F"])))
}, 0)

summary_of_fit <- list(
  form = attr(problem, "form"), threads = threads_used,
  openmp_threads = tavlorn:::openmp_threads_cpp(),
  K = length(X), J = ncol(X[[1]]), T_range = range(vapply(X, nrow, 0L)),
  data_bytes = 8 * sum(vapply(X, length, 0)), build_time = build_time,
  rss_before_fit = rss_before_fit, n_lams = length(fit$lams),
  rel_gap = fit$rel_gap, bench_rel_gap = bench_rel_gap,
  status = fit$status, iterations = fit$iterations,
  warnings = unique(warnings_seen),
  weights = if (isTRUE(input$keep_weights)) unclass(fit$weights))
rm(fit)

# Written after every run (through a rename, never half written): a
# process stopped at the time cap during the repeats keeps its runs so far.
save_result <- function() {
  part <- paste0(args[3], ".part")
  saveRDS(c(summary_of_fit, list(time = stats::median(times), best = min(times),
                                 runs = length(times),
                                 vm_hwm = proc_memory("VmHWM"))),
          part, compress = FALSE)
  invisible(file.rename(part, args[3]))
}
save_result()

runs <- if (is.null(input$runs)) 1L else input$runs
budget <- if (is.null(input$budget)) Inf else input$budget
if (is.null(input$alternate)) {
  while (length(times) < runs && sum(times) + max(times) <= budget) {
    t0 <- wall_seconds()
    suppressWarnings(run())
    times <- c(times, wall_seconds() - t0)
    save_result()
  }
} else {
  # Rounds of one fit per thread count in `alternate`, in turn, after the
  # run above (with input$threads, the first count): on a shared machine the
  # counts then meet the same spells of load. Each fit's weights are
  # compared with the first run's.
  counts <- as.integer(input$alternate)
  fit_with <- function(th) {
    ctl <- tavlorn_control(threads = th)
    t0 <- wall_seconds()
    f <- suppressWarnings(tavlorn(problem, control = ctl, progress = FALSE))
    list(time = wall_seconds() - t0, same = identical(unclass(f$weights), first_weights))
  }
  first_weights <- summary_of_fit$weights
  if (is.null(first_weights)) stop("alternate runs need keep_weights = TRUE")
  # What the process's two threads can do just before and just after each
  # fit on more than one thread (bench/ceiling.cpp, built by
  # bench/scale.R): the round trip of a cache line between them, and a
  # compute kernel's own 2-thread ratio. NA where it could not be built.
  none <- c(round_trip_ns = NA_real_, ratio = NA_real_)
  machine <- function() none
  if (!is.null(input$ceiling_lib) && file.exists(input$ceiling_lib)) {
    dyn.load(input$ceiling_lib)
    machine <- function() .Call("two_thread_ceiling", 2000L, 3L)[names(none)]
  }
  rounds <- data.frame(round = 1L, threads = counts[1], time = times[1], same = TRUE,
                       trip_before = NA_real_, trip_after = NA_real_,
                       kernel_before = NA_real_, kernel_after = NA_real_)
  add_fit <- function(round, th) {
    before <- if (th > 1L) machine() else none
    r <- fit_with(th)
    after <- if (th > 1L) machine() else none
    rounds <<- rbind(rounds, data.frame(
      round = round, threads = th, time = r$time, same = r$same,
      trip_before = before[["round_trip_ns"]], trip_after = after[["round_trip_ns"]],
      kernel_before = before[["ratio"]], kernel_after = after[["ratio"]]))
  }
  for (th in counts[-1]) add_fit(1L, th)
  round <- 1L
  while (round < runs && sum(rounds$time) * (round + 1) / round <= budget) {
    round <- round + 1L
    for (th in counts) add_fit(round, th)
  }
  summary_of_fit$rounds <- rounds
  save_result()
}
