# Installs what is missing, installs tavlorn from this tree and runs the whole
# test suite. Ends with the line "N passed, N failed[, N skipped]" and exits
# non-zero on any failure. With --times, lists the seconds each test file
# took before that line (the suite should stay at about a minute).
local({
  args <- commandArgs(trailingOnly = FALSE)
  script <- sub("^--file=", "", args[grep("^--file=", args)])
  source(file.path(dirname(script[1]), "setup.R"))
})
root <- setup_project(test_needs)

library(testthat)
results <- testthat::test_dir(file.path(root, "tests", "testthat"),
                              package = "tavlorn", load_package = "installed",
                              reporter = "summary", stop_on_failure = FALSE)
summary_df <- as.data.frame(results)
if ("--times" %in% commandArgs(trailingOnly = TRUE)) {
  times <- aggregate(real ~ file, data = summary_df, FUN = sum)
  times <- times[order(-times$real), ]
  cat("\nSeconds per test file:\n")
  cat(sprintf("  %6.1f  %s\n", times$real, times$file), sep = "")
}
failed <- summary_df$failed > 0 | summary_df$error
skipped <- !failed & summary_df$skipped
passed <- !failed & !skipped
counts <- sprintf("%d passed, %d failed", sum(passed), sum(failed))
if (any(skipped)) counts <- sprintf("%s, %d skipped", counts, sum(skipped))
cat("\n", counts, "\n", sep = "")
quit(status = if (any(failed)) 1L else 0L)
