# Scale of the default path: a large panel fitted in data form with two
# threads (time, certificate, peak memory), data form against Q form, and
# one thread against two (on a middle panel and on a wider one), on
# synthetic rank-deficient panels
# (synthetic_panel() in bench/panels.R). Every path runs in a process of
# its own (bench/scale-child.R), so that its memory is measured alone and a
# time cap can stop it.
#
#   Rscript bench/scale.R [--quick] [--cap=SECONDS] [--out=FILE] [--lib=DIR]
#
# --quick   small sizes, a smoke test of the harness (its report goes to
#           standard output unless --out is given)
# --cap     time cap of one path's process, in seconds (900; 60 with --quick)
# --out     Markdown file to write; without --quick the default is
#           bench/results.md, where the section between this script's
#           markers is replaced (or appended)
# --lib     a library that already holds tavlorn built from this tree
#           (otherwise the tree is installed into a temporary library)
# --processes  how many processes fit the middle panel with 1 and 2 threads
#           in turn (3; 1 with --quick)

file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
bench_dir <- dirname(normalizePath(sub("^--file=", "", file_arg[1])))
root <- dirname(bench_dir)
source(file.path(bench_dir, "report.R"))
args <- commandArgs(trailingOnly = TRUE)
quick <- "--quick" %in% args
cap <- as.numeric(flag_value(args, "cap", if (quick) 60 else 900))
out_file <- flag_value(args, "out", if (quick) "" else file.path(bench_dir, "results.md"))
lib <- flag_value(args, "lib", NA_character_)
command_line <- paste(c("Rscript bench/scale.R", args), collapse = " ")


source(file.path(root, "tools", "setup.R"))
private_lib <- use_private_library(root)
install_missing(install_needs, private_lib)
work <- tempfile("tavlorn-scale-")
dir.create(work)
if (is.na(lib)) {
  say("installing the working tree")
  lib <- install_tavlorn(root, file.path(work, "lib"))
}
lib <- normalizePath(lib)

# The probe of what two threads can do (bench/ceiling.cpp), built once here
# with R's compiler, so that no fitting process runs a compiler (GNU time
# would count its memory); NULL if it does not build.
build_ceiling <- function() {
  dir <- file.path(work, "ceiling")
  dir.create(dir)
  file.copy(file.path(bench_dir, "ceiling.cpp"), dir)
  so <- file.path(dir, paste0("ceiling", .Platform$dynlib.ext))
  old <- setwd(dir)
  on.exit(setwd(old))
  st <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "-o", basename(so), "ceiling.cpp"),
                stdout = FALSE, stderr = FALSE)
  if (st == 0L && file.exists(so)) so else NULL
}
ceiling_lib <- build_ceiling()
if (is.null(ceiling_lib)) say("bench/ceiling.cpp did not build: the rounds in turn go without its figures")

# ---- the sizes ----------------------------------------------------------------
# Panels from synthetic_panel(), the generator of bench/engine.R's synthetic
# cases, with its defaults (three common factors, supports of five, noise
# 0.01). The large panel has staggered T_k (t_mean +- t_spread).
large_panel <- if (quick) list(K = 20, J = 300, t_mean = 15, t_spread = 2, seed = 31) else
  list(K = 200, J = 5000, t_mean = 40, t_spread = 5, seed = 31)
mid_panel <- if (quick) list(K = 10, J = 200, t_mean = 20, t_spread = 0, seed = 21) else
  list(K = 50, J = 1000, t_mean = 20, t_spread = 0, seed = 21)
# wider: thousands of weights, where the coupled solves factorise systems
# of thousands of shared positions
wide_panel <- if (quick) list(K = 10, J = 400, t_mean = 20, t_spread = 0, seed = 21) else
  list(K = 50, J = 3000, t_mean = 20, t_spread = 0, seed = 21)
goal_seconds <- 60
goal_bytes <- 2e9

