#' @rdname tavlorn_tradeoff
#' @param x a table from `tavlorn_tradeoff()`.
#' @param digits significant digits of the numbers shown.
#' @param ... unused.
#' @export
print.tavlorn_tradeoff <- function(x, digits = 4, ...) {
  cat("Mean squared error of the units' own rows and of their average:\n")
  print(format(as.data.frame(unclass(x)[c("lam", "units", "average")]),
               digits = digits), row.names = FALSE)
  invisible(x)
}
