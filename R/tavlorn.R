#' Fit pooled simplex weights along a penalty path
#'
#' Fits, for K units, weight vectors on the probability simplex (entries
#' non-negative, summing to one), unit k minimising
#' \eqn{w'Q_k w - 2c_k'w}{w'Q_k w - 2 c_k'w}, jointly with the pooling
#' penalty \eqn{\lambda \sum_k ||w_k - \bar w||^2}{lam * sum_k ||w_k - w_bar||^2}
#' (\eqn{\bar w}{w_bar} the mean of the units' weights), for every value of a
#' grid of penalties `lams`. `lam = 0` gives the separate fits, `lam = Inf`
#' the fit of one pooled problem (the mean of the `Q_k` and of the `c_k`,
#' the limit of the penalised problem as `lam` grows) shared by all units,
#' and every value in between shrinks the units toward their mean weights.
#'
#' @section Defaults derived from the data:
#' * Curvature bounds: `L_k` is the largest eigenvalue of `Q_k` (and `L_pool`
#'   that of the pooled matrix), taken from [eigen()] for J up to 2000; for
#'   larger J the cheaper certified upper bound
#'   `min(max_i sum_j |Q_ij|, sqrt(sum Q^2))` is used. A bound below the
#'   largest eigenvalue would make the solver diverge, so none is ever used.
#'   A negative largest eigenvalue is replaced by 0.
#' * Scale: `scale = mean(L_k)`, the typical curvature of the units'
#'   objectives (1 if every `Q_k` is zero).
#' * Grid: when `lams` is `NULL`, `0`, then 18 values
#'   `scale * 10^seq(-4, 2, length.out = 18)`, then `Inf` (20 values in all).
#'   At `1e-4 * scale` the penalty is negligible against the curvature of
#'   the units' objectives, at `100 * scale` it dominates it and the weights
#'   are within about 1% of the pooled fit.
#'
#' A user grid is sorted into increasing order and duplicates are dropped, so
#' that each penalty value is warm-started from the next smaller one, from the
#' separate fits toward the pooled fit; `0` and `Inf` are not added to it.
#'
#' @section Convergence:
#' The compiled routine runs out its iteration caps without saying so, so
#' every returned weight vector is checked: for unit k at penalty lam the
#' penalised gradient is \eqn{g = 2(Q_k w_k - c_k) + 2\lambda(w_k - \bar w)}{g
#' = 2 (Q_k w_k - c_k) + 2 lam (w_k - w_bar)} (the pooled problem's gradient
#' for `lam = Inf`), and the residual is the largest \eqn{g_j} over the
#' weights in the support (\eqn{w_j > 0}) minus the smallest \eqn{g_j} over
#' all weights; it is 0 exactly at the optimum on the simplex. The L x K
#' matrix of residuals is returned as `residual`; when any entry exceeds
#' `residual_threshold = 1e-6 * scale`, a single warning names the penalty
#' values concerned and the control value to raise.
#'
#' @section Accuracy of the defaults:
#' With [tavlorn_control()]'s defaults and the default grid, the largest
#' absolute weight error, measured at every grid value against the exact
#' solution of the joint problem at that penalty (one quadratic programme in
#' all K * J weights, solved by \pkg{quadprog}) over 40 simulated
#' least-squares problems (K from 2 to 8, J from 3 to 15, 40 to 300
#' observations per unit, predictor correlations from 0 to 0.9), was
#' * below 1e-10 at `lam = 0`, at `lam = Inf` and for every
#'   `lam <= 10 * scale`;
#' * below 1e-9 at `lam` of about `20 * scale`, 1e-7 at about `45 * scale`,
#' * and 1e-6 at the largest default value, `100 * scale`: near the pooled
#'   end each sweep moves the weights very little, and the sweep cap
#'   `max_outer` is what limits the accuracy there (raise it for more).
#'
#' The slowest of these fits took under a second (K = 8, J = 15, strongly
#' correlated predictors); a fit with K = 5 and J = 10 takes a few
#' hundredths of a second. `tools/measure-accuracy.R` in the source
#' repository reproduces the figures.
#'
#' @param Q the units' matrices: a list of K symmetric J x J numeric matrices
#'   (integer storage is accepted), a J x J x K array, or one J x J matrix
#'   for a single unit; or a problem from [tavlorn_problem()], with `c` left
#'   out (the fit then keeps the data, in `data`). The values are used as given (never symmetrised).
#' @param c the units' linear terms: a list of K numeric vectors of length J,
#'   a J x K matrix, or one vector for a single unit.
#' @param lams penalty values, each `>= 0` (`Inf` allowed), or `NULL` for the
#'   default grid.
#' @param control caps and tolerances from [tavlorn_control()].
#'
#' @return An object of class `"tavlorn"`, a list with
#'   \item{weights}{L x K x J array of weights (penalty, unit, weight) with
#'     dimnames `lam`, `unit`, `weight`.}
#'   \item{lams}{the grid, in the order fitted.}
#'   \item{objective}{L x K matrix of \eqn{w'Q_k w - 2c_k'w}{w'Q_k w - 2 c_k'w}.}
#'   \item{spread}{length-L vector, \eqn{\sum_k ||w_k - \bar w||^2}{sum_k
#'     ||w_k - w_bar||^2}; it never rises along the exact path.}
#'   \item{residual}{L x K matrix of optimality residuals (see Convergence).}
#'   \item{residual_threshold}{the level above which a residual is reported.}
#'   \item{scale}{mean of the curvature bounds, the unit of the default grid.}
#'   \item{L, L_pool}{the curvature bounds used.}
#'   \item{control}{the [tavlorn_control()] values used.}
#'   \item{problem}{the validated `Q`, `c` and the pooled problem, kept so
#'     that [coef.tavlorn()] can fit penalty values off the grid.}
#'   \item{call}{the matched call.}
#'
#' Unit names are taken from `names(Q)`, else `names(c)` (for the array
#' forms, the third dimnames of `Q` or the column names of `c`), else
#' `"unit1"`, ..., `"unitK"`. Weight names are the column names of the first
#' matrix, else its row names, else the names of the first `c` vector, else
#' `"w1"`, ..., `"wJ"`.
#'
#' @seealso [tavlorn_problem()] to build `Q` and `c` from data,
#'   [coef.tavlorn()], [plot.tavlorn()], [summary.tavlorn()].
#' @examples
#' set.seed(1)
#' X <- replicate(3, matrix(rnorm(80 * 4), 80, 4), simplify = FALSE)
#' y <- lapply(X, function(x) drop(x %*% c(0.5, 0.3, 0.2, 0)) + rnorm(80))
#' names(X) <- c("a", "b", "c")
#' fit <- do.call(tavlorn, tavlorn_problem(X, y))
#' fit
#' coef(fit, lam = fit$lams[10])
#' @importFrom stats coef
#' @export
tavlorn <- function(Q, c, lams = NULL, control = tavlorn_control()) {
  call <- compact_call(match.call())
  data <- NULL
  if (inherits(Q, "tavlorn_problem")) {
    if (!missing(c))
      front_stop("`c` must be left out when `Q` is a problem from tavlorn_problem()")
    data <- attr(Q, "data")
    c <- Q$c
    Q <- Q$Q
  }
  prob <- normalise_problem(Q, c)
  if (!inherits(control, "tavlorn_control"))
    front_stop("`control` must be made by tavlorn_control(): got an object of class \"%s\"",
               class(control)[1])

  prob$L <- vapply(prob$Q, curvature_bound, numeric(1))
  prob$Q_pool <- Reduce(`+`, prob$Q) / prob$K
  prob$c_pool <- Reduce(`+`, prob$c) / prob$K
  prob$L_pool <- curvature_bound(prob$Q_pool)
  scale <- mean(prob$L)
  if (!(scale > 0)) scale <- 1
  lams <- if (is.null(lams)) default_grid(scale) else check_grid(lams)

  path <- fit_path(prob, lams, control)
  threshold <- residual_level * scale
  fit <- structure(list(
    weights = path$weights, lams = lams, objective = path$objective,
    spread = path$spread, residual = path$residual,
    residual_threshold = threshold, scale = scale, L = prob$L,
    L_pool = prob$L_pool, control = control, problem = prob, data = data,
    call = call),
    class = "tavlorn")
  warn_unconverged(lams, path$residual, threshold)
  fit
}