# ---- running paths --------------------------------------------------------------
# GNU time's -v gives the process's maximum resident set size; coreutils'
# timeout stops the whole process group (GNU time and R) at the cap.
has_gnu_time <- file.exists("/usr/bin/time") &&
  identical(suppressWarnings(system2("/usr/bin/time", c("-v", "true"),
                                     stdout = FALSE, stderr = FALSE)), 0L)
timeout_bin <- Sys.which("timeout")
memory_source <- if (has_gnu_time) "GNU time -v, maximum resident set size" else
  "VmHWM of /proc/self/status, read by the process at its end"

# One path in a child process. job: panel (synthetic_panel()'s arguments,
# form included), threads, runs, budget, keep_weights. The result is the
# child's report plus capped/failed and the peak memory; capped = TRUE (no
# figures) when the first run did not finish within the cap.
run_path <- function(job) {
  input <- tempfile(fileext = ".rds", tmpdir = work)
  output <- tempfile(fileext = ".rds", tmpdir = work)
  time_file <- tempfile(fileext = ".txt", tmpdir = work)
  saveRDS(job, input)
  child <- c(file.path(R.home("bin"), "Rscript"),
             file.path(bench_dir, "scale-child.R"), lib, input, output)
  if (has_gnu_time) child <- c("/usr/bin/time", "-v", "-o", time_file, child)
  if (nzchar(timeout_bin)) {
    # SIGINT first: the fit stops and the child reports its memory; killed
    # a minute later if it has not ended
    st <- system2(timeout_bin, shQuote(c("-s", "INT", "--kill-after=60", cap, child)))
    timed_out <- st == 124L
  } else {
    st <- suppressWarnings(system2(child[1], shQuote(child[-1]), timeout = cap))
    timed_out <- st == 124L
  }
  unlink(input)
  if (!file.exists(output))
    return(list(capped = timed_out, failed = !timed_out, status_code = st))
  res <- readRDS(output)
  unlink(output)
  res$max_rss <- NA_real_
  if (isTRUE(res$interrupted)) {
    # stopped at the cap: no figures but the memory reached by then
    if (file.exists(time_file)) {
      line <- grep("Maximum resident set size", readLines(time_file), value = TRUE)
      if (length(line)) res$max_rss <- 1024 * as.numeric(sub(".*:\\s*", "", line[1]))
    }
    res$peak <- if (is.na(res$max_rss)) res$vm_hwm else res$max_rss
    res$peak_source <- if (is.na(res$max_rss)) "VmHWM" else "GNU time"
    return(c(res, capped = TRUE, failed = FALSE))
  }
  if (file.exists(time_file)) {
    line <- grep("Maximum resident set size", readLines(time_file), value = TRUE)
    if (length(line))
      res$max_rss <- 1024 * as.numeric(sub(".*:\\s*", "", line[1]))
  }
  # A run that finished but whose repeats were stopped at the cap has no
  # figure from GNU time: the process's own peak then stands in.
  res$peak <- if (is.na(res$max_rss)) res$vm_hwm else res$max_rss
  res$peak_source <- if (is.na(res$max_rss)) "VmHWM" else "GNU time"
  c(res, capped = FALSE, failed = FALSE)
}

# The call the child makes, for the report (threads NULL: the default).
path_call <- function(job) {
  p <- job$panel
  panel <- sprintf("synthetic_panel(%d, %d, %d, %d, seed = %d, form = \"%s\")",
                   p$K, p$J, p$t_mean, p$t_spread, p$seed, p$form)
  if (is.null(job$threads)) return(sprintf("tavlorn(%s)", panel))
  sprintf("tavlorn(%s, control = tavlorn_control(threads = %d))", panel, job$threads)
}
path_job <- function(panel, form, threads, runs = 1L, keep_weights = FALSE) {
  list(panel = c(panel, list(form = form)), threads = threads, runs = runs,
       budget = min(cap / 2, 120), keep_weights = keep_weights)
}

