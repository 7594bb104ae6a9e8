# What tools/check-memory.R and tools/check-sanitizers.sh run inside the
# checked R process, and how they read its outcome. Needs the fuzz harness
# (tests/harness/fixture.R and fuzz.R) sourced first.

# The core cases (the routine's and the engine's, data form and threads
# included), two fits on large faces (large_face_cases()), a coercion warning turned into an error, and n_fuzz generated
# sets. Returns the outcome kinds.
# Generated thread counts above 3 are lowered to 3 (valgrind runs threads
# one at a time; a count the system cannot start would end the run).
fuzz_memory_run <- function(n_fuzz, seed = 3L) {
  fuzz_install_methods()
  old <- options(tavlorn.fuzz.max_threads = 3L)
  on.exit(options(old), add = TRUE)
  core <- lapply(c(fuzz_core_cases(), large_face_cases()), function(case) {
    list(name = case$name, kind = fuzz_run_case(case)$kind, expect = case$expect)
  })
  warned <- fuzz_run_one(with_args(fuzz_fixture(), list(L_vec = c(1 + 1i, 2))), warn = 2)
  core[[length(core) + 1L]] <- list(name = "coercion warning as error",
                                    kind = warned$kind, expect = "simpleError")
  fuzz <- if (n_fuzz > 0) fuzz_batch(seed, 1L, n_fuzz, tempfile()) else list()
  # The kinds, named by the entry point each set called.
  list(core = core, fuzz = stats::setNames(vapply(fuzz, `[[`, "", "kind"),
                                           vapply(fuzz, `[[`, "", "fn")))
}

# Prints one line per core case of such a run; returns the findings.
fuzz_memory_report <- function(got) {
  findings <- character()
  for (case in got$core) {
    want <- if (is.na(case$expect)) NA else if (case$expect == "result") "result" else
      paste0("error:", case$expect)
    ok <- if (is.na(want)) startsWith(case$kind, "error:") else identical(case$kind, want)
    cat(sprintf("  %-4s %-45s %s\n", if (ok) "ok" else "FAIL", case$name, case$kind))
    if (!ok) findings <- c(findings, sprintf("case '%s' ended in %s", case$name, case$kind))
  }
  engine <- sum(names(got$fuzz) != "fit_all_lams_cpp")
  cat(sprintf("  fuzz sets: %d to the routine, %d to the engine's entry points\n",
              length(got$fuzz) - engine, engine))
  bad <- sum(fuzz_failed(got$fuzz))
  if (bad) findings <- c(findings, sprintf("%d fuzz sets failed", bad))
  findings
}

# Problems large enough for the engine's code on large faces, which the
# small core cases never reach. Data form, K = 10 units of J = 240 weights
# with 6 to 12 rows each, windows of a few common random walks (nearly
# collinear): the supports spread over most of J, the faces grow far beyond
# each unit's rank (low-rank face systems) and hundreds of indices are
# shared (a large coupling system, factorised in panels, its factor kept as
# a preconditioner). Q form, K = 4 full-rank units of J = 60 and a dense
# truth: dense faces of tens of indices. Each is fitted at lam = 0 from the
# units' best vertices here, and the case is the fit at a small lam
# warm-started from it, as along a grid.
large_face_cases <- function() {
  set.seed(29)
  data <- fuzz_large_panel(K = 10L, J = 240L)
  dense <- fuzz_large_dense(K = 4L, J = 60L)
  fit <- function(p, lam, W, form) {
    c(p, list(lam = lam, W_start = W, gap_target = 1e-10, max_iter = 1000L,
              data_form = form))
  }
  start <- function(p, form) {
    v <- tavlorn:::best_vertices_cpp(p$Q_list, p$c_list, data_form = form)
    K <- length(p$c_list)
    W <- matrix(0, K, length(p$c_list[[1]]))
    W[cbind(seq_len(K), v[seq_len(K)])] <- 1
    tavlorn:::engine_fit_cpp(p$Q_list, p$c_list, 0, W, 1e-10, 1000L, data_form = form)$W
  }
  list(
    list(name = "engine data: large faces, lam = 1e-2", fn = "engine_fit_cpp",
         args = fit(data, 1e-2, start(data, TRUE), TRUE), expect = "result"),
    list(name = "engine Q: dense faces of 60, lam = 1e-2", fn = "engine_fit_cpp",
         args = fit(dense, 1e-2, start(dense, FALSE), FALSE), expect = "result"))
}