# Residuals above this multiple of the scale are reported.
residual_level <- 1e-6

# Largest eigenvalue of a symmetric matrix, or, beyond `exact_up_to` rows,
# where a full eigen decomposition is slow, a certified upper bound of it
# (the largest absolute row sum and the Frobenius norm both bound the
# spectral radius). Never below the largest eigenvalue, never negative.
curvature_bound <- function(Q, exact_up_to = 2000L) {
  top <- if (nrow(Q) <= exact_up_to) {
    max(eigen(Q, symmetric = TRUE, only.values = TRUE)$values)
  } else {
    min(max(rowSums(abs(Q))), sqrt(sum(Q * Q)))
  }
  max(top, 0)
}

default_grid <- function(scale) c(0, scale * 10^seq(-4, 2, length.out = 18), Inf)

# Short, unique labels for the grid values.
lam_labels <- function(lams) {
  for (d in 4:17) {
    lab <- trimws(formatC(lams, digits = d, format = "g"))
    if (!anyDuplicated(lab)) return(lab)
  }
  as.character(lams)
}

# Runs the compiled routine on the validated problem and derives the
# per-slice summaries.
fit_path <- function(prob, lams, control) {
  W <- fit_all_lams_cpp(prob$Q, prob$c, prob$L, prob$Q_pool, prob$c_pool,
                        prob$L_pool, lams, control$max_iter, control$tol,
                        control$max_outer, control$tol_outer,
                        control$max_iter_inner)
  L <- length(lams)
  K <- prob$K
  J <- prob$J
  dimnames(W) <- list(lam = lam_labels(lams), unit = prob$units,
                      weight = prob$weights)
  objective <- matrix(0, L, K, dimnames = dimnames(W)[1:2])
  spread <- numeric(L)
  for (l in seq_len(L)) {
    Wl <- matrix(W[l, , ], K, J)
    for (k in seq_len(K)) {
      w <- Wl[k, ]
      objective[l, k] <- sum(w * drop(prob$Q[[k]] %*% w)) - 2 * sum(prob$c[[k]] * w)
    }
    spread[l] <- sum(sweep(Wl, 2L, colMeans(Wl))^2)
  }
  residual <- residual_matrix(W, lams, prob)
  dimnames(residual) <- dimnames(W)[1:2]
  list(weights = W, objective = objective, spread = spread, residual = residual)
}

# One warning for all penalty values whose residual is above the threshold,
# saying which control value governs them.
warn_unconverged <- function(lams, residual, threshold) {
  bad <- apply(residual, 1L, function(r) any(!(r <= threshold)))
  if (!any(bad)) return(invisible(FALSE))
  bad_lams <- lams[bad]
  ends <- bad_lams == 0 | is.infinite(bad_lams)
  advice <- c(
    if (any(ends)) "raise `max_iter` (separate and pooled fits)",
    if (any(!ends)) "raise `max_outer` or `max_iter_inner`, or lower `tol_outer` (pooling sweeps)")
  warning(sprintf(
    "the fit has not converged at lam = %s (largest optimality residual %.3g, threshold %.3g); %s in tavlorn_control()",
    paste(lam_labels(lams)[bad], collapse = ", "), max(residual[bad, ]),
    threshold, paste(advice, collapse = "; ")), call. = FALSE)
  invisible(TRUE)
}