# ---- formatting -----------------------------------------------------------------
fmt_bytes <- function(b) {
  vapply(b, function(x) {
    if (is.na(x)) "-" else if (x >= 1e9) sprintf("%.2f GB", x / 1e9) else
      if (x >= 1e6) sprintf("%.0f MB", x / 1e6) else sprintf("%.0f kB", x / 1e3)
  }, "")
}
fmt_e <- function(x) if (is.null(x) || all(is.na(x))) "-" else sprintf("%.1e", max(x, na.rm = TRUE))
path_time <- function(r) {
  if (isTRUE(r$failed)) sprintf("failed (exit status %s)", r$status_code) else
    if (r$capped) sprintf("> %g s (cap)", cap) else fmt_time(r$time)
}
best_time <- function(r) if (r$capped || r$failed) "-" else fmt_time(r$best)
status_counts <- function(r) {
  if (r$capped || r$failed) return("-")
  labels <- c("0" = "certified", "1" = "at max_steps", "2" = "rounding stall")
  tab <- table(factor(r$status, levels = names(labels)))
  parts <- sprintf("%d %s", as.integer(tab), labels)[tab > 0]
  other <- sum(!r$status %in% 0:2)
  paste(c(parts, if (other) sprintf("%d other", other)), collapse = ", ")
}
t_text <- function(r, panel) {
  if (!is.null(r$T_range)) {
    if (r$T_range[1] == r$T_range[2]) sprintf("%d", r$T_range[1]) else
      sprintf("%d-%d", r$T_range[1], r$T_range[2])
  } else if (panel$t_spread == 0) sprintf("%d", panel$t_mean) else
    sprintf("%d-%d", panel$t_mean - panel$t_spread, panel$t_mean + panel$t_spread)
}
# Speed-up of fast over slow (best runs); a capped slow path counts as the
# cap, so the ratio is then a lower bound.
speed_up <- function(slow, fast) {
  if (fast$capped || fast$failed || slow$failed) return(NA)
  (if (slow$capped) cap else slow$best) / fast$best
}
fmt_ratio <- function(r, slow) {
  if (is.na(r)) "-" else sprintf("%s%.2fx", if (slow$capped) "> " else "", r)
}
yes_no <- function(ok) if (is.na(ok)) "not measured" else if (ok) "yes" else "no"
max_gap <- function(r) if (r$capped || r$failed) NA else max(r$rel_gap)

# ---- figure 1: the large panel ----------------------------------------------------
say("GNU time: %s; timeout: %s; cap %g s per path",
    if (has_gnu_time) "yes" else "no (VmHWM instead)",
    if (nzchar(timeout_bin)) timeout_bin else "no (system2's timeout)", cap)
load_start <- if (file.exists("/proc/loadavg")) readLines("/proc/loadavg") else NA
large_job <- path_job(large_panel, "data", 2L, keep_weights = TRUE)
say("large panel, K = %d, J = %d: %s", large_panel$K, large_panel$J, path_call(large_job))
large <- run_path(large_job)
say("  %s, max relative gap %s (recomputed %s), peak memory %s",
    path_time(large), fmt_e(large$rel_gap), fmt_e(large$bench_rel_gap),
    fmt_bytes(if (is.null(large$peak)) NA else large$peak))
# the same path with the default thread count (tavlorn_threads() in the child)
large_default_job <- path_job(large_panel, "data", NULL, keep_weights = TRUE)
say("large panel, default threads: %s", path_call(large_default_job))
large_default <- run_path(large_default_job)
large_same <- if (is.null(large$weights) || is.null(large_default$weights)) NA else
  identical(large$weights, large_default$weights)
large$weights <- large_default$weights <- NULL
say("  %s on %s threads, max relative gap %s; weights identical to 2 threads': %s",
    path_time(large_default), format(large_default$threads), fmt_e(large_default$rel_gap),
    yes_no(large_same))

