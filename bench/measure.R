# The measurements, run by bench/run.R in a process whose BLAS is the one to
# compare with. Arguments: the library with the working tree, the library
# with the earlier package ("" for none), the Markdown file to write.

args <- commandArgs(trailingOnly = TRUE)
new_lib <- args[1]
base_lib <- if (length(args) >= 2 && nzchar(args[2])) args[2] else NA
out_file <- args[3]
file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
bench_dir <- dirname(normalizePath(sub("^--file=", "", file_arg[1])))
source(file.path(bench_dir, "problems.R"))

suppressPackageStartupMessages({
  library(bench)
  library(quadprog)
})
options(matprod = "blas")

# The routine of the working tree's package; the earlier package runs in
# child processes (run_base below).
load_fit <- function(lib) {
  ns <- loadNamespace("tavlorn", lib.loc = lib)
  get("fit_all_lams_cpp", envir = ns)
}
fit_new <- load_fit(new_lib)

say <- function(...) cat(sprintf(...), "\n", sep = "")
seconds <- function(x) as.numeric(x)
fmt_time <- function(s) {
  ifelse(s < 1e-3, sprintf("%.2f us", s * 1e6),
         ifelse(s < 1, sprintf("%.2f ms", s * 1e3), sprintf("%.2f s", s)))
}
# Median and best (minimum) time of repeated runs. This machine may be shared:
# the minimum is the least disturbed run, the median the typical one.
timing <- function(expr_fun, min_time = 0.3, min_iter = 3, max_iter = 1e5) {
  b <- bench::mark(expr_fun(), min_time = min_time, min_iterations = min_iter,
                   max_iterations = max_iter, check = FALSE, memory = FALSE,
                   filter_gc = FALSE)
  c(median = seconds(b$median), best = seconds(b$min))
}

# ---- the machine ------------------------------------------------------------
cpuinfo <- if (file.exists("/proc/cpuinfo")) readLines("/proc/cpuinfo") else character()
model <- sub(".*:\\s*", "", grep("^model name", cpuinfo, value = TRUE)[1])
flags <- strsplit(sub(".*:\\s*", "", grep("^flags", cpuinfo, value = TRUE)[1]), " ")[[1]]
n_cpu <- length(grep("^processor", cpuinfo))
# The library picks the widest instruction set the CPU reports, in this order.
kernel_path <- if ("avx512f" %in% flags) "avx512" else if ("avx2" %in% flags) "avx2" else
  if (R.version$arch %in% c("x86_64", "amd64")) "sse2" else "plain"
blas <- unname(extSoftVersion()["BLAS"])
say("CPU: %s (%d logical CPUs), kernel path %s", model, n_cpu, kernel_path)
say("R's BLAS: %s (OPENBLAS_NUM_THREADS=%s)", blas, Sys.getenv("OPENBLAS_NUM_THREADS"))

# The earlier package runs in a child process with the same BLAS: the two
# builds of one package cannot share a session. It receives problems through
# an RDS file and returns the median time and the result.
run_base <- function(problem_file, call_args, min_time, min_iter) {
  res_file <- tempfile(fileext = ".rds")
  script <- tempfile(fileext = ".R")
  writeLines(c(
    sprintf("ns <- loadNamespace('tavlorn', lib.loc = %s)", deparse(base_lib)),
    "fit <- get('fit_all_lams_cpp', envir = ns)",
    sprintf("a <- readRDS(%s)", deparse(problem_file)),
    "f <- function() do.call(fit, a)",
    "r <- f()",
    sprintf("b <- bench::mark(f(), min_time = %g, min_iterations = %d, check = FALSE, memory = TRUE, filter_gc = FALSE)",
            min_time, min_iter),
    sprintf("saveRDS(list(time = as.numeric(b$median), best = as.numeric(b$min), mem = as.numeric(b$mem_alloc), result = r), %s)",
            deparse(res_file))), script)
  st <- system2(file.path(R.home("bin"), "Rscript"), shQuote(script))
  if (st != 0) return(NULL)
  readRDS(res_file)
}

