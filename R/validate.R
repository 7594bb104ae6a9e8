# Checks and normalises the user's problem before anything reaches the
# compiled routine, which trusts the sizes it is given. Every error names the
# argument at fault and, for list elements, the unit.

# "unit 2" or 'unit 2 ("south")', for messages about one unit.
unit_label <- function(k, units) {
  nm <- if (!is.null(units)) units[k] else ""
  if (is.na(nm) || !nzchar(nm)) sprintf("unit %d", k)
  else sprintf("unit %d (\"%s\")", k, nm)
}

front_stop <- function(...) stop(sprintf(...), call. = FALSE)

# Q as a list of matrices, with the unit names the input carries (or NULL).
split_Q <- function(Q) {
  if (is.array(Q) && length(dim(Q)) == 3L) {
    if (!is.numeric(Q))
      front_stop("`Q` must be numeric: got a %s array", typeof(Q))
    d <- dim(Q)
    dn <- dimnames(Q)
    out <- lapply(seq_len(d[3]), function(k) {
      m <- Q[, , k]
      dim(m) <- d[1:2]
      if (!is.null(dn)) dimnames(m) <- dn[1:2]
      m
    })
    return(list(Q = out, units = if (!is.null(dn)) dn[[3]]))
  }
  if (is.matrix(Q)) {
    if (!is.numeric(Q))
      front_stop("`Q` must be numeric: got a %s matrix", typeof(Q))
    return(list(Q = list(Q), units = NULL))
  }
  if (!is.list(Q) || is.data.frame(Q))
    front_stop(paste("`Q` must be a list of K numeric J x J matrices or a",
                     "J x J x K array: got an object of class \"%s\""),
               class(Q)[1])
  list(Q = unname(Q), units = names(Q))
}

# c as a list of vectors, with the unit names the input carries (or NULL).
split_c <- function(c) {
  if (is.matrix(c)) {
    if (!is.numeric(c))
      front_stop("`c` must be numeric: got a %s matrix", typeof(c))
    dn <- dimnames(c)
    out <- lapply(seq_len(ncol(c)), function(k) {
      v <- c[, k]
      names(v) <- if (!is.null(dn)) dn[[1]]
      v
    })
    return(list(c = out, units = if (!is.null(dn)) dn[[2]]))
  }
  if (is.list(c) && !is.data.frame(c))
    return(list(c = unname(c), units = names(c)))
  if (is.atomic(c) && is.null(dim(c))) {
    if (!is.numeric(c))
      front_stop("`c` must be numeric: got a %s vector", typeof(c))
    return(list(c = list(c), units = NULL))
  }
  front_stop(paste("`c` must be a list of K numeric length-J vectors or a",
                   "J x K matrix: got an object of class \"%s\""),
             class(c)[1])
}

