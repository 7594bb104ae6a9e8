#' Choose the penalty by cross-validation over rows
#'
#' Splits each unit's rows into folds, fits the whole path on the training
#' rows of every fold and scores the held-out rows, giving the
#' cross-validated mean squared error along the grid, per unit and overall.
#'
#' @section Folds:
#' * `"random"`: each unit's rows are dealt at random into `k` folds of
#'   (nearly) equal size; every unit needs at least `k` rows.
#' * `"block"`: each unit's rows are cut into `k` contiguous blocks, in row
#'   order; every unit needs at least `k` rows.
#' * `"forward"`: rolling origins for rows in time order. Fold f fits rows
#'   1 to t and scores rows t + 1 to t + h, with t = `first` + (f - 1) h,
#'   for f = 1, ..., `k`. By default `first` is set per unit so that its last
#'   window ends at its last row (units of different lengths then share
#'   their most recent rows); a given `first` counts from each unit's first
#'   row. A unit needs at least `first + k * h` rows.
#'
#' Each fold is one joint fit of all units. The folds are drawn once, before
#' any fit, from `seed`; the fits are deterministic, so the result does not
#' depend on how the folds are run.
#'
#' @section Grid and scores:
#' The grid is chosen once, from all the data, as [tavlorn()] chooses it
#' (or taken from `lams`), and every fold is fitted on it. A fold's score for
#' a unit is the mean squared error of its held-out rows; its overall score
#' is the mean of the units' scores (every unit counts equally, as in the
#' objective). The cross-validated error is the mean of the fold scores and
#' its standard error their standard deviation over the square root of the
#' number of folds. `lam_min` minimises the overall error; `lam_1se` is the
#' largest grid value whose error is within one standard error of that
#' minimum: more pooling at a cost in error the folds cannot tell apart.
#'
#' @section Parallel folds:
#' When \pkg{future.apply} is installed and a parallel [future::plan()] is
#' set (for example `future::plan("multisession", workers = 2)`), the folds
#' run through [future.apply::future_lapply()]; otherwise, one after the
#' other. The result is the same bit for bit either way. Progress is shown
#' when `progress` is `TRUE` (by default in interactive sessions): through
#' \pkg{progressr} when the folds run on a plan, with a \pkg{cli} bar
#' otherwise.
#'
#' @param X a list of K numeric matrices with J columns each (one matrix for
#'   a single unit), as for [tavlorn_problem()].
#' @param y a list of K numeric vectors, one value per row of `X[[k]]`.
#' @param folds the fold scheme: `"random"`, `"block"` or `"forward"`.
#' @param k number of folds (at least 2).
#' @param h rows scored per fold in the `"forward"` scheme.
#' @param first rows fitted at the first origin of the `"forward"` scheme:
#'   `NULL`, one whole number, or one per unit.
#' @param lams penalty values, or `NULL` for the default grid of [tavlorn()].
#' @param seed seed of the random folds, or `NULL` to draw them from the
#'   current random-number stream.
#' @param control caps and tolerances from [tavlorn_control()].
#' @param progress show progress while the folds run.
#' @return An object of class `"tavlorn_cv"`, a list with
#'   \item{lams}{the grid.}
#'   \item{error, se}{the cross-validated error and its standard error,
#'     per grid value.}
#'   \item{error_unit, se_unit}{the same per unit: L x K matrices.}
#'   \item{fold_error}{the fold scores: an array folds x L x K.}
#'   \item{lam_min, lam_1se}{the two choices of penalty.}
#'   \item{fit}{the fit on all the data, a [tavlorn()] object that keeps the
#'     data.}
#'   \item{folds}{the folds: for each, `train` and `test`, lists of row
#'     indices per unit.}
#'   \item{scheme, k, h, seed, call}{how the folds were made.}
#' @seealso [coef.tavlorn_cv()], [predict.tavlorn_cv()], [plot.tavlorn_cv()].
#' @examples
#' set.seed(1)
#' X <- replicate(3, matrix(rnorm(40 * 3), 40, 3), simplify = FALSE)
#' y <- lapply(X, function(x) drop(x %*% c(0.5, 0.3, 0.2)) + rnorm(40))
#' cv <- tavlorn_cv(X, y, k = 4, lams = c(0, 0.1, 1, 10, Inf), seed = 1)
#' cv
#' coef(cv, lam = "lam_1se")
#' @export
tavlorn_cv <- function(X, y, folds = c("random", "block", "forward"), k = 5,
                       h = 1, first = NULL, lams = NULL, seed = NULL,
                       control = tavlorn_control(), progress = interactive()) {
  call <- match.call()
  scheme <- match.arg(folds)
  problem <- tavlorn_problem(X, y)
  data <- attr(problem, "data")
  units <- names(data$X)
  rows <- vapply(data$X, nrow, integer(1))
  split <- cv_folds(rows, scheme, k, h, first, seed, units)
  fit <- tavlorn(problem, lams = lams, control = control)
  scores <- run_folds(split, data, fit$lams, control, isTRUE(progress))
  fold_error <- aperm(array(unlist(scores), c(dim(scores[[1]]), length(split))),
                      c(3L, 1L, 2L))
  dimnames(fold_error) <- c(list(fold = NULL), dimnames(fit$weights)[1:2])
  structure(c(cv_curves(fold_error, fit$lams),
              list(fold_error = fold_error, fit = fit, folds = split,
                   scheme = scheme, k = length(split),
                   h = if (scheme == "forward") as.integer(h),
                   seed = seed, call = call)),
            class = "tavlorn_cv")
}

