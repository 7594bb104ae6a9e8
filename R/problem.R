#' Least-squares problems from data
#'
#' Builds, for each unit, the matrix and vector of the least-squares
#' objective \eqn{||y_k - X_k w||^2 / n_k}{||y_k - X_k w||^2 / n_k} (up to a
#' constant): \eqn{Q_k = X_k'X_k / n_k}{Q_k = crossprod(X_k) / n_k} and
#' \eqn{c_k = X_k'y_k / n_k}{c_k = crossprod(X_k, y_k) / n_k}.
#'
#' @param X a list of K numeric matrices with J columns each (row counts may
#'   differ between units), or one matrix for a single unit.
#' @param y a list of K numeric vectors, `y[[k]]` with one value per row of
#'   `X[[k]]`, or one vector for a single unit.
#' @param form `"auto"` (default), `"data"` or `"Q"`: whether [tavlorn()]
#'   works from the data themselves or from the J x J matrices `Q_k`.
#'   `"auto"` takes the data form when every unit has fewer rows than
#'   weights (`T_k < J`), the usual case, and the `Q` form otherwise.
#'
#'   In the data form the matrices are never formed: the active-set engine
#'   multiplies by `Q_k` as `X_k'(X_k v) / T_k`, reading `X_k` where R holds
#'   it, and solves on a support through the support's columns of `X_k`.
#'   Memory then grows with `K * J * T_k` (the data R already holds) and the
#'   supports, not with `K * J^2`, and each product costs `T_k * J`
#'   operations instead of `J^2`. Both forms give the same certified
#'   accuracy; their weights agree to rounding where the optimum is unique.
#'   The sweeps engine (`engine = "sweeps"`) always needs the matrices, and
#'   forms them from the data when given a problem in data form.
#' @return An object of class `"tavlorn_problem"`: `list(Q = ..., c = ...)`,
#'   each a list of K elements named after `names(X)` (else `names(y)`); the
#'   column names of the matrices name the weights. In the data form `Q` is
#'   `NULL`. The data themselves are kept in the attribute `"data"`
#'   (`list(X = , y = )`, as validated), so that a fit made by
#'   `tavlorn(problem)` can give fitted values and predictions; the form is
#'   in the attribute `"form"`. `do.call(tavlorn, problem)` still works for
#'   a problem in `Q` form, but keeps no data.
#'
#'   NA, NaN and infinite values in `X` or `y` are errors naming the unit, the
#'   row and the column, and so are data so large that a cross-product
#'   overflows. The matrices are semidefinite by construction, so
#'   [tavlorn()] does not check their convexity. Every cross-product is
#'   summed over the rows in a fixed order (not by BLAS), so that a problem
#'   has the same bits on every platform.
#' @seealso [tavlorn_panel()] to build the problems from a long data frame.
#' @examples
#' set.seed(2)
#' X <- list(a = matrix(rnorm(30), 10, 3), b = matrix(rnorm(60), 20, 3))
#' y <- list(rnorm(10), rnorm(20))
#' p <- tavlorn_problem(X, y)
#' str(p)
#' # many candidate series, few rows: the data form
#' X <- list(matrix(rnorm(200), 10, 20), matrix(rnorm(240), 12, 20))
#' attr(tavlorn_problem(X, list(rnorm(10), rnorm(12))), "form")
#' @export
tavlorn_problem <- function(X, y, form = c("auto", "data", "Q")) {
  form <- match_form(form)
  if (is.matrix(X)) X <- list(X)
  if (is.atomic(y) && is.null(dim(y))) y <- list(y)
  if (!is.list(X) || is.data.frame(X) || length(X) == 0L)
    front_stop("`X` must be a non-empty list of numeric matrices (or one matrix)")
  if (!is.list(y) || is.data.frame(y))
    front_stop("`y` must be a list of numeric vectors (or one vector)")
  K <- length(X)
  if (length(y) != K)
    front_stop("`y` has %d unit(s) but `X` has %d: expected one vector per unit",
               length(y), K)
  units <- if (!is.null(names(X))) names(X) else names(y)
  J <- NULL
  Q <- cc <- vector("list", K)
  # sizes first, so that the form is known before any cross-product
  for (k in seq_len(K)) {
    x <- X[[k]]
    yk <- y[[k]]
    lab <- unit_label(k, units)
    if (!is.numeric(x) || !is.matrix(x))
      front_stop("`X` for %s is not a numeric matrix", lab)
    if (is.null(J)) J <- ncol(x)
    if (ncol(x) != J)
      front_stop("`X` for %s has %d columns: expected %d, as for the first unit",
                 lab, ncol(x), J)
    if (!is.numeric(yk))
      front_stop("`y` for %s is not a numeric vector", lab)
    if (length(yk) != nrow(x))
      front_stop("`y` for %s has length %d: expected %d, the row count of `X` for that unit",
                 lab, length(yk), nrow(x))
    if (nrow(x) == 0L)
      front_stop("`X` for %s has no rows: expected at least one observation", lab)
    check_finite_data(x, "X", lab)
    check_finite_data(yk, "y", lab)
  }
  if (form == "auto")
    form <- if (all(vapply(X, nrow, integer(1)) < J)) "data" else "Q"
  for (k in seq_len(K)) {
    x <- X[[k]]
    # double data are kept as R holds them, never copied
    if (!is.double(x)) {
      storage.mode(x) <- "double"
      X[[k]] <- x
    }
    qc <- cross_products(x, as.double(y[[k]]), unit_label(k, units),
                         with_Q = form == "Q")
    Q[k] <- list(qc$Q)
    cc[[k]] <- qc$c
  }
  names(cc) <- units
  names(X) <- names(y) <- units
  if (form == "Q") {
    names(Q) <- units
    # Marks the matrices as cross-products (semidefinite by construction),
    # so that tavlorn() skips its convexity check for them.
    attr(Q, "cross_products") <- TRUE
  } else {
    Q <- NULL
  }
  structure(list(Q = Q, c = cc), data = list(X = X, y = y), form = form,
            class = c("tavlorn_problem", "list"))
}

match_form <- function(form) {
  if (identical(form, c("auto", "data", "Q"))) return("auto")
  if (!is.character(form) || length(form) != 1L || !form %in% c("auto", "data", "Q"))
    front_stop("`form` must be \"auto\", \"data\" or \"Q\"")
  form
}

# The form of a problem object: made before forms existed, it is in Q form.
problem_form <- function(problem) {
  form <- attr(problem, "form")
  if (is.null(form)) "Q" else form
}
