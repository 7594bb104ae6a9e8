# Default path of tavlorn() on rank-deficient panels, side by side with
# quadprog's dense joint QP and with the package as it stood at an earlier
# commit, with certificates computed here (bench/reference.R), not taken
# from the package.
#
#   Rscript bench/engine.R [--quick] [--cap=SECONDS] [--out=FILE] [--base-lib=DIR]
#
# --quick      small versions of every case, a smoke test of the harness
#              (its report goes to standard output unless --out is given)
# --cap        time cap of one path, in seconds (600; 60 with --quick)
# --out        Markdown file to write; without --quick the default is
#              bench/results.md, where the section between this script's
#              markers is replaced (or appended)
# --base-lib   a library that already holds the earlier package

baseline_commit <- "f4f4a2d"

file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
bench_dir <- dirname(normalizePath(sub("^--file=", "", file_arg[1])))
root <- dirname(bench_dir)
source(file.path(bench_dir, "report.R"))
args <- commandArgs(trailingOnly = TRUE)
quick <- "--quick" %in% args
cap <- as.numeric(flag_value(args, "cap", if (quick) 60 else 600))
out_file <- flag_value(args, "out", if (quick) "" else file.path(bench_dir, "results.md"))
base_lib <- flag_value(args, "base-lib", NA_character_)


source(file.path(root, "tools", "setup.R"))
source(file.path(bench_dir, "commit.R"))
private_lib <- use_private_library(root)
install_missing(c(Rcpp = "1.0.13", quadprog = "", plm = "", gapminder = ""),
                private_lib)

work <- tempfile("tavlorn-engine-")
dir.create(work)
say("installing the working tree")
new_lib <- install_tavlorn(root, file.path(work, "lib-new"))
if (is.na(base_lib)) {
  say("installing the package as of commit %s", baseline_commit)
  base_lib <- install_tavlorn_commit(root, baseline_commit,
                                     file.path(work, "lib-base"), work)
  if (is.na(base_lib))
    say("commit %s not available: no comparison with it", baseline_commit)
}
.libPaths(c(new_lib, .libPaths()))
suppressPackageStartupMessages(library(tavlorn, lib.loc = new_lib))
has_engine <- "engine" %in% names(formals(tavlorn::tavlorn))

source(file.path(bench_dir, "problems.R"))
source(file.path(bench_dir, "panels.R"))
source(file.path(bench_dir, "reference.R"))

# ---- running paths ----------------------------------------------------------
# One path in a child process (bench/path-child.R) with the time cap on the
# child (repeats included); capped = TRUE and no result when its first run
# did not finish within the cap (failed = TRUE: it stopped with an error).
run_path <- function(lib, path_args, lams = NULL, min_runs = 1L) {
  input <- tempfile(fileext = ".rds", tmpdir = work)
  output <- tempfile(fileext = ".rds", tmpdir = work)
  saveRDS(list(args = path_args, lams = lams, min_runs = min_runs), input,
          compress = FALSE)
  st <- suppressWarnings(system2(
    file.path(R.home("bin"), "Rscript"),
    shQuote(c(file.path(bench_dir, "path-child.R"), lib, input, output)),
    timeout = cap))
  unlink(input)
  # The child writes its result after every run: a result means the path
  # finished at least once within the cap.
  if (!file.exists(output))
    return(list(capped = TRUE, failed = st != 124))
  res <- readRDS(output)
  unlink(output)
  c(res, capped = FALSE, failed = FALSE)
}

best_time <- function(r) if (is.null(r) || r$capped) NA else r$best
path_time <- function(r) {
  if (is.null(r)) "not run" else if (isTRUE(r$failed)) "failed" else
    if (r$capped) sprintf("> %g s (cap)", cap) else fmt_time(r$time)
}
# Speed-up of fast over slow; a capped slow path counts as the cap.
ratio <- function(slow, fast) {
  if (is.null(slow) || is.null(fast) || isTRUE(fast$capped)) return("-")
  t_slow <- if (isTRUE(slow$capped)) cap else slow$time
  if (is.na(t_slow)) return("-")
  r <- t_slow / fast$time
  sprintf("%s%s", if (isTRUE(slow$capped)) "> " else "",
          if (r < 10) sprintf("%.2fx", r) else sprintf("%.0fx", r))
}
fmt_e <- function(x) ifelse(is.na(x), "-", sprintf("%.1e", x))
shape_text <- function(s) sprintf("%d | %d | %d-%d", s$K, s$J, s$T_range[1], s$T_range[2])

