# Runs R code in a fresh Rscript process with this process's library paths
# and tavlorn attached, so that a crash or a hang in native code fails the
# calling test instead of taking the test runner down with it.
# Returns list(status, output): the exit status (124 on timeout) and the
# combined stdout/stderr lines.
run_in_child <- function(code_string, timeout = 60) {
  script <- tempfile("tavlorn-child-", fileext = ".R")
  on.exit(unlink(script), add = TRUE)
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "library(tavlorn)",
    code_string
  ), script)
  output <- suppressWarnings(system2(
    file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
    stdout = TRUE, stderr = TRUE, timeout = timeout
  ))
  status <- attr(output, "status")
  list(status = if (is.null(status)) 0L else status,
       output = as.character(output))
}