# ---- figure 2: forms and threads on the middle panel --------------------------------
# Up to three runs each (within min(cap / 2, 120 s)); ratios of the best
# runs, the least disturbed on a shared machine. One thread against two
# runs in a process that takes the two counts in turn, up to eight rounds,
# so that both meet the same spells of load on a shared machine; just
# before and after each 2-thread fit the process measures what its two
# threads can do (bench/ceiling.cpp). That process runs several times: each
# starts a worker thread of its own, which the host of a virtual machine
# may place a short or a long round trip from the calling thread.
alt_processes <- max(1L, as.integer(flag_value(args, "processes", if (quick) 1L else 3L)))
mid_jobs <- list(
  data2 = path_job(mid_panel, "data", 2L, runs = 3L, keep_weights = TRUE),
  Q2 = path_job(mid_panel, "Q", 2L, runs = 3L),
  data1 = c(path_job(mid_panel, "data", 1L, runs = 8L, keep_weights = TRUE),
            list(alternate = c(1L, 2L), ceiling_lib = ceiling_lib)))
mid <- lapply(mid_jobs, function(s) {
  say("middle panel: %s%s", path_call(s),
      if (is.null(s$alternate)) "" else ", then 2 threads and 1 in turn")
  r <- run_path(s)
  if (is.null(s$alternate))
    say("  %s (best %s, %d runs), max relative gap %s", path_time(r), best_time(r),
        if (is.null(r$runs)) 0L else r$runs, fmt_e(r$rel_gap))
  else
    say("  %d fits in turn, max relative gap %s", if (is.null(r$rounds)) 0L else nrow(r$rounds),
        fmt_e(r$rel_gap))
  r
})
extra_alt <- lapply(seq_len(alt_processes - 1L), function(i) {
  say("middle panel, 1 and 2 threads in turn: process %d of %d", i + 1L, alt_processes)
  r <- run_path(mid_jobs$data1)
  say("  %d fits in turn, max relative gap %s", if (is.null(r$rounds)) 0L else nrow(r$rounds),
      fmt_e(r$rel_gap))
  r
})
alt_runs <- c(list(mid$data1), extra_alt)
# the alternating processes' fits, pooled, and by thread count as
# run_path() results
rounds <- do.call(rbind, lapply(seq_along(alt_runs), function(i) {
  r <- alt_runs[[i]]$rounds
  if (is.null(r)) NULL else cbind(process = i, r)
}))
# A process's result r with the median, best and count of the times of its
# rounds d at th threads (r as it is where there are no rounds).
by_count <- function(r, d, th) {
  if (is.null(d)) return(r)
  t <- d$time[d$threads == th]
  c(r[setdiff(names(r), c("time", "best", "runs"))],
    list(time = stats::median(t), best = min(t), runs = length(t)))
}
alt1 <- by_count(mid$data1, rounds, 1L)
alt2 <- by_count(mid$data1, rounds, 2L)
# the probes around each 2-thread fit in turn (bench/ceiling.cpp)
rounds_in <- function(i) if (is.null(rounds)) NULL else rounds[rounds$process == i, ]
# the 2-thread fits of rounds d, which carry the probes around them
two_thread_fits <- function(d) if (is.null(d)) NULL else d[d$threads == 2L, ]
probed_in <- function(i) two_thread_fits(rounds_in(i))
# the times of the fits of rounds d at th threads, in round order
times_at <- function(d, th, sep) paste(fmt_time(d$time[d$threads == th]), collapse = sep)
fmt_pair <- function(a, b, f) ifelse(is.na(a) | is.na(b), "-", paste0(sprintf(f, a), "/", sprintf(f, b)))
# round trips before/after, in nanoseconds
fmt_trips <- function(m) if (is.null(m)) "-" else
  paste(fmt_pair(m$trip_before, m$trip_after, "%.0f"), collapse = ", ")
fmt_kernel <- function(m) if (is.null(m)) "-" else
  paste(fmt_pair(m$kernel_before, m$kernel_after, "%.2fx"), collapse = ", ")
