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
#' A user grid is sorted into increasing order and duplicates are dropped;
#' `0` and `Inf` are not added to it.
#'
#' @section Engines and what they guarantee:
#' * `engine = "active"` (the default) fits every grid value exactly, by a
#'   primal active-set method on the joint problem in all K * J weights.
#'   It starts lam = 0 from each unit's best vertex and lam = Inf from the
#'   pooled problem's best vertex, and runs the positive values from the
#'   largest down: the largest from the pooled fit, each other one
#'   warm-started from the next larger value's weights (where the units
#'   have few rows, the penalty spreads the weights over most candidates at
#'   every positive value, and the supports are reached in fewer steps from
#'   the pooled end than from the sparse separate fits). On each face it
#'   solves the optimality conditions directly (one small system per unit,
#'   coupled through a Schur complement on the weights free in several
#'   units), with a vanishing regularisation that
#'   the certificate checks. It stops once the certificate (below) is under
#'   a tenth of `gap_tol`, relative, or when rounding stops further progress
#'   (at once where the faces give no further descent and the certificate is
#'   already under `gap_tol`).
#' * `engine = "sweeps"` runs the package's first routine (accelerated
#'   projected gradient, sweeps of unit refits against the mean weights; see
#'   [tavlorn_control()]), whose results are fixed bit for bit. Its curvature
#'   bounds come from [eigen()]; it is slow near the pooled end on
#'   ill-conditioned problems.
#'
#' Both engines return the same bits for the same inputs on every platform
#' (fixed summation orders, no fused multiply-add, no BLAS or LAPACK in the
#' fitting). Where the optimum is not unique (rank-deficient `Q_k`, several
#' collinear candidates), the active-set engine returns the solution its
#' warm-started path reaches: a solution with few positive weights, the same
#' for the same inputs and grid, but not, say, the one of smallest norm.
#'
#' @section Data form and threads:
#' Given a problem from [tavlorn_problem()] or [tavlorn_panel()] in data
#' form (chosen by default when every unit has fewer rows than weights),
#' the active-set engine and the certificate work from the units' data
#' `X_k` and never form the J x J matrices: products with `Q_k` cost
#' `T_k * J` operations, and the solves on a support use the support's
#' columns of `X_k`, read where R holds them. Memory then follows the data
#' and the supports instead of `K * J^2`. The certified accuracy is the
#' same as in the `Q` form.
#'
#' In panels the units' rows are periods of the same candidate series (as
#' in every problem from [tavlorn_panel()]): rows equal to the bit across
#' units are found once per grid value, and where there are few distinct
#' rows against the weights the units share, the systems that couple the
#' units are solved by conjugate gradients preconditioned with those rows
#' instead of being formed and factorised at each step. This changes how
#' fast a fit is, never its certificate.
#'
#' The per-unit work of the active-set engine and of the certificate is
#' split across `threads` threads ([tavlorn_control()], by default
#' [tavlorn_threads()]). The bits of a fit are the same for every thread
#' count.
#'
#' @section Certificate:
#' Every fit is certified at every grid value, whatever the engine, by the
#' Frank-Wolfe gap of the returned weights: with the gradient
#' \eqn{G_k = 2(Q_k w_k - c_k) + 2\lambda(w_k - \bar w)}{G_k = 2 (Q_k w_k -
#' c_k) + 2 lam (w_k - w_bar)}, the gap is
#' \eqn{\sum_k (G_k'w_k - \min_j G_{kj})}{sum_k (G_k'w_k - min_j G_kj)} (at
#' lam = 0 the units' own gaps, at lam = Inf the pooled problem's). It is
#' never below \eqn{F(W) - \min F}{F(W) - min F}, F the joint objective, so
#' it bounds how far each fit is from the optimum. `gap` holds it, `rel_gap`
#' the gap divided by `max(1, |F|)`; a single warning names the grid values
#' whose `rel_gap` exceeds `gap_tol` of [tavlorn_control()] (1e-10 by
#' default). For a lam many orders of magnitude above `scale` (about 1e6
#' times it and more, beyond the default grid), the rounding of the weights,
#' multiplied by lam in the gradient, dominates the gap: such fits are
#' reported as not certified although they lie within rounding of the
#' pooled fit, the limit lam = Inf certifies.
#'
#' @param Q the units' matrices: a list of K symmetric J x J numeric matrices
#'   (integer storage is accepted), a J x J x K array, or one J x J matrix
#'   for a single unit; or a problem from [tavlorn_problem()], with `c` left
#'   out (the fit then keeps the data, in `data`). The values are used as
#'   given (never symmetrised). Each matrix must be positive semidefinite
#'   (the problem is then convex): a matrix whose smallest eigenvalue is
#'   below about `-1e-10` times its largest is refused, naming the unit
#'   (matrices built by [tavlorn_problem()] or [tavlorn_panel()] are
#'   semidefinite by construction and not checked).
#' @param c the units' linear terms: a list of K numeric vectors of length J,
#'   a J x K matrix, or one vector for a single unit.
#' @param lams penalty values, each `>= 0` (`Inf` allowed), or `NULL` for the
#'   default grid.
#' @param control caps and tolerances from [tavlorn_control()].
#' @param engine `"active"` (default) or `"sweeps"`; see Engines.
#' @param progress show a progress bar for fits that run more than a couple
#'   of seconds (through \pkg{cli}); on by default in interactive sessions.
#'
#' @return An object of class `"tavlorn"`, a list with
#'   \item{weights}{L x K x J array of weights (penalty, unit, weight) with
#'     dimnames `lam`, `unit`, `weight`.}
#'   \item{lams}{the grid, in the order fitted.}
#'   \item{objective}{L x K matrix of \eqn{w'Q_k w - 2c_k'w}{w'Q_k w - 2 c_k'w}.}
#'   \item{spread}{length-L vector, \eqn{\sum_k ||w_k - \bar w||^2}{sum_k
#'     ||w_k - w_bar||^2}; it never rises along the exact path.}
#'   \item{gap, rel_gap}{length-L vectors: the certificate at each grid
#'     value, absolute and relative to `max(1, |F|)` (see Certificate).}
#'   \item{gap_objective}{length-L vector, the F the gap is measured
#'     against (the pooled problem's objective at lam = Inf).}
#'   \item{engine}{the engine used.}
#'   \item{iterations, status}{active-set iterations per grid value, and how
#'     each solve ended: 0 certified (under a tenth of `gap_tol`), 1 at the
#'     `max_steps` cap, 2 where rounding gave no further progress (`NA` for
#'     the sweeps).}
#'   \item{scale}{the unit of the default grid: the mean of the units'
#'     largest eigenvalues (from [eigen()] for the sweeps, which need them as
#'     curvature bounds; estimated by a fixed power iteration for the
#'     active-set engine, so that the grid has the same bits on every
#'     platform).}
#'   \item{L, L_pool}{the curvature bounds used by the sweeps (`NULL` for
#'     the active-set engine).}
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
tavlorn <- function(Q, c, lams = NULL, control = tavlorn_control(),
                    engine = "active", progress = interactive()) {
  call <- compact_call(match.call())
  if (!is.character(engine) || length(engine) != 1L ||
      !engine %in% engines)
    front_stop("`engine` must be \"active\" or \"sweeps\"")
  data <- NULL
  if (inherits(Q, "tavlorn_problem")) {
    if (!missing(c))
      front_stop("`c` must be left out when `Q` is a problem from tavlorn_problem()")
    data <- attr(Q, "data")
    prob <- if (problem_form(Q) == "data") data_problem(Q)
            else normalise_problem(Q$Q, Q$c)
  } else {
    prob <- normalise_problem(Q, c)
  }
  if (!inherits(control, "tavlorn_control"))
    front_stop("`control` must be made by tavlorn_control(): got an object of class \"%s\"",
               class(control)[1])
  if (!is.logical(progress) || length(progress) != 1L || is.na(progress))
    front_stop("`progress` must be TRUE or FALSE")

  if (engine == "sweeps") {
    prob <- add_sweep_bounds(prob)
    scale <- mean(prob$L)
  } else {
    # summed in order in double precision (mean() accumulates in long
    # double, whose width differs between platforms)
    top <- top_eigen_cpp(native_units(prob), prob$c, power_iterations,
                         is_data_form(prob), fit_threads(control))
    scale <- Reduce(`+`, top) / length(top)
  }
  if (!(scale > 0)) scale <- 1
  lams <- if (is.null(lams)) default_grid(scale) else check_grid(lams)

  path <- fit_path(prob, lams, control, engine, progress)
  fit <- structure(base::c(path, list(
    lams = lams, gap_tol = control$gap_tol, engine = engine, scale = scale,
    L = prob$L, L_pool = prob$L_pool, control = control, problem = prob,
    data = data, call = call)), class = "tavlorn")
  warn_uncertified(lams, fit$rel_gap, control$gap_tol, engine, fit$status)
  fit
}

