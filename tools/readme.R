# Writes README.md from tools/README.in.md: every ```r block of the template
# is run (in one R session, block after block), each expression followed by
# what it prints as "#> " lines, and the plots of a block are drawn into the
# PNG file of the image link that follows it. Installs what is missing and
# tavlorn from this tree first, like the other scripts.
#   Rscript tools/readme.R           # writes README.md and man/figures/*.png
#   Rscript tools/readme.R --check   # exits 1 if README.md is not what it would write
local({
  args <- commandArgs(trailingOnly = FALSE)
  script <- sub("^--file=", "", args[grep("^--file=", args)])
  source(file.path(dirname(script[1]), "setup.R"))
})
root <- setup_project(install_needs)
check <- "--check" %in% commandArgs(trailingOnly = TRUE)

# Pixel sizes of the figures, by file name; others get the default.
figure_sizes <- list(default = c(width = 900, height = 700, res = 110),
                     "README-series.png" = c(width = 900, height = 560, res = 110))

# The figure a block draws into: the image link on the first non-blank line
# after the block, if any.
figure_after <- function(lines, end) {
  rest <- lines[-seq_len(end)]
  nxt <- rest[nzchar(trimws(rest))][1]
  if (is.na(nxt) || !grepl("^!\\[[^]]*\\]\\(([^)]+\\.png)\\)", nxt)) return(NA_character_)
  sub("^!\\[[^]]*\\]\\(([^)]+\\.png)\\).*$", "\\1", nxt)
}

# The block's lines with "#> " output after each top-level expression;
# comments and blank lines between expressions are kept as they are.
run_block <- function(code, env) {
  exprs <- parse(text = code, keep.source = TRUE)
  refs <- attr(exprs, "srcref")
  out <- character()
  done <- 0L
  for (i in seq_along(exprs)) {
    last <- refs[[i]][3]
    out <- c(out, code[seq.int(done + 1L, length.out = last - done)])
    done <- last
    printed <- utils::capture.output({
      res <- withVisible(eval(exprs[[i]], env))
      if (res$visible) print(res$value)
    })
    if (length(printed)) out <- c(out, paste0("#> ", printed))
  }
  if (done < length(code)) out <- c(out, code[(done + 1L):length(code)])
  sub("^#> $", "#>", out)
}

render <- function(template, figure_dir) {
  lines <- readLines(template)
  env <- new.env(parent = globalenv())
  old <- options(width = 80)
  on.exit(options(old))
  out <- character()
  i <- 1L
  while (i <= length(lines)) {
    if (lines[i] != "```r") {
      out <- c(out, lines[i])
      i <- i + 1L
      next
    }
    end <- i + match("```", lines[-seq_len(i)])
    if (is.na(end)) stop("Unclosed ```r block at line ", i, " of the template.")
    figure <- figure_after(lines, end)
    if (is.na(figure)) {
      grDevices::pdf(NULL)
    } else {
      size <- figure_sizes[[basename(figure)]]
      if (is.null(size)) size <- figure_sizes$default
      grDevices::png(file.path(figure_dir, basename(figure)), width = size[["width"]],
                     height = size[["height"]], res = size[["res"]])
    }
    block <- tryCatch(run_block(lines[(i + 1L):(end - 1L)], env),
                      finally = grDevices::dev.off())
    out <- c(out, "```r", block, "```")
    i <- end + 1L
  }
  out
}

template <- file.path(root, "tools", "README.in.md")
readme <- file.path(root, "README.md")
if (check) {
  figure_dir <- tempfile("readme-figures-")
  dir.create(figure_dir)
  text <- render(template, figure_dir)
  unlink(figure_dir, recursive = TRUE)
  current <- if (file.exists(readme)) readLines(readme) else character()
  if (!identical(current, text)) {
    n <- max(length(current), length(text))
    now <- c(current, rep("<end of file>", n - length(current)))
    new <- c(text, rep("<end of file>", n - length(text)))
    first <- which(now != new)[1]
    cat(sprintf("README.md is not what tools/readme.R writes (first difference at line %d):\n", first))
    cat(sprintf("  README.md: %s\n  generated: %s\n", now[first], new[first]))
    cat("Run `Rscript tools/readme.R` and commit the result.\n")
    quit(status = 1L)
  }
  cat("README.md is up to date.\n")
} else {
  text <- render(template, file.path(root, "man", "figures"))
  writeLines(text, readme)
  cat("Wrote README.md and its figures.\n")
}