# each round with both counts, in round order: its ratio (1 thread over 2),
# and where the host had the two threads, from the round trips just before
# and after its 2-thread fit: "close" (both under trip_apart ns, as on one
# die), "apart" (both at or over it), else "moved" ("unknown" without the
# probe)
trip_apart <- 250
rounds_of <- function(d) {
  none <- data.frame(ratio = numeric(), place = character())
  if (is.null(d) || !nrow(d)) return(none)
  per_round <- lapply(split(d, d$round), function(x) {
    if (!all(1:2 %in% x$threads)) return(NULL)
    two <- x[x$threads == 2L, ][1, ]
    trips <- c(two$trip_before, two$trip_after)
    place <- if (anyNA(trips)) "unknown"
      else if (all(trips < trip_apart)) "close"
      else if (all(trips >= trip_apart)) "apart"
      else "moved"
    data.frame(ratio = x$time[x$threads == 1L][1] / two$time, place = place)
  })
  do.call(rbind, c(list(none), per_round))
}
process_rounds <- lapply(seq_along(alt_runs), function(i) rounds_of(rounds_in(i)))
process_ratios <- lapply(process_rounds, `[[`, "ratio")
round_ratios <- unlist(process_ratios)
round_places <- unlist(lapply(process_rounds, `[[`, "place"))
# the rounds' ratios by placement, for the goal line
fmt_placement <- function(place, label) {
  r <- round_ratios[round_places == place]
  if (!length(r)) return(sprintf("%s: no round", label))
  sprintf("%s: median %.2fx, %d of %d rounds at 1.7x or more", label, stats::median(r),
          sum(r >= 1.7), length(r))
}
fmt_median <- function(r) if (length(r)) sprintf("%.2fx", stats::median(r)) else "-"
for (i in seq_along(alt_runs)) {
  d <- rounds_in(i)
  if (is.null(d) || !nrow(d)) next
  say("  process %d in turn: 1 thread %s, 2 threads %s", i,
      times_at(d, 1L, " "), times_at(d, 2L, " "))
  say("  around each 2-thread fit: round trip %s ns; compute kernel on 2 threads %s",
      fmt_trips(probed_in(i)), fmt_kernel(probed_in(i)))
}
form_ratio <- speed_up(mid$Q2, mid$data2)
thread_ratio <- speed_up(alt1, alt2)
same_bits <- if (is.null(mid$data2$weights) || is.null(rounds) ||
                any(vapply(alt_runs, function(r) is.null(r$weights), NA))) NA else
  all(vapply(alt_runs, function(r) identical(r$weights, mid$data2$weights), NA)) &&
  all(rounds$same)
say("data form over Q form: %s; 2 threads over 1: %s; identical weights: %s",
    fmt_ratio(form_ratio, mid$Q2), fmt_ratio(thread_ratio, alt1), yes_no(same_bits))

# ---- figure 3: one thread against two on the wider panel ------------------------------
# One process, 1 and 2 threads in turn as above (up to four rounds).
wide_job <- c(path_job(wide_panel, "data", 1L, runs = 4L, keep_weights = TRUE),
              list(alternate = c(1L, 2L), ceiling_lib = ceiling_lib))
say("wide panel: %s, then 2 threads and 1 in turn", path_call(wide_job))
wide <- run_path(wide_job)
wide$weights <- NULL
wide1 <- by_count(wide, wide$rounds, 1L)
wide2 <- by_count(wide, wide$rounds, 2L)
wide_ratios <- rounds_of(wide$rounds)$ratio
wide_probed <- two_thread_fits(wide$rounds)
wide_same <- if (is.null(wide$rounds)) NA else all(wide$rounds$same)
say("  1 thread %s, 2 threads %s; ratios %s; round trips %s ns; identical weights: %s",
    times_at(wide$rounds, 1L, " "), times_at(wide$rounds, 2L, " "),
    paste(sprintf("%.2fx", wide_ratios), collapse = " "), fmt_trips(wide_probed),
    yes_no(wide_same))
load_end <- if (file.exists("/proc/loadavg")) readLines("/proc/loadavg") else NA

