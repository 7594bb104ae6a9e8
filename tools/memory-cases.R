# What tools/check-memory.R and tools/check-sanitizers.sh run inside the
# checked R process, and how they read its outcome. Needs the fuzz harness
# (tests/harness/fixture.R and fuzz.R) sourced first.

# The core cases (the routine's and the engine's, data form and threads
# included), a coercion warning turned into an error, and n_fuzz generated
# sets. Returns the outcome kinds.
# Generated thread counts above 3 are lowered to 3 (valgrind runs threads
# one at a time; a count the system cannot start would end the run).
fuzz_memory_run <- function(n_fuzz, seed = 3L) {
  fuzz_install_methods()
  old <- options(tavlorn.fuzz.max_threads = 3L)
  on.exit(options(old), add = TRUE)
  core <- lapply(fuzz_core_cases(), function(case) {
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