# The default grid as ?tavlorn documents it: 0, 18 values from 1e-4 to 100
# times the mean of the units' largest eigenvalues, Inf.
documented_grid <- function(problem) {
  top <- vapply(problem$Q, function(Q)
    max(eigen(Q, symmetric = TRUE, only.values = TRUE)$values), 0)
  scale <- mean(pmax(top, 0))
  if (!(scale > 0)) scale <- 1
  c(0, scale * 10^seq(-4, 2, length.out = 18), Inf)
}

# Certificates of a path's run, or NULL when it did not finish.
run_certificates <- function(problem, r, lams) {
  if (is.null(r) || r$capped) NULL else certify_path(problem, r$weights, lams)
}
max_or_na <- function(x) if (is.null(x) || all(is.na(x))) NA else max(x, na.rm = TRUE)

# ---- the compared cases -------------------------------------------------------
cases <- if (quick) list(
  list(name = "US states (plm Produc)", build = function() produc_problem(TRUE), alone = TRUE),
  list(name = "countries (gapminder)", build = function() gapminder_problem(TRUE), alone = TRUE),
  list(name = "US states (plm Cigar)", build = function() cigar_problem(TRUE)),
  list(name = "synthetic panel", build = function() synthetic_panel(3, 30, 7, 2, seed = 11))
) else list(
  list(name = "US states (plm Produc)", build = function() produc_problem(), alone = TRUE),
  list(name = "countries (gapminder)", build = function() gapminder_problem(), alone = TRUE),
  list(name = "US states (plm Cigar)", build = function() cigar_problem()),
  list(name = "synthetic panel", build = function() synthetic_panel(6, 120, 8, 2, seed = 11))
)

# Each target of a real panel fitted alone (one unit: a user with a single
# target), its default call against one solve.QP of the same problem.
fit_targets_alone <- function(case_name, problem) {
  d <- attr(problem, "data")
  rows <- lapply(seq_along(d$X), function(k) {
    one <- with_matrices(tavlorn_problem(d$X[[k]], d$y[[k]]))
    r <- run_path(new_lib, list(one))
    qp <- qp_single(one$Q[[1]], one$c[[1]])
    qp_F <- if (is.null(qp$solution)) NA else
      certify(one, matrix(qp$solution, 1), 0)[["F"]]
    cert <- run_certificates(one, r, if (r$capped) NULL else r$lams)
    F_new <- if (is.null(cert)) NA else cert[1, "F"]
    data.frame(
      case = case_name, target = names(d$X)[k] %||% as.character(k),
      J = ncol(d$X[[k]]), T = nrow(d$X[[k]]), time = path_time(r),
      qp_time = qp$time, speedup = ratio(list(time = qp$time, capped = FALSE), r),
      rel_gap = max_or_na(cert[, "rel_gap"]),
      excess = (F_new - qp_F) / max(1, abs(qp_F)),
      warned = length(r$warnings) > 0, stringsAsFactors = FALSE)
  })
  do.call(rbind, rows)
}
`%||%` <- function(a, b) if (is.null(a) || !nzchar(a)) b else a

say("tavlorn() of the working tree: engine argument %s",
    if (has_engine) "present" else "absent (today's package: sweeps only)")