# ---- report -------------------------------------------------------------------
cpuinfo <- if (file.exists("/proc/cpuinfo")) readLines("/proc/cpuinfo") else character()
model <- sub(".*:\\s*", "", grep("^model name", cpuinfo, value = TRUE)[1])
head_sha <- tryCatch(system2("git", c("-C", shQuote(root), "rev-parse", "--short", "HEAD"),
                             stdout = TRUE), error = function(e) "?")
openmp <- unique(unlist(lapply(c(list(large, large_default, wide), mid), `[[`, "openmp_threads")))
omp_env <- vapply(c("OMP_THREAD_LIMIT", "OMP_NUM_THREADS", "OMP_WAIT_POLICY",
                    "GOMP_SPINCOUNT", "_R_CHECK_LIMIT_CORES_"),
                  Sys.getenv, "")
omp_env <- omp_env[nzchar(omp_env)]

path_row <- function(label, r, panel) {
  sprintf("| %s | %d | %d | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |",
          label, panel$K, panel$J, t_text(r, panel), path_time(r), best_time(r),
          fmt_e(r$rel_gap), fmt_e(r$bench_rel_gap), status_counts(r),
          if (is.null(r$iterations)) "-" else format(sum(r$iterations)),
          fmt_time(if (is.null(r$build_time)) NA else r$build_time),
          if (is.null(r$peak)) "-" else sprintf("%s (%s)", fmt_bytes(r$peak), r$peak_source),
          fmt_bytes(if (is.null(r$data_bytes)) NA else r$data_bytes))
}
table_head <- c(
  "| path | K | J | T_k | fit time | best run | max relative gap | recomputed | status per grid value | iterations | panel drawn in | peak memory | data R holds |",
  "|:---|---:|---:|---:|---:|---:|---:|---:|:---|---:|---:|---:|---:|")

large_ok <- if (large$capped || large$failed) FALSE else
  large$time < goal_seconds && max_gap(large) <= 1e-10 && large$peak < goal_bytes
large_figures <- if (large$capped || large$failed)
  sprintf("%s%s", path_time(large), if (!is.null(large$peak) && !is.na(large$peak))
    sprintf(", peak memory %s when stopped", fmt_bytes(large$peak)) else "") else
  sprintf("%s, max relative gap %s, peak memory %s", fmt_time(large$time),
          fmt_e(large$rel_gap), fmt_bytes(large$peak))