md <- c("# Benchmark results", "",
        sprintf("Run %s UTC. CPU: %s, %d logical CPUs. Kernel path taken: %s.",
                format(Sys.time(), tz = "UTC", "%Y-%m-%d %H:%M"), model, n_cpu,
                kernel_path),
        sprintf("R %s; R's BLAS for `Q %%*%% y`: `%s`, OPENBLAS_NUM_THREADS=%s, `options(matprod = \"blas\")`.",
                getRversion(), blas, Sys.getenv("OPENBLAS_NUM_THREADS")),
        "Times are wall clock, single thread, from repeated runs (bench::mark): the median, and where shown the best run, which is the least disturbed by other processes on a shared machine.",
        "")

# ---- 1: time per iteration against R's matrix-vector product ---------------
say("1/3: time per iteration")
p1 <- data.frame()
for (J in c(16, 64, 256, 1000, 3000)) {
  prob <- make_single(J, "dense", 100 + J)
  it <- as.integer(max(100, min(50000, round(5e7 / J^2))))
  y <- rep(1 / J, J)
  Q <- prob$Q
  # K = 1 and an empty grid: the separate fit and the pooled fit (the same
  # problem) each run exactly `it` iterations, since tol = 0.
  call_args <- list(list(Q), list(prob$c), prob$L, Q, prob$c, prob$L,
                    numeric(0), it, 0, 1L, 0, 1L)
  f_new <- function() do.call(fit_new, call_args)
  t_new <- timing(f_new, min_time = 0.5) / (2 * it)
  t_blas <- timing(function() Q %*% y, min_time = 0.5)
  # Share of non-zero weights in the answer after `it` iterations.
  ans <- fit_new(list(Q), list(prob$c), prob$L, Q, prob$c, prob$L, 0, it, 0,
                 1L, 0, 1L)
  t_base <- NA
  if (!is.na(base_lib)) {
    pf <- tempfile(fileext = ".rds")
    saveRDS(call_args, pf)
    rb <- run_base(pf, call_args, 0.3, 2)
    if (!is.null(rb)) t_base <- rb$time / (2 * it)
  }
  p1 <- rbind(p1, data.frame(J = J, iterations = it, nonzero = mean(ans > 0),
                             t_new = t_new[["median"]], b_new = t_new[["best"]],
                             t_blas = t_blas[["median"]], b_blas = t_blas[["best"]],
                             t_base = t_base))
  say("  J = %d: %s per iteration, Q %%*%% y %s, ratio %.2f (best %.2f)", J,
      fmt_time(t_new[["median"]]), fmt_time(t_blas[["median"]]),
      t_new[["median"]] / t_blas[["median"]], t_new[["best"]] / t_blas[["best"]])
}
md <- c(md, "## Time per solver iteration against `Q %*% y`", "",
        "Dense-answer problems (every weight positive), one unit, empty grid, `tol = 0` so that exactly `max_iter` iterations run in each of the two solves (separate and pooled fit); time per iteration = call time / (2 `max_iter`), the call's fixed costs included. An iteration is the product, the sort of J values and the linear work.",
        "",
        "| J | iterations per solve | non-zero weights | per iteration | `Q %*% y` (BLAS) | ratio to BLAS | best runs: per iteration, BLAS, ratio | earlier package per iteration | speed-up |",
        "|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
        sprintf("| %d | %d | %.0f%% | %s | %s | %.2f | %s, %s, %.2f | %s | %s |", p1$J,
                p1$iterations, 100 * p1$nonzero, fmt_time(p1$t_new),
                fmt_time(p1$t_blas), p1$t_new / p1$t_blas,
                fmt_time(p1$b_new), fmt_time(p1$b_blas), p1$b_new / p1$b_blas,
                ifelse(is.na(p1$t_base), "-", fmt_time(p1$t_base)),
                ifelse(is.na(p1$t_base), "-", sprintf("%.1fx", p1$t_base / p1$t_new))),
        "")

