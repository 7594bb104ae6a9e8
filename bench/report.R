# What the benchmark scripts share for their reports: progress lines, times,
# and the Markdown section each one keeps in bench/results.md.

# The value of --name=value among the script's arguments, or default.
flag_value <- function(args, name, default) {
  hit <- grep(sprintf("^--%s=", name), args, value = TRUE)
  if (length(hit)) sub(sprintf("^--%s=", name), "", hit[1]) else default
}

say <- function(...) cat(sprintf(...), "\n", sep = "")

# Wall-clock seconds to the microsecond: proc.time() counts whole
# milliseconds, so that fits and solves under a millisecond timed as 0.
wall_seconds <- function() as.numeric(Sys.time())

fmt_time <- function(s) {
  vapply(s, function(x) {
    if (is.na(x)) "-" else if (x < 1) sprintf("%.0f ms", 1e3 * x) else
      if (x < 100) sprintf("%.2f s", x) else sprintf("%.0f s", x)
  }, "")
}

# The section replaces an earlier one between the same markers (its first
# and last lines), or is added at the end; without a file it goes to
# standard output.
write_section <- function(lines, file) {
  if (!nzchar(file)) {
    cat(lines, sep = "\n")
    return(invisible())
  }
  old <- if (file.exists(file)) readLines(file) else character()
  b <- match(lines[1], old)
  e <- match(lines[length(lines)], old)
  new <- if (!is.na(b) && !is.na(e) && e > b) {
    c(old[seq_len(b - 1L)], lines, old[-seq_len(e)])
  } else {
    c(old, if (length(old)) "", lines)
  }
  writeLines(new, file)
  say("section written to %s", file)
}