md <- c("<!-- begin: bench/scale.R -->",
        "## Scale: data form and threads",
        "",
        sprintf("Run %s UTC%s. CPU: %s, %d logical CPUs (load average at start %s, at end %s). R %s. Working tree at %s; OpenMP thread limit seen by the package: %s%s. Every path runs in a process of its own, time cap %g s per process (a capped path shows \"> cap\").",
                format(Sys.time(), tz = "UTC", "%Y-%m-%d %H:%M"),
                if (quick) " (--quick: small sizes, a smoke test)" else "",
                model, parallel::detectCores(),
                sub("^(\\S+ \\S+ \\S+).*", "\\1", load_start),
                sub("^(\\S+ \\S+ \\S+).*", "\\1", load_end),
                getRversion(), head_sha[1], paste(openmp, collapse = ", "),
                if (length(omp_env)) sprintf(" (%s)", paste(names(omp_env), omp_env, sep = "=", collapse = ", ")) else "",
                cap),
        "",
        sprintf("Command: `%s`. Each process runs one of the calls below (`synthetic_panel()` from bench/panels.R, bench/scale-child.R): it draws the panel, fits the default grid (20 values), and times the `tavlorn()` call alone.", command_line),
        "",
        "Panels: `synthetic_panel()`, the generator of bench/engine.R's synthetic case, with its defaults: J positive random-walk series in levels on three common factors (strongly collinear), each unit a window of T_k consecutive times (staggered when a spread is given), its response a sparse simplex mix (a shared and an own part) plus noise 0.01; every Q_k has rank at most T_k < J.",
        "",
        sprintf("Max relative gap: the package's certificate (`fit$rel_gap`, largest over the grid); recomputed: the same Frank-Wolfe gap computed by the benchmark from the data (Q_k w = X_k'(X_k w) / T_k), outside the timed run. Status: `fit$status` (0 certified, 1 at the `max_steps` cap, 2 rounding gave no further progress). Iterations: the active-set iterations summed over the grid. Peak memory: the whole R process (R itself, the panel, the fit), %s. Data R holds: sum of T_k x J x 8 bytes.", memory_source),
        "",
        sprintf("### K = %d, J = %d, data form, 2 threads", large_panel$K, large_panel$J), "",
        sprintf("`%s`", path_call(large_job)), "",
        table_head,
        path_row("data form, 2 threads", large, large_panel),
        path_row(sprintf("data form, default threads (%s)", format(large_default$threads)),
                 large_default, large_panel),
        "",
        sprintf("The second row is `%s`: `tavlorn_threads()`, half the logical CPUs. Its weights identical to the first row's (`identical()`): %s.",
                path_call(large_default_job), yes_no(large_same)),
        "",
        sprintf("### K = %d, J = %d, T_k = %d: data form against Q form, 1 thread against 2",
                mid_panel$K, mid_panel$J, mid_panel$t_mean), "",
        "Up to three runs per path (while the runs stay within min(cap / 2, 120 s)); fit time is the median, ratios are of the best runs. The Q form's panel time includes forming the K matrices Q_k.",
        "",
        paste0("- ", vapply(mid_jobs, function(s) sprintf("`%s`%s", path_call(s),
                                                          if (is.null(s$alternate)) "" else ", then with 2 threads and 1 in turn in the same process"), "")), "",
        table_head,
        path_row("data form, 2 threads", mid$data2, mid_panel),
        path_row("Q form, 2 threads", mid$Q2, mid_panel),
        path_row("data form, 1 thread (in turn with 2)", alt1, mid_panel),
        path_row("data form, 2 threads (in turn with 1)", alt2, mid_panel),
        "",
        sprintf("The last two rows pool %d processes, one after the other, each of which fitted the panel with 1 thread, then with 2 threads and 1 in turn (%s rounds). Each process starts a worker thread of its own; on a virtual machine the host decides which physical cores it and the calling thread get, and may move them within a run. Just before and just after each 2-thread fit (before/after, in round order) the process measured what its two threads could do (bench/ceiling.cpp, on the package's worker threads, which the fits use): the round trip of one cache line between them, and a compute kernel on data of each thread's own, nothing shared, run on 2 threads against 1 (2.00x is two free cores). The fits on 2 threads share their units' data and meet at the end of every loop over the units, so that they are faster where the round trip is short.",
                length(alt_runs),
                paste(vapply(alt_runs, function(r) format(if (is.null(r$rounds)) 0L else max(r$rounds$round)), ""), collapse = ", ")),
        "",
        "| process | times with 1 thread | times with 2 threads | each round's ratio (1 thread over 2) | median ratio | round trip (ns) | compute kernel |",
        "|---:|:---|:---|:---|---:|:---|:---|",
        vapply(seq_along(alt_runs), function(i) {
          d <- rounds_in(i)
          if (is.null(d) || !nrow(d)) return(sprintf("| %d | - | - | - | - | - | - |", i))
          r <- process_ratios[[i]]
          sprintf("| %d | %s | %s | %s | %s | %s | %s |", i,
                  times_at(d, 1L, ", "), times_at(d, 2L, ", "),
                  if (length(r)) paste(sprintf("%.2fx", r), collapse = ", ") else "-",
                  fmt_median(r), fmt_trips(probed_in(i)),
                  fmt_kernel(probed_in(i)))
        }, ""),
        "",
        "| comparison | speed-up (best runs) | identical weights (`identical()`) |",
        "|:---|---:|:---|",
        sprintf("| data form over Q form, 2 threads | %s | - |", fmt_ratio(form_ratio, mid$Q2)),
        sprintf("| 2 threads over 1, data form, in turn | %s (median of the rounds' ratios %s) | %s |",
                fmt_ratio(thread_ratio, alt1),
                if (length(round_ratios)) sprintf("%.2fx", stats::median(round_ratios)) else "-",
                yes_no(same_bits)),
        "")