case_rows <- list()
details <- list()
alone_rows <- list()
for (case in cases) {
  problem <- with_matrices(case$build())
  shape <- problem_shape(problem)
  say("%s: K = %d, J = %d, T_k %d-%d", case$name, shape$K, shape$J,
      shape$T_range[1], shape$T_range[2])
  new <- run_path(new_lib, list(problem))
  say("  default path: %s", path_time(new))
  # The earlier package and quadprog run on the default path's grid, or on
  # the documented default grid when the default path did not finish.
  lams <- if (!new$capped) new$lams else documented_grid(problem)
  old <- if (!is.na(base_lib)) run_path(base_lib, list(problem), lams)
  say("  commit %s: %s", baseline_commit, path_time(old))
  cert_new <- run_certificates(problem, new, lams)
  cert_old <- run_certificates(problem, old, lams)

  qp_at <- which(is.finite(lams) & lams > 0)
  qp <- qp_path(problem, lams)
  qp_time <- sum(vapply(qp[qp_at], `[[`, 0, "time"))
  say("  quadprog at %d finite positive values: %s", length(qp_at), fmt_time(qp_time))
  qp_cert <- t(vapply(seq_along(lams), function(l) {
    if (is.null(qp[[l]]$W)) return(c(F = NA, gap = NA))
    certify(problem, qp[[l]]$W, lams[l])
  }, numeric(2)))
  qp_rel <- qp_cert[, "gap"] / pmax(1, abs(qp_cert[, "F"]))
  excess <- bound_holds <- NA
  if (!is.null(cert_new)) {
    excess <- (cert_new[, "F"] - qp_cert[, "F"]) / pmax(1, abs(qp_cert[, "F"]))
    # A check of the certificate itself: quadprog's objective is never below
    # the optimum, so the package's excess over it cannot exceed its gap
    # (up to rounding).
    bound_holds <- all(cert_new[, "F"] - qp_cert[, "F"] <=
                         cert_new[, "gap"] + 1e-13 * pmax(1, abs(qp_cert[, "F"])),
                       na.rm = TRUE)
  }
  own_gap <- if (!is.null(new$gap)) max(new$gap) else NA
  case_rows[[case$name]] <- list(
    shape = shape, new = new, old = old,
    qp = list(time = qp_time, capped = FALSE), n_qp = length(qp_at),
    max_gap = max_or_na(cert_new[, "rel_gap"]), max_excess = max_or_na(excess),
    old_gap = max_or_na(cert_old[, "rel_gap"]),
    own_gap = own_gap, bound_holds = bound_holds,
    qp_failed = sum(vapply(qp, function(q) is.null(q$W), TRUE)))
  if (case_rows[[case$name]]$qp_failed > 0)
    say("  quadprog failed at %d grid values", case_rows[[case$name]]$qp_failed)
  column <- function(cert, what) if (is.null(cert)) NA else cert[, what]
  details[[case$name]] <- data.frame(
    lam = lams, rel_gap = column(cert_new, "rel_gap"), F = column(cert_new, "F"),
    F_qp = qp_cert[, "F"], excess = excess, qp_rel_gap = qp_rel,
    qp_time = vapply(qp, `[[`, 0, "time"), ridge = vapply(qp, `[[`, 0, "ridge"),
    old_rel_gap = column(cert_old, "rel_gap"))
  say("  max relative gap %s, worst excess over quadprog %s",
      fmt_e(case_rows[[case$name]]$max_gap), fmt_e(case_rows[[case$name]]$max_excess))
  if (isTRUE(case$alone)) {
    alone <- fit_targets_alone(case$name, problem)
    alone_rows[[case$name]] <- alone
    say("  targets alone: max relative gap %s, %d warned",
        fmt_e(max_or_na(alone$rel_gap)), sum(alone$warned))
  }
}

# ---- the large synthetic case: default path only ------------------------------
big_dims <- if (quick) c(K = 4, J = 40, T = 12) else c(K = 50, J = 1000, T = 20)
big <- with_matrices(synthetic_panel(big_dims[["K"]], big_dims[["J"]], big_dims[["T"]], 0L, seed = 21))
say("synthetic K = %d, J = %d, T_k = %d", big_dims[["K"]], big_dims[["J"]], big_dims[["T"]])
big_run <- run_path(new_lib, list(big))
big_gap <- if (!big_run$capped) max(certify_path(big, big_run$weights, big_run$lams)[, "rel_gap"]) else NA
say("  default path: %s, max relative gap %s", path_time(big_run), fmt_e(big_gap))
rm(big)