# Validated problem: Q and c as lists of double matrices / vectors (values as
# given, never symmetrised), unit and weight names.
normalise_problem <- function(Q, c) {
  if (missing(Q)) front_stop("`Q` is missing: expected a list of K J x J matrices")
  if (missing(c)) front_stop("`c` is missing: expected a list of K length-J vectors")
  from_data <- isTRUE(attr(Q, "cross_products"))
  sq <- split_Q(Q)
  sc <- split_c(c)
  Qs <- sq$Q
  cs <- sc$c
  K <- length(Qs)
  if (K == 0L)
    front_stop("`Q` has no units: expected at least one J x J matrix")
  units <- if (!is.null(sq$units) && any(nzchar(sq$units))) sq$units
           else if (!is.null(sc$units) && any(nzchar(sc$units))) sc$units
  units_msg <- units
  if (length(cs) != K)
    front_stop("`c` has %d unit(s) but `Q` has %d: expected one length-J vector per unit",
               length(cs), K)

  for (k in seq_len(K)) {
    m <- Qs[[k]]
    if (!is.numeric(m) || !is.matrix(m))
      front_stop("`Q` for %s is not a numeric matrix: expected a J x J numeric matrix",
                 unit_label(k, units_msg))
    if (nrow(m) != ncol(m))
      front_stop("`Q` for %s is %d x %d: expected a square matrix",
                 unit_label(k, units_msg), nrow(m), ncol(m))
  }
  J <- nrow(Qs[[1]])
  if (J == 0L)
    front_stop("`Q` holds 0 x 0 matrices: expected at least one weight (J >= 1)")
  for (k in seq_len(K)) {
    m <- Qs[[k]]
    lab <- unit_label(k, units_msg)
    if (nrow(m) != J)
      front_stop("`Q` for %s is %d x %d but the first unit's matrix is %d x %d: all units need the same size",
                 lab, nrow(m), nrow(m), J, J)
    if (!all(is.finite(m)))
      front_stop("`Q` for %s has non-finite values (NA, NaN or Inf): expected finite numbers", lab)
    storage.mode(m) <- "double"
    asym <- max(abs(m - t(m)))
    if (asym > 1e-10 * max(abs(m)))
      front_stop("`Q` for %s is not symmetric: max |Q - t(Q)| is %.3g, above 1e-10 times max |Q|",
                 lab, asym)
    Qs[[k]] <- m
  }
  for (k in seq_len(K)) {
    v <- cs[[k]]
    lab <- unit_label(k, units_msg)
    if (!is.numeric(v))
      front_stop("`c` for %s is not a numeric vector: expected a numeric vector of length %d", lab, J)
    if (length(v) != J)
      front_stop("`c` for %s has length %d: expected %d, the size of the `Q` matrices",
                 lab, length(v), J)
    if (!all(is.finite(v)))
      front_stop("`c` for %s has non-finite values (NA, NaN or Inf): expected finite numbers", lab)
    nm <- names(v)
    v <- as.double(v)
    names(v) <- nm
    cs[[k]] <- v
  }

  # Cross-products made by tavlorn_problem() are semidefinite by
  # construction; only matrices given by the user are factorised.
  if (!from_data) check_convex(Qs, units_msg)

  if (is.null(units)) units <- paste0("unit", seq_len(K))
  blank <- is.na(units) | !nzchar(units)
  units[blank] <- paste0("unit", seq_len(K))[blank]
  first <- Qs[[1]]
  weights <- if (!is.null(colnames(first))) colnames(first)
             else if (!is.null(rownames(first))) rownames(first)
             else if (!is.null(names(cs[[1]]))) names(cs[[1]])
             else paste0("w", seq_len(J))
  list(Q = Qs, c = cs, K = K, J = J, units = units, weights = weights)
}

# A user grid: numeric, no NA/NaN, no negative values; sorted increasing with
# duplicates dropped (the sweeps run it in that order, the active engine in
# the reverse).
check_grid <- function(lams, arg = "lams") {
  if (!is.numeric(lams) || length(lams) == 0L)
    front_stop("`%s` must be a non-empty numeric vector of penalty values >= 0", arg)
  bad <- is.na(lams) | lams < 0
  if (any(bad))
    front_stop("`%s` has negative or NaN/NA values (%s): expected values >= 0 (Inf allowed)",
               arg, paste(format(lams[bad]), collapse = ", "))
  sort(unique(as.double(lams)))
}

# "row 5" or "row 5 (period 2003)" when the rows are named.
row_label <- function(i, rows) {
  nm <- if (!is.null(rows)) rows[i] else NA
  if (is.na(nm) || !nzchar(nm)) sprintf("row %d", i)
  else sprintf("row %d (%s)", i, nm)
}

# Stops on the first NA, NaN or infinite value of a unit's data, naming the
# argument, the unit, the row and (for matrices) the column.
check_finite_data <- function(v, arg, lab) {
  bad <- which(!is.finite(v), arr.ind = is.matrix(v))
  if (!length(bad)) return(invisible(TRUE))
  if (is.matrix(v)) {
    bad <- bad[order(bad[, 1], bad[, 2]), , drop = FALSE]
    i <- bad[1, 1]
    j <- bad[1, 2]
    what <- v[i, j]
    where <- sprintf("%s, column %s", row_label(i, rownames(v)),
                     if (is.null(colnames(v))) j else sprintf("%d (\"%s\")", j, colnames(v)[j]))
  } else {
    i <- bad[1]
    what <- v[i]
    where <- row_label(i, names(v))
  }
  front_stop("`%s` for %s has %s at %s: expected finite numbers",
             arg, lab, format(what), where)
}