# ---- 2: whole paths ---------------------------------------------------------
say("2/3: whole paths")
lams <- c(0, 10^seq(-4, 1, length.out = 18), Inf)
configs <- list(c(20, 200), c(50, 100), c(200, 50), c(500, 20), c(1000, 5))
p2 <- data.frame()
for (cfg in configs) {
  J <- cfg[1]; K <- cfg[2]
  prob <- make_path_problem(J, K, 200 + J)
  call_args <- list(prob$Q_list, prob$c_list, prob$L_vec, prob$Q_pool,
                    prob$c_pool, prob$L_pool, lams, 5000L, 1e-9, 50L, 1e-7,
                    500L)
  r_new <- do.call(fit_new, call_args)
  b <- bench::mark(do.call(fit_new, call_args), min_time = 1, min_iterations = 2,
                   max_iterations = 20, check = FALSE, memory = TRUE,
                   filter_gc = FALSE)
  t_new <- seconds(b$median)
  b_new <- seconds(b$min)
  mem_new <- as.numeric(b$mem_alloc)
  t_base <- NA; b_base <- NA; mem_base <- NA; same <- NA
  if (!is.na(base_lib)) {
    pf <- tempfile(fileext = ".rds")
    saveRDS(call_args, pf)
    rb <- run_base(pf, call_args, 0, if (J == 200 && K == 50) 2 else 1)
    if (!is.null(rb)) {
      t_base <- rb$time; b_base <- rb$best; mem_base <- rb$mem
      same <- identical(r_new, rb$result, num.eq = FALSE)
    }
  }
  p2 <- rbind(p2, data.frame(J = J, K = K, t_new = t_new, b_new = b_new,
                             mem_new = mem_new, t_base = t_base,
                             b_base = b_base, mem_base = mem_base,
                             nonzero = mean(r_new > 0), same = same))
  say("  J = %d, K = %d: %s (earlier package %s)", J, K, fmt_time(t_new),
      fmt_time(t_base))
}
fmt_mem <- function(b) ifelse(is.na(b), "-", format(structure(b, class = "bench_bytes")))
md <- c(md, "## Whole penalty paths", "",
        "K units, each a least-squares problem in J weights with sparse answers around a shared part; 20 grid values (0, 18 values from 1e-4 to 10, Inf), `max_iter` 5000, `tol` 1e-9, `max_outer` 50, `tol_outer` 1e-7, `max_iter_inner` 500. Memory: what R allocates during the call (bench's `mem_alloc`; the C++ working arrays are not counted there, and are O(J) per solve plus O(K J) flags).",
        "",
        "| J | K | time | R memory | earlier package | its R memory | speed-up | identical bits | non-zero weights |",
        "|---:|---:|---:|---:|---:|---:|---:|:---:|---:|",
        sprintf("| %d | %d | %s | %s | %s | %s | %s | %s | %.0f%% |", p2$J, p2$K,
                fmt_time(p2$t_new), fmt_mem(p2$mem_new),
                ifelse(is.na(p2$t_base), "-", fmt_time(p2$t_base)),
                fmt_mem(p2$mem_base),
                ifelse(is.na(p2$t_base), "-", sprintf("%.1fx", p2$t_base / p2$t_new)),
                ifelse(is.na(p2$same), "-", ifelse(p2$same, "yes", "NO")),
                100 * p2$nonzero),
        "")

