# Ctrl-C during a long fit: checked in a child process, which has a shell
# send it SIGINT a second into each fit and note when it did.

test_that("an interrupt stops a fit within about a second and releases its memory", {
  skip_on_os("windows")
  res <- run_in_child(paste(c(
    "set.seed(1)",
    # a path that takes several seconds (about five here), so that each
    # interrupt lands in it
    "X <- lapply(1:40, function(k) apply(matrix(rnorm(20 * 1500), 20, 1500), 2, cumsum))",
    "y <- lapply(X, function(x) drop(x[, 1:4] %*% rep(0.25, 4)) + rnorm(20))",
    "p <- tavlorn_problem(X, y)",
    "rss <- function() {",
    "  gc()",
    "  line <- grep('^VmRSS:', readLines('/proc/self/status'), value = TRUE)",
    "  as.numeric(gsub('[^0-9]', '', line)) / 1024",
    "}",
    "interrupt_fit <- function() {",
    "  f <- tempfile()",
    "  system(paste0('(sleep 1; date +%s.%N > ', f, '; kill -INT ', Sys.getpid(),",
    "                ') >/dev/null 2>&1'), wait = FALSE)",
    "  out <- tryCatch({ tavlorn(p, progress = FALSE); 'finished' },",
    "                  interrupt = function(e) 'interrupted')",
    "  stopped <- as.numeric(Sys.time())",
    "  while (!file.exists(f) || !length(readLines(f))) Sys.sleep(0.1)",
    "  c(out, stopped - as.numeric(readLines(f)))",
    "}",
    "first <- interrupt_fit()",
    "base <- rss()",
    "runs <- replicate(4, interrupt_fit())",
    "cat('RESULT', c(first[1], runs[1, ]), '\\n')",
    "cat('LATENCY', c(first[2], runs[2, ]), '\\n')",
    "cat('GROWTH', rss() - base, '\\n')"), collapse = "\n"), timeout = 120)
  expect_identical(res$status, 0L, info = paste(res$output, collapse = "\n"))
  field <- function(tag) {
    line <- grep(paste0("^", tag), res$output, value = TRUE)
    expect_length(line, 1)
    strsplit(trimws(sub(tag, "", line, fixed = TRUE)), " ")[[1]]
  }
  expect_identical(field("RESULT"), rep("interrupted", 5))
  # Checked at the start of every call too: when only a call's own 200 ms
  # interval counted, a path of short calls let an interrupt wait up to
  # 1.8 s.
  expect_true(all(as.numeric(field("LATENCY")) < 1),
              info = paste(field("LATENCY"), collapse = " "))
  # the interrupted fits leave nothing behind
  expect_lt(as.numeric(field("GROWTH")), 20)
})
