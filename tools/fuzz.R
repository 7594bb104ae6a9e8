# Fuzzes the routine and the engine's entry points (every third set goes to
# one of these, in turn): seeded argument sets mixing every R type, length, shape
# and special value (tests/harness/fuzz.R makes them), run in batches
# in child R processes, so that a crash or a hang is seen and named instead of
# ending the run. Every call must end in a result of the right shape or an R
# error, and leave its arguments unchanged.
#
#   Rscript tools/fuzz.R [n = 20000] [seed = 1]
#
# Prints the outcomes by kind and each failing set (reproduce one with
# fuzz_set(seed, i) from the harness); exits 1 on any failure.
local({
  t0 <- Sys.time()
  args <- commandArgs(trailingOnly = TRUE)
  n <- if (length(args) >= 1) as.integer(args[1]) else 20000L
  seed <- if (length(args) >= 2) as.integer(args[2]) else 1L
  batch <- 500L
  # A batch takes about a second; one still running after this is hung.
  batch_timeout <- as.numeric(Sys.getenv("TAVLORN_FUZZ_TIMEOUT", "300"))
  script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  source(file.path(dirname(script[1]), "setup.R"), local = TRUE)
  check <- setup_check("fuzz")
  work <- check$work

  rscript <- file.path(R.home("bin"), "Rscript")
  run_child <- function(from, to) {
    out <- file.path(work, sprintf("out-%d.rds", from))
    progress <- file.path(work, "progress")
    unlink(c(out, progress))
    code <- file.path(work, "child.R")
    writeLines(c(sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
                 "suppressMessages(library(tavlorn))",
                 fuzz_child_code(check$harness, seed, from, to, out, progress)), code)
    log <- file.path(work, "child.log")
    started <- Sys.time()
    # Killed outright when it overruns: R would take a gentler signal as an
    # interrupt, which the call's own handlers might catch.
    # Address space capped at 8 GB: a runaway allocation ends the child with
    # an error instead of pushing the machine out of memory.
    status <- if (nzchar(Sys.which("timeout"))) {
      suppressWarnings(system2("sh", c("-c", shQuote(sprintf(
        "ulimit -v 8000000 2>/dev/null; exec timeout -s KILL %d %s --vanilla %s",
        as.integer(batch_timeout), shQuote(rscript), shQuote(code)))),
        stdout = log, stderr = log))
    } else {
      suppressWarnings(system2(rscript, c("--vanilla", shQuote(code)),
                               stdout = log, stderr = log, timeout = batch_timeout))
    }
    overran <- as.numeric(difftime(Sys.time(), started, units = "secs")) >= batch_timeout
    list(status = status, out = out, overran = overran,
         last = if (file.exists(progress)) as.integer(readLines(progress)) else from,
         log = if (file.exists(log)) readLines(log) else character())
  }

  kinds <- character()
  targets <- character()
  failures <- list()
  i <- 1L
  while (i <= n) {
    to <- min(n, i + batch - 1L)
    res <- run_child(i, to)
    if (identical(as.integer(res$status), 0L) && file.exists(res$out)) {
      records <- readRDS(res$out)
      k <- vapply(records, `[[`, "", "kind")
      kinds <- c(kinds, k)
      targets <- c(targets, vapply(records, `[[`, "", "fn"))
      for (r in records[fuzz_failed(k)]) failures[[length(failures) + 1L]] <- r
      i <- to + 1L
    } else {
      # The set in progress crashed the child or hung; the sets before it
      # ran cleanly but their records are lost with the child, so they are
      # run again from the set after the culprit.
      kind <- if (res$overran) "hang" else "crash"
      failures[[length(failures) + 1L]] <- list(
        kind = kind, i = res$last,
        message = paste(utils::tail(res$log, 5), collapse = " | "))
      kinds <- c(kinds, kind)
      targets <- c(targets, fuzz_target(res$last))
      if (res$last > i) {
        redo <- run_child(i, res$last - 1L)
        if (identical(as.integer(redo$status), 0L) && file.exists(redo$out)) {
          redone <- readRDS(redo$out)
          kinds <- c(kinds, vapply(redone, `[[`, "", "kind"))
          targets <- c(targets, vapply(redone, `[[`, "", "fn"))
        }
      }
      i <- res$last + 1L
    }
    if (i > n || (i - 1L) %/% 5000L > (i - 1L - batch) %/% 5000L) {
      cat(sprintf("  %d sets run\n", length(kinds)))
    }
  }

  cat(sprintf("\nFuzzer: %d argument sets (seed %d) in %.0f s\n", length(kinds), seed,
              as.numeric(difftime(Sys.time(), t0, units = "secs"))))
  for (fn in unique(targets)) {
    tally <- table(kinds[targets == fn])
    cat(sprintf("  %s: %d sets\n", fn, sum(tally)))
    for (k in names(tally)) cat(sprintf("    %-32s %6d\n", k, tally[[k]]))
  }
  bad <- sum(fuzz_failed(kinds))
  if (bad) {
    cat(sprintf("\n%d failing sets (reproduce with fuzz_set(%d, i)):\n", bad, seed))
    for (f in utils::head(failures, 20)) {
      cat(sprintf("  i = %d  %s  %s  %s\n", f$i, fuzz_target(f$i), f$kind,
                  substr(f$message, 1, 200)))
    }
  }
  cat(sprintf("Fuzzer: %d sets, %d failures (crash, hang, wrong shape, non-error condition or changed input)\n",
              length(kinds), bad))
  quit(status = if (bad) 1L else 0L)
})
