# Collector stress: the core cases (valid fits, every conversion and size
# error, the allocation failure) run under gctorture(TRUE), which collects
# garbage at every allocation, in a child R process; each outcome must be
# identical to the normal run's. An R object the routine fails to protect
# shows up as a crash or a different outcome.
#
#   Rscript tools/check-gctorture.R
#
# Takes about a minute. Exits 1 on any difference or a crash.
local({
  t0 <- Sys.time()
  script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  source(file.path(dirname(script[1]), "setup.R"), local = TRUE)
  check <- setup_check("gctorture")
  work <- check$work

  out <- file.path(work, "out.rds")
  code <- file.path(work, "child.R")
  writeLines(c(sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
               "suppressMessages(library(tavlorn))",
               fuzz_source_code(check$harness),
               sprintf("saveRDS(fuzz_torture(fuzz_core_cases()), %s)", deparse(out))),
             code)
  log <- file.path(work, "child.log")
  status <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"),
                                     c("--vanilla", shQuote(code)),
                                     stdout = log, stderr = log, timeout = 900))
  if (!identical(as.integer(status), 0L) || !file.exists(out)) {
    cat(utils::tail(readLines(log), 30), sep = "\n")
    cat(sprintf("gctorture: the child process failed (status %s): crash or hang\n", status))
    quit(status = 1L)
  }
  rows <- readRDS(out)
  for (i in seq_len(nrow(rows))) {
    cat(sprintf("  %-4s %-45s %-22s %6.1f s\n", if (rows$same[i]) "ok" else "DIFF",
                rows$name[i], rows$outcome[i], rows$seconds[i]))
  }
  bad <- sum(!rows$same)
  cat(sprintf("gctorture: %d cases (%d results, %d errors), %d differ from the normal run; %.0f s\n",
              nrow(rows), sum(rows$outcome == "result"), sum(rows$outcome != "result"),
              bad, as.numeric(difftime(Sys.time(), t0, units = "secs"))))
  quit(status = if (bad) 1L else 0L)
})