# Least-squares vector of one unit, X'y / n, and its matrix X'X / n when
# with_Q, each entry summed over the rows in order. A product that
# overflows is reported at the first row where a running sum of the
# column's magnitudes is no longer finite (the diagonal of X'X bounds the
# rest of it).
cross_products <- function(x, y, lab, with_Q = TRUE) {
  n <- nrow(x)
  qc <- cross_products_cpp(x, y, with_Q)
  size <- if (with_Q) diag(qc$Q) else colSums(x * x) / n
  if (!all(is.finite(size)) || (with_Q && !all(is.finite(qc$Q)))) {
    i <- first_overflow(x * x)
    front_stop("`X` for %s is too large: its cross-product overflows at %s; rescale the data (for example divide by its largest absolute value)",
               lab, row_label(i, rownames(x)))
  }
  if (!all(is.finite(qc$c))) {
    i <- first_overflow(abs(x) * abs(y))
    front_stop("`y` for %s is too large: its cross-product with `X` overflows at %s; rescale the data (for example divide by its largest absolute value)",
               lab, row_label(i, if (!is.null(names(y))) names(y) else rownames(x)))
  }
  cc <- qc$c
  names(cc) <- colnames(x)
  Q <- qc$Q
  if (with_Q) dimnames(Q) <- list(colnames(x), colnames(x))
  list(Q = Q, c = cc)
}

# First row at which the running sum of some column is not finite.
first_overflow <- function(sizes) {
  running <- apply(sizes, 2L, cumsum)
  dim(running) <- dim(sizes)
  i <- which(rowSums(!is.finite(running)) > 0)[1]
  if (is.na(i)) which.max(rowSums(sizes)) else i
}

# Relative tolerance of the convexity check: a matrix passes when
# Q + tau * I has a Cholesky factor, tau = psd_tolerance times the largest
# absolute row sum of Q (a bound on its largest eigenvalue), that is when its
# smallest eigenvalue is above about -psd_tolerance times its largest.
psd_tolerance <- 1e-10

# Stops when a unit's matrix is not positive semidefinite: the problem is
# then not convex and no fit could be certified. One Cholesky factorisation
# per unit (J^3 / 3 operations), cheaper than an eigen decomposition.
check_convex <- function(Qs, units) {
  for (k in seq_along(Qs)) {
    m <- Qs[[k]]
    size <- max(rowSums(abs(m)))
    if (size == 0) next
    tau <- psd_tolerance * size
    # chol() reads the upper triangle only; symmetry was checked above.
    shifted <- m
    diag(shifted) <- diag(shifted) + tau
    ok <- !inherits(tryCatch(chol(shifted), error = identity), "error")
    if (!ok)
      front_stop(paste(
        "`Q` for %s is not positive semidefinite (an eigenvalue is below -%g times its largest),",
        "so the problem is not convex. This usually comes from a matrix not built as a cross-product",
        "X'X (for example a covariance estimated from incomplete data, or a sign error); build it with",
        "tavlorn_problem(X, y), or repair it, for example by raising its negative eigenvalues to 0"),
        unit_label(k, units), psd_tolerance)
  }
  invisible(TRUE)
}

# Validated problem from a problem object in data form: the data as
# tavlorn_problem() checked them, and the linear terms it computed.
data_problem <- function(problem) {
  data <- attr(problem, "data")
  X <- data$X
  cs <- problem$c
  K <- length(X)
  if (K == 0L || !is.list(cs) || length(cs) != K)
    front_stop("`Q` is a problem in data form whose `c` does not have one vector per unit: rebuild it with tavlorn_problem()")
  J <- ncol(X[[1]])
  for (k in seq_len(K))
    if (!is.double(X[[k]]) || !is.matrix(X[[k]]) || ncol(X[[k]]) != J ||
        !is.double(cs[[k]]) || length(cs[[k]]) != J)
      front_stop("`Q` is a problem in data form whose %s does not match the others: rebuild it with tavlorn_problem()",
                 unit_label(k, names(X)))
  units <- names(X)
  if (is.null(units)) units <- paste0("unit", seq_len(K))
  blank <- is.na(units) | !nzchar(units)
  units[blank] <- paste0("unit", seq_len(K))[blank]
  weights <- if (!is.null(colnames(X[[1]]))) colnames(X[[1]])
             else if (!is.null(names(cs[[1]]))) names(cs[[1]])
             else paste0("w", seq_len(J))
  list(Q = NULL, X = unname(X), c = lapply(unname(cs), unname), K = K, J = J,
       units = units, weights = weights, form = "data")
}