# ---- the well-conditioned paths already in bench/ -----------------------------
wc_configs <- if (quick) list(c(20, 200), c(50, 100)) else
  list(c(20, 200), c(50, 100), c(200, 50), c(500, 20), c(1000, 5))
wc <- lapply(wc_configs, function(cfg) {
  prob <- make_path_problem(cfg[1], cfg[2], 200 + cfg[1])
  path_args <- list(prob$Q_list, prob$c_list)
  # At least three runs each: these are compared with each other, on a
  # machine that may be shared.
  new <- run_path(new_lib, path_args, min_runs = 3L)
  old <- if (!is.na(base_lib)) run_path(base_lib, path_args, new$lams, min_runs = 3L)
  gap <- if (!new$capped) {
    p <- list(Q = prob$Q_list, c = prob$c_list)
    max(certify_path(p, new$weights, new$lams)[, "rel_gap"])
  } else NA
  say("well-conditioned J = %d, K = %d: %s (commit %s: %s)", cfg[1], cfg[2],
      path_time(new), baseline_commit, path_time(old))
  list(J = cfg[1], K = cfg[2], new = new, old = old, gap = gap)
})

# ---- report -------------------------------------------------------------------
cpuinfo <- if (file.exists("/proc/cpuinfo")) readLines("/proc/cpuinfo") else character()
model <- sub(".*:\\s*", "", grep("^model name", cpuinfo, value = TRUE)[1])
engine_name <- case_rows[[1]]$new$engine
if (is.null(engine_name)) engine_name <- "unknown"
head_sha <- tryCatch(system2("git", c("-C", shQuote(root), "rev-parse", "--short", "HEAD"),
                             stdout = TRUE), error = function(e) "?")
pass <- function(ok) ifelse(is.na(ok), "not measured", ifelse(ok, "met", "NOT met"))

