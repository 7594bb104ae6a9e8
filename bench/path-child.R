# Runs one penalty path of tavlorn in a process of its own (so that two
# builds of the package never share a session and a path can be stopped at
# a time cap), for bench/engine.R.
#
#   Rscript bench/path-child.R LIB INPUT.rds OUTPUT.rds
#
# INPUT holds `args` (the problem: list(problem) or list(Q, c)) and `lams`
# (NULL for the default grid), and optionally `min_runs`. The path is timed
# once; a path under a second is run again, up to 3 s in all, and every path
# at least min_runs times while the runs stay under 60 s in all; the median
# and the best run are kept. OUTPUT gets
# the time, the weights, the grid, the package's own gap when its fits have
# one, the warnings and the name of the default engine.
args <- commandArgs(trailingOnly = TRUE)
file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
source(file.path(dirname(normalizePath(sub("^--file=", "", file_arg[1]))), "report.R"))
suppressPackageStartupMessages(library(tavlorn, lib.loc = args[1]))
input <- readRDS(args[2])
run <- function() do.call(tavlorn, c(input$args, list(lams = input$lams)))

warnings_seen <- character()
t0 <- wall_seconds()
fit <- withCallingHandlers(run(), warning = function(w) {
  warnings_seen <<- c(warnings_seen, conditionMessage(w))
  invokeRestart("muffleWarning")
})
times <- wall_seconds() - t0

formal_engine <- formals(tavlorn)$engine
engine <- if (is.null(formal_engine)) "sweeps (the only engine)" else
  tryCatch(as.character(eval(formal_engine))[1], error = function(e) "default")
# Written after every run (through a rename, so never half written): a
# process stopped at the time cap during the repeats still leaves its
# timings so far.
save_result <- function() {
  part <- paste0(args[3], ".part")
  saveRDS(list(time = stats::median(times), best = min(times),
               runs = length(times), weights = unclass(fit$weights),
               lams = fit$lams, gap = fit$gap,
               warnings = unique(warnings_seen), engine = engine),
          part, compress = FALSE)
  invisible(file.rename(part, args[3]))
}
save_result()

min_runs <- if (is.null(input$min_runs)) 1L else input$min_runs
again <- function() {
  n <- length(times)
  if (n >= 50L) return(FALSE)
  if (n < min_runs && sum(times) < 60) return(TRUE)
  times[1] < 1 && sum(times) < 3
}
while (again()) {
  t0 <- wall_seconds()
  suppressWarnings(run())
  times <- c(times, wall_seconds() - t0)
  save_result()
}