engines <- c("active", "sweeps")

# Power iterations behind the active-set engine's grid scale.
power_iterations <- 50L

# The sweeps need the matrices, certified curvature bounds and the pooled
# problem as matrices.
add_sweep_bounds <- function(prob) {
  if (is.null(prob$Q))
    prob$Q <- lapply(prob$X, function(x) cross_products_cpp(x, numeric(nrow(x)), TRUE)$Q)
  prob$L <- vapply(prob$Q, curvature_bound, numeric(1))
  prob$Q_pool <- Reduce(`+`, prob$Q) / prob$K
  prob$c_pool <- Reduce(`+`, prob$c) / prob$K
  prob$L_pool <- curvature_bound(prob$Q_pool)
  prob
}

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

# Runs the chosen engine on the validated problem, then certifies every
# grid value and derives the per-value summaries.
fit_path <- function(prob, lams, control, engine, progress = FALSE) {
  L <- length(lams)
  iterations <- status <- rep(NA_integer_, L)
  threads <- fit_threads(control)
  labels <- list(lam = lam_labels(lams), unit = prob$units, weight = prob$weights)
  if (engine == "sweeps") {
    if (is.null(prob$L)) prob <- add_sweep_bounds(prob)
    W <- fit_all_lams_cpp(prob$Q, prob$c, prob$L, prob$Q_pool, prob$c_pool,
                          prob$L_pool, lams, control$max_iter, control$tol,
                          control$max_outer, control$tol_outer,
                          control$max_iter_inner)
    dimnames(W) <- labels
  } else {
    # named where it is made: naming it after the engine returns would copy
    # all L K J doubles, as the engine's frame still holds the array
    active <- fit_path_active(prob, lams, control, threads, progress, labels)
    W <- active$weights
    iterations <- active$iterations
    status <- active$status
  }
  cert <- certify_cpp(native_units(prob), prob$c, lams, W, is_data_form(prob),
                      threads)
  objective <- cert$unit_objective
  dimnames(objective) <- dimnames(W)[1:2]
  list(weights = W, objective = objective, spread = cert$spread, gap = cert$gap,
       rel_gap = cert$gap / pmax(1, abs(cert$objective)),
       gap_objective = cert$objective, iterations = iterations,
       status = status)
}

# One warning for all grid values whose certificate is above the target,
# saying what governs them.
warn_uncertified <- function(lams, rel_gap, gap_tol, engine, status = NULL) {
  bad <- !(rel_gap <= gap_tol)
  if (!any(bad)) return(invisible(FALSE))
  advice <- if (engine == "sweeps")
    "the sweeps stop on their caps (raise `max_outer` or `max_iter` in tavlorn_control()), or use engine = \"active\""
  else if (any(status[bad] %in% 1L))
    "the active-set engine reached its step cap (raise `max_steps` in tavlorn_control())"
  else "the active-set engine stopped where rounding gave no further progress: the weights are within the reported gap of the optimum"
  warning(sprintf(
    "the fit is not certified at lam = %s: relative Frank-Wolfe gap up to %.3g, above gap_tol = %.3g; %s",
    paste(lam_labels(lams)[bad], collapse = ", "), max(rel_gap[bad]),
    gap_tol, advice), call. = FALSE)
  invisible(TRUE)
}