# ---- 3: single units against an exact QP solver -----------------------------
say("3/3: single units against solve.QP")
objective <- function(Q, c, w) sum(w * drop(Q %*% w)) - 2 * sum(c * w)
p3 <- data.frame()
for (answer in c("dense", "sparse", "mixed")) {
  for (J in c(20, 50, 100, 200, 500, 1000)) {
    prob <- make_single(J, answer, 300 + J)
    Q <- prob$Q; cc <- prob$c
    # The pooled slot holds a zero problem, which stops after one iteration,
    # so the call's time is that of the one solve; lams = 0 returns it.
    Z <- matrix(0, J, J); z <- numeric(J)
    f_pkg <- function() fit_new(list(Q), list(cc), prob$L, Z, z, 1, 0,
                                100000L, 1e-9, 1L, 0, 1L)
    A <- cbind(1, diag(J)); b0 <- c(1, numeric(J))
    f_qp <- function() solve.QP(2 * Q, 2 * cc, A, b0, meq = 1)$solution
    w_pkg <- f_pkg()[1, 1, ]
    w_qp <- f_qp()
    long <- J >= 500
    t_pkg <- timing(f_pkg, min_time = 0.3, min_iter = 3, max_iter = 2e4)
    t_qp <- timing(f_qp, min_time = if (long) 0 else 0.3,
                   min_iter = if (long) 2 else 3, max_iter = 2e4)
    f_pkg_val <- objective(Q, cc, w_pkg)
    f_qp_val <- objective(Q, cc, w_qp)
    p3 <- rbind(p3, data.frame(answer = answer, J = J,
                               t_pkg = t_pkg[["median"]], b_pkg = t_pkg[["best"]],
                               t_qp = t_qp[["median"]], b_qp = t_qp[["best"]],
                               gap = f_pkg_val - f_qp_val,
                               rel_gap = (f_pkg_val - f_qp_val) / abs(f_qp_val),
                               nonzero = sum(w_pkg > 0)))
    say("  %s J = %d: package %s, solve.QP %s", answer, J,
        fmt_time(t_pkg[["median"]]), fmt_time(t_qp[["median"]]))
  }
}
md <- c(md, "## One unit against an exact QP solver (quadprog's `solve.QP`)", "",
        "The same problem (minimise w'Qw - 2c'w on the simplex) given to `solve.QP` (D = 2Q, d = 2c, one equality and J bounds) and to the package (`tol` 1e-9 from the uniform start, `max_iter` 100000). Problems: `dense` has every weight of the answer positive (n = 2J + 50 rows, little noise), `sparse` a few, `mixed` the dense truth with n = J + 50 rows and more noise (worse conditioned, more iterations; some weights end at zero). The objective gap is f(package) - f(solve.QP); negative means the package's answer is lower.",
        "",
        "| answer | J | non-zero weights | package | `solve.QP` | package / `solve.QP` | best runs: package / `solve.QP` | objective gap | relative gap |",
        "|:---|---:|---:|---:|---:|---:|---:|---:|---:|",
        sprintf("| %s | %d | %d | %s | %s | %.2f | %.2f | %.1e | %.1e |", p3$answer, p3$J,
                p3$nonzero, fmt_time(p3$t_pkg), fmt_time(p3$t_qp),
                p3$t_pkg / p3$t_qp, p3$b_pkg / p3$b_qp, p3$gap, p3$rel_gap),
        "")

# ---- goals -------------------------------------------------------------------
pass <- function(ok) ifelse(is.na(ok), "not measured", ifelse(ok, "met", "NOT met"))
g1 <- p1[p1$J %in% c(256, 1000), ]
g2 <- p3[p3$answer %in% c("dense", "sparse"), ]
g2_ratio <- g2$t_pkg / g2$t_qp
g2_best <- g2$b_pkg / g2$b_qp
mx <- p3[p3$answer == "mixed", ]
g3 <- p2[p2$J == 200 & p2$K == 50, ]
g3_ratio <- g3$t_base / g3$t_new
worst <- function(r, d) sprintf("%.2fx (%s J = %d)", max(r), d$answer[which.max(r)], d$J[which.max(r)])
md <- c(md, "## Goals", "",
        "Judged on the medians; the best runs are shown beside them.", "",
        "| goal | median runs | best runs | result |",
        "|:---|:---|:---|:---|",
        sprintf("| per iteration at J = %d no more than 1.2x `Q %%*%% y` | %.2fx | %.2fx | %s |",
                g1$J, g1$t_new / g1$t_blas, g1$b_new / g1$b_blas,
                pass(g1$t_new / g1$t_blas <= 1.2)),
        sprintf("| one unit faster than `solve.QP`, J = 20..1000, dense and sparse answers: worst package / `solve.QP` | %s | %s | %s |",
                worst(g2_ratio, g2), worst(g2_best, g2), pass(all(g2_ratio < 1))),
        sprintf("| (the same on the worse conditioned `mixed` problems) | %s | %s | %s |",
                worst(mx$t_pkg / mx$t_qp, mx), worst(mx$b_pkg / mx$b_qp, mx),
                pass(all(mx$t_pkg / mx$t_qp < 1))),
        sprintf("| whole path J = 200, K = 50, 20 values at least 3x faster than the earlier package | %s | %s | %s |",
                ifelse(is.na(g3_ratio), "-", sprintf("%.1fx", g3_ratio)),
                ifelse(is.na(g3_ratio), "-", sprintf("%.1fx", g3$b_base / g3$b_new)),
                pass(g3_ratio >= 3)),
        sprintf("| identical bits to the earlier package on every whole path | %s | | %s |",
                ifelse(all(is.na(p2$same)), "-", sprintf("%d of %d", sum(p2$same, na.rm = TRUE), nrow(p2))),
                pass(if (all(is.na(p2$same))) NA else all(p2$same))),
        "")
writeLines(md, out_file)
say("done")