# Error curves and the two choices from the folds x L x K array of scores.
cv_curves <- function(fold_error, lams) {
  n_folds <- dim(fold_error)[1]
  se_of <- function(v) stats::sd(v) / sqrt(n_folds)
  overall <- apply(fold_error, c(1L, 2L), mean)
  error <- colMeans(overall)
  se <- apply(overall, 2L, se_of)
  best <- which.min(error)
  within <- which(error <= error[best] + se[best])
  list(lams = lams, error = unname(error), se = unname(se),
       error_unit = apply(fold_error, c(2L, 3L), mean),
       se_unit = apply(fold_error, c(2L, 3L), se_of),
       lam_min = lams[best], lam_1se = lams[max(within)])
}

# One fold: the path on the training rows, on the full data's grid, and the
# L x K matrix of mean squared errors on the held-out rows.
fit_fold <- function(fold, data, lams, control) {
  pick <- function(v, i) if (is.matrix(v)) v[i, , drop = FALSE] else v[i]
  train_X <- Map(pick, data$X, fold$train)
  train_y <- Map(pick, data$y, fold$train)
  test_X <- Map(pick, data$X, fold$test)
  test_y <- Map(pick, data$y, fold$test)
  fit <- tavlorn(tavlorn_problem(unname(train_X), unname(train_y)),
                 lams = lams, control = control)
  t(vapply(lams, function(lam) {
    pred <- unit_fits(test_X, coef(fit, lam))
    mapply(function(y, p) mean((as.double(y) - p)^2), test_y, pred)
  }, numeric(length(test_y))))
}

# Runs fit_fold over the folds: on the current future plan when
# future.apply is installed and the plan is not sequential, else in turn.
# The fits draw no random numbers, so no parallel seeds are set up
# (future.seed = NULL); the compiled routine does open R's generator state,
# which creates .Random.seed in a fresh worker, and future would otherwise
# take that for an undeclared use of random numbers.
run_folds <- function(folds, data, lams, control, progress) {
  if (folds_on_plan()) {
    # the workers share the cores already
    control$threads <- 1L
    if (progress && requireNamespace("progressr", quietly = TRUE)) {
      return(progressr::with_progress({
        step <- progressr::progressor(steps = length(folds))
        future.apply::future_lapply(folds, fit_fold_step, data = data,
                                    lams = lams, control = control,
                                    step = step, future.seed = NULL)
      }))
    }
    return(future.apply::future_lapply(folds, fit_fold, data = data,
                                       lams = lams, control = control,
                                       future.seed = NULL))
  }
  if (progress) {
    bar <- cli::cli_progress_bar("Fitting folds", total = length(folds),
                                 .envir = environment())
    on.exit(cli::cli_progress_done(bar))
  }
  lapply(folds, function(fold) {
    out <- fit_fold(fold, data, lams, control)
    if (progress) cli::cli_progress_update(id = bar)
    out
  })
}

fit_fold_step <- function(fold, data, lams, control, step) {
  out <- fit_fold(fold, data, lams, control)
  step()
  out
}

folds_on_plan <- function() {
  requireNamespace("future.apply", quietly = TRUE) &&
    !inherits(future::plan(), "sequential")
}
