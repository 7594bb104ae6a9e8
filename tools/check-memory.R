# Memory check: the core cases (valid fits, every conversion error, every
# size error, the allocation failure) and a seeded fuzz batch run under
# valgrind's memcheck (R -d valgrind), with tools/valgrind.supp for R's own
# reports. Fails on any memcheck error (invalid read or write, use of an
# uninitialised value, ...) and on any block definitely lost, and when a case
# ends in another outcome than it should.
#
#   Rscript tools/check-memory.R [fuzz sets = 1000]
#
# Then the native kernel test (tests/native/kernel_test.cpp, the core built
# without R) under memcheck as well.
#
# Takes 3 to 4 minutes. Needs valgrind. Exits 1 on any finding.

# The error count of memcheck's last ERROR SUMMARY in its log lines (NA
# without one).
memcheck_errors <- function(lines) {
  summary_line <- grep("ERROR SUMMARY:", lines, value = TRUE)
  if (!length(summary_line)) return(NA_integer_)
  as.integer(sub(".*ERROR SUMMARY: ([0-9,]+) errors.*", "\\1",
                 gsub(",", "", utils::tail(summary_line, 1))))
}

# Builds tests/native/kernel_test.cpp with the R-free core and runs it under
# memcheck: list(findings, summary).
native_memcheck <- function(root, work) {
  source(file.path(root, "tests", "native", "build.R"), local = TRUE)
  exe <- file.path(work, "kernel_test")
  build <- build_native_test(root, exe, c("-O1", "-g", openmp_flags()))
  if (!attr(build, "built")) {
    cat(utils::tail(build, 20), sep = "\n")
    return(list(findings = "the native kernel test did not build", summary = "not built"))
  }
  log <- file.path(work, "native-valgrind.log")
  out <- suppressWarnings(system2("valgrind",
    c("--tool=memcheck", "--leak-check=full", "--show-leak-kinds=definite",
      "--errors-for-leak-kinds=definite", paste0("--log-file=", shQuote(log)), shQuote(exe)),
    stdout = TRUE, stderr = TRUE, timeout = 900))
  lines <- if (file.exists(log)) readLines(log) else character()
  n_errors <- memcheck_errors(lines)
  verdict <- grep("^(OK|FAILED): ", out, value = TRUE)
  findings <- character()
  status <- attr(out, "status")
  if (!is.null(status) && !identical(as.integer(status), 0L))
    findings <- c(findings, sprintf("the native kernel test ended with status %s", status))
  if (!isTRUE(n_errors == 0L)) {
    findings <- c(findings, sprintf("valgrind reported %s errors in the native kernel test", n_errors))
    cat(utils::head(lines, 60), sep = "\n")
  }
  if (length(verdict) != 1L || !grepl("^OK: .* 0 mismatches$", verdict))
    findings <- c(findings, "the native kernel test did not end with OK")
  list(findings = findings,
       summary = sprintf("ERROR SUMMARY: %s errors; %s", n_errors,
                         if (length(verdict)) verdict[1] else "no verdict"))
}

local({
  t0 <- Sys.time()
  args <- commandArgs(trailingOnly = TRUE)
  n_fuzz <- if (length(args) >= 1) as.integer(args[1]) else 1000L
  if (!nzchar(Sys.which("valgrind"))) {
    cat("valgrind not found: install it (apt-get install valgrind)\n")
    quit(status = 1L)
  }
  script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  source(file.path(dirname(script[1]), "setup.R"), local = TRUE)
  check <- setup_check("memcheck")
  work <- check$work
  supp <- file.path(check$root, "tools", "valgrind.supp")
  memory_cases <- file.path(check$root, "tools", "memory-cases.R")
  source(memory_cases, local = TRUE)

  code <- file.path(work, "cases.R")
  out <- file.path(work, "outcomes.rds")
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "suppressMessages(library(tavlorn))",
    fuzz_source_code(check$harness),
    sprintf("source(%s)", deparse(memory_cases)),
    sprintf("saveRDS(fuzz_memory_run(%d), %s)", n_fuzz, deparse(out))), code)

  log <- file.path(work, "valgrind.log")
  vg <- paste("valgrind --tool=memcheck --leak-check=full",
              "--show-leak-kinds=definite --errors-for-leak-kinds=definite",
              "--num-callers=30 --gen-suppressions=all",
              paste0("--suppressions=", supp), paste0("--log-file=", log))
  r_out <- file.path(work, "r.out")
  cat("Running the cases under valgrind...\n")
  status <- suppressWarnings(system2(file.path(R.home("bin"), "R"),
    c("-d", shQuote(vg), "--vanilla", "--no-echo", "-f", shQuote(code)),
    stdout = r_out, stderr = r_out, timeout = 1500))

  findings <- character()
  if (!identical(as.integer(status), 0L) || !file.exists(out)) {
    cat(utils::tail(readLines(r_out), 20), sep = "\n")
    findings <- c(findings, sprintf("R under valgrind ended with status %s", status))
  }
  n_core <- 0L
  n_fuzz_run <- 0L
  if (file.exists(out)) {
    got <- readRDS(out)
    n_core <- length(got$core)
    n_fuzz_run <- length(got$fuzz)
    findings <- c(findings, fuzz_memory_report(got))
  }

  lines <- if (file.exists(log)) readLines(log) else character()
  n_errors <- memcheck_errors(lines)
  lost <- grep("definitely lost:", lines, value = TRUE)
  # Each report: from its headline to the blank line after it.
  heads <- grep("^==[0-9]+== (Invalid|Conditional|Use of uninit|Syscall param|Mismatched|Source and destination|Argument|[0-9,]+ bytes in [0-9,]+ blocks are definitely)",
                lines)
  if (is.na(n_errors)) findings <- c(findings, "no valgrind summary found")
  if (isTRUE(n_errors > 0)) {
    findings <- c(findings, sprintf("valgrind reported %d errors", n_errors))
    for (h in utils::head(heads, 5)) {
      end <- h + which(grepl("^==[0-9]+== $", lines[-(1:h)]))[1]
      cat(lines[h:min(end, h + 14)], sep = "\n")
      cat("\n")
    }
    kept <- file.path(Sys.getenv("TMPDIR", "/tmp"), "tavlorn-valgrind.log")
    if (file.copy(log, kept, overwrite = TRUE)) cat("Full log kept in", kept, "\n")
  }

  # The core outside R: the native kernel test (every kernel path valgrind's
  # virtual CPU offers, and the dense factorisation on 1 to 3 threads),
  # built with R's C++ compiler and OpenMP flags, under memcheck.
  native <- native_memcheck(check$root, work)
  findings <- c(findings, native$findings)

  cat(sprintf("\nvalgrind memcheck: %d core cases and %d fuzz sets; ERROR SUMMARY: %s errors; %s; %.0f s\n",
              n_core, n_fuzz_run, n_errors,
              if (length(lost)) trimws(sub("^==[0-9]+==", "", utils::tail(lost, 1)))
              else "definitely lost: 0 bytes in 0 blocks",
              as.numeric(difftime(Sys.time(), t0, units = "secs"))))
  cat(sprintf("valgrind memcheck of the native kernel test: %s\n", native$summary))
  if (length(findings)) cat("Findings:", paste0("\n  ", findings), "\n")
  quit(status = if (length(findings)) 1L else 0L)
})
