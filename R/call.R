# The call stored in a fit. Under do.call() the matched call holds the
# argument values themselves (every matrix of a problem, say), and printing
# it would dump the data; such values are replaced by a short description.
# Names, expressions and short plain vectors are kept as written, and a
# function inlined by do.call() is replaced by its name.
compact_call <- function(call, fun = "tavlorn") {
  if (is.function(call[[1L]])) call[[1L]] <- as.name(fun)
  for (i in seq_along(call)[-1L]) {
    arg <- call[[i]]
    if (!is.null(arg) && !is.language(arg) && !is_short_constant(arg))
      call[[i]] <- as.name(describe_value(arg))
  }
  call
}

is_short_constant <- function(v) {
  is.atomic(v) && is.null(attributes(v)) && length(v) <= 10L
}

# "<list of 4>", "<120 x 6 matrix>", "<tavlorn_control>", "<numeric of 20>".
describe_value <- function(v) {
  d <- dim(v)
  if (!is.null(d))
    return(sprintf("<%s %s>", paste(d, collapse = " x "),
                   if (length(d) == 2L) "matrix" else "array"))
  if (is.object(v)) return(sprintf("<%s>", class(v)[1]))
  sprintf("<%s of %d>", if (is.list(v)) "list" else typeof(v), length(v))
}