md <- c("<!-- begin: bench/engine.R -->",
        "## Default path on rank-deficient panels",
        "",
        sprintf("Run %s UTC%s. CPU: %s, %d logical CPUs. Working tree at %s, default engine: %s; earlier package: commit %s. One path per process, time cap %s per path; paths under 1 s are repeated for 3 s (median shown).",
                format(Sys.time(), tz = "UTC", "%Y-%m-%d %H:%M"),
                if (quick) " (--quick: small versions of the cases)" else "",
                model, length(grep("^processor", cpuinfo)), head_sha[1],
                engine_name, baseline_commit, sprintf("%g s", cap)),
        "",
        "Cases: targets fitted over their own pre-periods (T_k rows, staggered) on J candidate series in levels (donors x variables, each variable divided by its mean absolute value), so every Q_k has rank at most T_k. US states: plm's `Produc` (gross state product, public capital, employment; the other states as donors) and plm's `Cigar` (cigarette sales per head, their price, disposable income per head; the other states as donors). Countries: the gapminder package (life expectancy, GDP per head, population; European and American countries as donors). Synthetic: `synthetic_panel()` in bench/panels.R (random-walk levels on three common factors, sparse simplex weights plus noise).",
        "",
        "Gap: the Frank-Wolfe gap of the returned weights computed by the benchmark (sum over units of G_k'w_k - min_j G_kj, G_k = 2 (Q_k w_k - c_k) + 2 lam (w_k - w_bar); the units' own gaps at 0, the pooled problem's at Inf), relative = gap / max(1, |F|). Excess over quadprog: (F(package) - F(quadprog)) / max(1, |F(quadprog)|), with quadprog's answer clipped to the simplex and F evaluated exactly; quadprog's joint QP over all K*J weights is solved at every finite positive value of the default path's grid (of the grid ?tavlorn documents when the default path ran out of time) (its time: the successful `solve.QP` calls), its D = 2 x Hessian made definite by the smallest ridge from 1e-12 x max diag(D) up (x10 per try); at 0 and Inf the units' and the pooled problems are solved one by one for the objective comparison. F at Inf is the pooled problem's objective, w'Q_bar w - 2 c_bar'w with the units' means (worst unit), so it is on another scale than the sums at finite values.",
        "",
        "| case | K | J | T_k | default path | max relative gap | worst excess over quadprog | quadprog (values) | speed-up | commit f4f4a2d path | speed-up | its max relative gap |",
        "|:---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
for (nm in names(case_rows)) {
  r <- case_rows[[nm]]
  md <- c(md, sprintf("| %s | %s | %s | %s | %s | %s (%d) | %s | %s | %s | %s |",
                      nm, shape_text(r$shape), path_time(r$new), fmt_e(r$max_gap),
                      fmt_e(r$max_excess), fmt_time(r$qp$time), r$n_qp,
                      ratio(r$qp, r$new), path_time(r$old), ratio(r$old, r$new),
                      fmt_e(r$old_gap)))
}
md <- c(md, "",
        sprintf("Synthetic K = %d, J = %d, T_k = %d (staggered windows of one panel): default path %s, max relative gap %s. quadprog is not run at this size (K*J = %d weights in one dense QP).",
                big_dims[["K"]], big_dims[["J"]], big_dims[["T"]], path_time(big_run),
                fmt_e(big_gap), big_dims[["K"]] * big_dims[["J"]]),
        "")
own <- vapply(case_rows, function(r) if (is.null(r$own_gap)) NA else r$own_gap, 0)
if (any(!is.na(own)))
  md <- c(md, sprintf("Largest gap the package itself reports (`fit$gap`): %s.",
                      paste(sprintf("%s %s", names(own), fmt_e(own)), collapse = "; ")), "")
holds <- vapply(case_rows, function(r) if (is.null(r$bound_holds)) NA else r$bound_holds, NA)
md <- c(md, sprintf("Check of the benchmark's certificate: the excess over quadprog is within the gap at every grid value: %s.",
                    paste(sprintf("%s %s", names(holds),
                                  ifelse(is.na(holds), "-", ifelse(holds, "yes", "NO"))),
                          collapse = "; ")), "")
qp_fail <- vapply(case_rows, function(r) if (is.null(r$qp_failed)) 0L else r$qp_failed, 0L)
if (any(qp_fail > 0))
  md <- c(md, sprintf("quadprog failed at every ridge at some grid values (left out of the comparison): %s.",
                      paste(sprintf("%s %d", names(qp_fail)[qp_fail > 0], qp_fail[qp_fail > 0]), collapse = "; ")), "")
if (length(unlist(lapply(case_rows, function(r) r$new$warnings))))
  md <- c(md, "Warnings of the default path: ",
          paste0("- ", unique(unlist(lapply(case_rows, function(r) r$new$warnings)))), "")

for (nm in names(details)) {
  d <- details[[nm]]
  md <- c(md, sprintf("### %s, per grid value", nm), "",
          "| lam | relative gap | F | F quadprog | excess | quadprog relative gap | quadprog time | ridge | commit f4f4a2d relative gap |",
          "|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
          sprintf("| %.4g | %s | %.10g | %.10g | %s | %s | %s | %s | %s |", d$lam,
                  fmt_e(d$rel_gap), d$F, d$F_qp, fmt_e(d$excess), fmt_e(d$qp_rel_gap),
                  fmt_time(d$qp_time), fmt_e(d$ridge), fmt_e(d$old_rel_gap)), "")
}

if (length(alone_rows)) {
  a <- do.call(rbind, alone_rows)
  md <- c(md, "### Targets of the real panels fitted alone", "",
          "Each target of the two real panels as a problem of its own (K = 1, the fit of a user with one target): `tavlorn()`'s default call (one process per target, repeated for 3 s where under a second; median), against one `solve.QP` of the same problem (D = 2Q with the smallest ridge that runs, as above). Gap and excess as above; warned: the call warned (for instance \"not certified\").",
          "",
          "| panel | target | J | T | tavlorn() | quadprog | speed-up | relative gap | excess over quadprog | warned |",
          "|:---|:---|---:|---:|---:|---:|---:|---:|---:|:---|",
          sprintf("| %s | %s | %d | %d | %s | %s | %s | %s | %s | %s |", a$case, a$target,
                  a$J, a$T, a$time, fmt_time(a$qp_time), a$speedup, fmt_e(a$rel_gap),
                  fmt_e(a$excess), ifelse(a$warned, "yes", "no")), "")
}

md <- c(md, "### Well-conditioned paths (bench/problems.R's `make_path_problem`), default path", "",
        "The problems of bench/measure.R's whole paths, each given to `tavlorn()` with its default grid and control. Each path is run at least three times while that takes under a minute; best: the fastest run, the least disturbed by other processes on a shared machine.",
        "",
        "| J | K | default path | best | commit f4f4a2d path | best | ratio of best runs (new / old) | max relative gap |",
        "|---:|---:|---:|---:|---:|---:|---:|---:|",
        vapply(wc, function(w) sprintf("| %d | %d | %s | %s | %s | %s | %s | %s |", w$J, w$K,
                                       path_time(w$new), fmt_time(best_time(w$new)),
                                       path_time(w$old), fmt_time(best_time(w$old)),
                                       if (is.null(w$old) || w$old$capped || w$new$capped) "-" else
                                         sprintf("%.2f", w$new$best / w$old$best),
                                       fmt_e(w$gap)), ""), "")

# A default path that ran out of time meets none of the goals; against a
# capped earlier path, a speed-up below 100x is undecided.
goal_rows <- vapply(names(case_rows), function(nm) {
  r <- case_rows[[nm]]
  if (r$new$capped)
    return(sprintf("| %s | NOT met | NOT met | NOT met | NOT met |", nm))
  sp_qp <- r$qp$time / r$new$time
  sp_old <- if (!is.null(r$old))
    (if (r$old$capped) cap else r$old$time) / r$new$time else NA
  ok_old <- if (is.na(sp_old)) NA else if (r$old$capped && sp_old < 100) NA else sp_old >= 100
  sprintf("| %s | %s | %s | %s | %s |", nm, pass(sp_qp >= 100), pass(ok_old),
          pass(r$max_gap <= 1e-10), pass(r$max_excess <= 1e-10))
}, "")
wc_ok <- vapply(wc, function(w) {
  if (is.null(w$old) || w$old$capped || w$new$capped) NA else w$new$best <= 1.1 * w$old$best
}, NA)
md <- c(md, "### Goals", "",
        "| case | >= 100x faster than quadprog | >= 100x faster than commit f4f4a2d | relative gap <= 1e-10 | excess over quadprog <= 1e-10 |",
        "|:---|:---|:---|:---|:---|", goal_rows, "",
        sprintf("- synthetic K = %d, J = %d, T_k = %d under 10 s and certified (relative gap <= 1e-10): %s",
                big_dims[["K"]], big_dims[["J"]], big_dims[["T"]],
                pass(!big_run$capped && big_run$time < 10 && big_gap <= 1e-10)),
        if (length(alone_rows)) {
          a <- do.call(rbind, alone_rows)
          sprintf("- every target of the real panels fitted alone certified (relative gap <= 1e-10, no warning): %s",
                  pass(all(!is.na(a$rel_gap) & a$rel_gap <= 1e-10 & !a$warned)))
        },
        sprintf("- well-conditioned paths no slower than commit f4f4a2d (best runs, within 10%%): %s",
                if (all(is.na(wc_ok))) "not measured" else
                  sprintf("%d of %d", sum(wc_ok, na.rm = TRUE), sum(!is.na(wc_ok)))),
        "<!-- end: bench/engine.R -->")

write_section(md, out_file)
unlink(work, recursive = TRUE)
