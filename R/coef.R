#' Weights at one penalty value
#'
#' A value on the grid (matched exactly) returns the stored weights. Any
#' other value is fitted, never interpolated: the path is run again with the
#' value inserted in grid order, so it is warm-started exactly as it would
#' have been on the grid. Only the grid values the fit depends on are rerun:
#' for the active engine those above it (the path runs from the pooled end
#' down), for the sweeps those below it; `0` and `Inf` depend on none.
#'
#' @param object a fit from [tavlorn()].
#' @param lam one penalty value `>= 0` (`Inf` for the pooled fit).
#' @param ... unused.
#' @return K x J matrix of weights, units in rows, with dimnames. An
#'   off-grid fit whose certificate is above `gap_tol` gives a warning as in
#'   [tavlorn()].
#' @examples
#' fit <- tavlorn(list(diag(2), diag(2)), list(c(1, 0), c(0, 1)))
#' coef(fit, 0)
#' coef(fit, 0.5)
#' @export
coef.tavlorn <- function(object, lam, ...) {
  if (missing(lam))
    front_stop("`lam` is missing: give one penalty value >= 0")
  if (!is.numeric(lam) || length(lam) != 1L || is.na(lam) || lam < 0)
    front_stop("`lam` must be one number >= 0 (Inf allowed): got %s",
               paste(format(lam), collapse = ", "))
  dn <- dimnames(object$weights)[2:3]
  l <- match(lam, object$lams)
  if (!is.na(l)) {
    return(matrix(object$weights[l, , ], length(dn[[1]]), length(dn[[2]]),
                  dimnames = dn))
  }
  # The value is fitted with the grid values its fit depends on, in the same
  # order and from the same starts as on the grid.
  lams <- if (is.infinite(lam) || lam == 0) lam
          else if (object$engine == "active") c(lam, object$lams[object$lams > lam])
          else c(object$lams[object$lams < lam], lam)
  path <- fit_path(object$problem, lams, object$control, object$engine)
  at <- match(lam, lams)
  warn_uncertified(lams[at], path$rel_gap[at], object$gap_tol, object$engine,
                   path$status[at])
  matrix(path$weights[at, , ], length(dn[[1]]), length(dn[[2]]), dimnames = dn)
}