md <- c(md,
        sprintf("### K = %d, J = %d, T_k = %d: 1 thread against 2 on a wider panel",
                wide_panel$K, wide_panel$J, wide_panel$t_mean), "",
        "With thousands of weights the supports spread over more positions, and the coupled solves factorise dense systems of that many shared positions; the factorisation runs on the threads too, with the same bits. One process fitted the panel with 1 thread, then with 2 threads and 1 in turn, probed around each 2-thread fit as above.",
        "",
        sprintf("`%s`, then with 2 threads and 1 in turn in the same process", path_call(wide_job)), "",
        table_head,
        path_row("data form, 1 thread (in turn with 2)", wide1, wide_panel),
        path_row("data form, 2 threads (in turn with 1)", wide2, wide_panel),
        "",
        "| times with 1 thread | times with 2 threads | each round's ratio (1 thread over 2) | median ratio | round trip (ns) | identical weights (`identical()`) |",
        "|:---|:---|:---|---:|:---|:---|",
        if (is.null(wide$rounds)) "| - | - | - | - | - | - |" else
          sprintf("| %s | %s | %s | %s | %s | %s |",
                  times_at(wide$rounds, 1L, ", "), times_at(wide$rounds, 2L, ", "),
                  if (length(wide_ratios)) paste(sprintf("%.2fx", wide_ratios), collapse = ", ") else "-",
                  fmt_median(wide_ratios), fmt_trips(wide_probed), yes_no(wide_same)),
        "")
warns <- unique(unlist(lapply(c(list(large, large_default, wide), mid), `[[`, "warnings")))
if (length(warns))
  md <- c(md, "Warnings of the paths:", "", paste0("- ", warns), "")
md <- c(md, "### Goals", "",
        sprintf("- K = %d, J = %d certified under %d s with 2 threads and under %g GB: %s (%s)",
                large_panel$K, large_panel$J, goal_seconds, goal_bytes / 1e9,
                yes_no(large_ok), large_figures),
        sprintf("- data form >= 5x faster than Q form at K = %d, J = %d: %s (%s)",
                mid_panel$K, mid_panel$J,
                yes_no(if (is.na(form_ratio)) NA else form_ratio >= 5),
                fmt_ratio(form_ratio, mid$Q2)),
        sprintf("- 2 threads >= 1.7x faster than 1: in the best runs %s (%s); in the median of the rounds of all processes %s; identical bits: %s",
                yes_no(if (is.na(thread_ratio)) NA else thread_ratio >= 1.7),
                fmt_ratio(thread_ratio, alt1),
                if (length(round_ratios))
                  sprintf("%s (%.2fx, %d of %d rounds at 1.7x or more; median per process %s)",
                          yes_no(stats::median(round_ratios) >= 1.7), stats::median(round_ratios),
                          sum(round_ratios >= 1.7), length(round_ratios),
                          paste(vapply(process_ratios, fmt_median, ""), collapse = ", "))
                else "- (no rounds)",
                yes_no(same_bits)),
        if (length(round_places))
          sprintf("- the same rounds by where the host had the two threads (round trips before and after the 2-thread fit): %s; %s; %s",
                  fmt_placement("close", sprintf("close together (both under %d ns)", trip_apart)),
                  fmt_placement("apart", sprintf("apart (both %d ns or more)", trip_apart)),
                  fmt_placement("moved", "moved between the two probes")),
        if (quick) "- (--quick: the goals are stated for the full sizes; these lines only exercise the harness)",
        "<!-- end: bench/scale.R -->")

write_section(md, out_file)
unlink(work, recursive = TRUE)
