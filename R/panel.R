#' Problems from panel data in long format
#'
#' Builds, from a data frame with one row per unit and period, the
#' least-squares problems that fit each target unit's series over its own
#' fitting periods as a mix of the donor units' series: for target k,
#' `X_k` holds the donors' values (one column per donor) and `y_k` the
#' target's values over the periods up to `fit_until` for that target, and
#' the problem is that of [tavlorn_problem()]. Fitting periods may end at a
#' different period for each target.
#'
#' With `center = TRUE` every series (the target's and each donor's) has its
#' mean over the target's fitting periods subtracted before the fit: the
#' weights then mix changes rather than levels, as a fit with an intercept
#' would, and the fitted series is the target's mean plus the weighted mix
#' of the donors' deviations from their means.
#'
#' Every cell that a fit needs (the donors over the fitting periods of any
#' target, each target over its own) must be present once, with a finite
#' value; other cells may be missing, and are `NA` in the kept series.
#'
#' @param data a data frame with one row per unit and period.
#' @param unit,time,value names of the columns of `data` that hold the
#'   unit, the period (numbers, dates, or labels sorted as [sort()] sorts
#'   them) and the numeric value.
#' @param targets the units to fit, as they appear in the `unit` column.
#' @param fit_until the last fitting period: one value for all targets, or
#'   one per target (in the order of `targets`, or named after them).
#' @param donors the units whose series are mixed; by default every unit of
#'   `data` that is not a target, in sorted order (the order of the levels
#'   when the unit column is a factor).
#' @param center `TRUE` to subtract each series' mean over the target's
#'   fitting periods.
#' @param form `"auto"`, `"data"` or `"Q"`, as for [tavlorn_problem()]: with
#'   more donors than fitting periods, the data form by default.
#' @return An object of class `c("tavlorn_panel", "tavlorn_problem",
#'   "list")`, a problem as from [tavlorn_problem()] (one unit per target,
#'   one weight per donor) whose `"data"` attribute holds, besides the
#'   fitted `X` and `y` (centred when `center = TRUE`, rows named after the
#'   periods): `periods` (all periods, sorted), `donor_series` and `series`
#'   (periods x donors and periods x targets matrices of the values as
#'   given, `NA` where missing), `fit_until` and `n_fit` (each target's last
#'   fitting period and the number of its fitting periods), `center`,
#'   `mean_y` (each target's mean over its fitting periods) and `mean_X`
#'   (targets x donors matrix of the donors' means over them), all zero when
#'   `center = FALSE`. [tavlorn()] keeps this attribute as `fit$data`.
#' @examples
#' set.seed(3)
#' years <- 2001:2012
#' long <- expand.grid(year = years, region = c("A", "B", "C", "D", "T1", "T2"))
#' long$gdp <- 100 + cumsum(rnorm(nrow(long)))
#' panel <- tavlorn_panel(long, unit = "region", time = "year", value = "gdp",
#'                        targets = c("T1", "T2"), fit_until = c(2006, 2008),
#'                        center = TRUE)
#' fit <- tavlorn(panel)
#' coef(fit, lam = 0)
#' @seealso [tavlorn()], [plot.tavlorn()] (`type = "series"`).
#' @export
tavlorn_panel <- function(data, unit, time, value, targets, fit_until,
                          donors = NULL, center = FALSE, form = "auto") {
  form <- match_form(form)
  if (!is.data.frame(data) || nrow(data) == 0L)
    front_stop("`data` must be a data frame with one row per unit and period")
  for (arg in c("unit", "time", "value")) check_column(data, get(arg), arg)
  if (!is.numeric(data[[value]]))
    front_stop("`value` names column `%s`, which is not numeric: expected a numeric column",
               value)
  if (!isTRUE(center) && !isFALSE(center))
    front_stop("`center` must be TRUE or FALSE")
  u <- data[[unit]]
  tt <- data[[time]]
  for (arg in c("unit", "time")) {
    col <- data[[get(arg)]]
    if (anyNA(col))
      front_stop("`data` has NA in column `%s` (`%s`) at row %d: every row needs a unit and a period",
                 get(arg), arg, which(is.na(col))[1])
  }
  unit_keys <- if (is.factor(u)) levels(droplevels(u)) else sort(unique(as.character(u)))
  targets <- check_units(targets, "targets", unit_keys, unit)
  donors <- if (is.null(donors)) setdiff(unit_keys, targets)
            else check_units(donors, "donors", unit_keys, unit)
  both <- intersect(donors, targets)
  if (length(both))
    front_stop("`donors` includes the target unit(s) %s: a target cannot be a donor",
               quote_names(both))
  if (!length(donors))
    front_stop("`donors` is empty: expected at least one unit of `data` that is not a target")

  periods <- sort(unique(tt))
  labels <- as.character(periods)
  n_fit <- fit_lengths(fit_until, periods, targets)
  M <- wide_values(data, u, tt, value, c(donors, targets), periods, labels)
  check_needed_cells(M, donors, targets, n_fit, labels, value)

  K <- length(targets)
  X <- y <- vector("list", K)
  names(X) <- names(y) <- targets
  mean_X <- matrix(0, K, length(donors), dimnames = list(targets, donors))
  mean_y <- stats::setNames(numeric(K), targets)
  for (k in seq_len(K)) {
    rows <- seq_len(n_fit[k])
    xk <- M[rows, donors, drop = FALSE]
    yk <- M[rows, targets[k]]
    if (center) {
      mean_X[k, ] <- colMeans(xk)
      mean_y[k] <- mean(yk)
      xk <- sweep(xk, 2L, mean_X[k, ])
      yk <- yk - mean_y[k]
    }
    check_panel_size(cbind(xk, yk), targets[k], value)
    X[[k]] <- xk
    y[[k]] <- yk
  }
  prob <- tavlorn_problem(X, y, form = form)
  attr(prob, "data") <- c(attr(prob, "data"), list(
    periods = periods, donor_series = M[, donors, drop = FALSE],
    series = M[, targets, drop = FALSE],
    fit_until = stats::setNames(periods[n_fit], targets),
    n_fit = stats::setNames(n_fit, targets), center = center,
    mean_y = mean_y, mean_X = mean_X,
    columns = c(unit = unit, time = time, value = value)))
  class(prob) <- c("tavlorn_panel", class(prob))
  prob
}

check_column <- function(data, col, arg) {
  if (!is.character(col) || length(col) != 1L || is.na(col))
    front_stop("`%s` must be one column name of `data`", arg)
  if (!col %in% names(data))
    front_stop("`%s` names column `%s`, which `data` does not have: expected one of %s",
               arg, col, paste0("`", names(data), "`", collapse = ", "))
}

quote_names <- function(x) paste0("\"", x, "\"", collapse = ", ")

# Units as character keys: each present in the unit column, none twice.
check_units <- function(x, arg, unit_keys, unit) {
  if (!(is.atomic(x) || is.factor(x)) || length(x) == 0L || anyNA(x))
    front_stop("`%s` must name one or more units of column `%s` of `data`, without NA",
               arg, unit)
  x <- as.character(x)
  unknown <- setdiff(x, unit_keys)
  if (length(unknown))
    front_stop("`%s` names unit(s) %s that column `%s` of `data` does not hold",
               arg, quote_names(unknown), unit)
  if (anyDuplicated(x))
    front_stop("`%s` names unit %s more than once", arg, quote_names(x[duplicated(x)][1]))
  x
}

# Number of fitting periods of each target: the periods up to its
# `fit_until` value (which must be one of the periods when they are labels).
fit_lengths <- function(fit_until, periods, targets) {
  K <- length(targets)
  if (length(fit_until) != 1L && length(fit_until) != K)
    front_stop("`fit_until` has %d values: expected 1, or one per target (%d)",
               length(fit_until), K)
  if (anyNA(fit_until))
    front_stop("`fit_until` has NA: expected the last fitting period of each target")
  if (length(fit_until) == K && !is.null(names(fit_until))) {
    if (!setequal(names(fit_until), targets))
      front_stop("`fit_until` is named but its names are not the targets %s",
                 quote_names(targets))
    fit_until <- fit_until[targets]
  }
  fit_until <- rep_len(fit_until, K)
  ordered_time <- is.numeric(periods) || inherits(periods, c("Date", "POSIXt"))
  n_fit <- integer(K)
  for (k in seq_len(K)) {
    end <- fit_until[k]
    if (ordered_time) {
      if (inherits(periods, "Date") && is.character(end)) end <- as.Date(end)
      if (is.numeric(periods) != is.numeric(end) ||
          inherits(periods, "Date") != inherits(end, "Date"))
        front_stop("`fit_until` must be of the same kind as the periods (%s)",
                   class(periods)[1])
      n_fit[k] <- sum(periods <= end)
    } else {
      n_fit[k] <- match(as.character(end), as.character(periods), nomatch = 0L)
      if (n_fit[k] == 0L)
        front_stop("`fit_until` for target \"%s\" is %s, which is not one of the periods",
                   targets[k], as.character(end))
    }
    if (n_fit[k] == 0L)
      front_stop("`fit_until` for target \"%s\" is %s, before the first period %s: expected at least one fitting period",
                 targets[k], format(end), as.character(periods[1]))
  }
  n_fit
}

# Periods x units matrix of the values, NA where a cell is missing; a unit
# and period given twice is an error.
wide_values <- function(data, u, tt, value, keep, periods, labels) {
  ui <- match(as.character(u), keep)
  ti <- match(as.character(tt), labels)
  rows <- which(!is.na(ui))
  cell <- (ui[rows] - 1L) * length(labels) + ti[rows]
  dup <- anyDuplicated(cell)
  if (dup)
    front_stop("`data` has more than one row for unit \"%s\" at period %s: expected one row per unit and period",
               keep[ui[rows[dup]]], labels[ti[rows[dup]]])
  M <- matrix(NA_real_, length(labels), length(keep), dimnames = list(labels, keep))
  M[cell] <- as.double(data[[value]][rows])
  M
}

# Every cell a fit needs is present and finite: the donors over every
# target's fitting periods, each target over its own.
check_needed_cells <- function(M, donors, targets, n_fit, labels, value) {
  need <- matrix(FALSE, nrow(M), ncol(M), dimnames = dimnames(M))
  need[seq_len(max(n_fit)), donors] <- TRUE
  for (k in seq_along(targets)) need[seq_len(n_fit[k]), targets[k]] <- TRUE
  bad <- which(need & !is.finite(M), arr.ind = TRUE)
  if (!nrow(bad)) return(invisible(TRUE))
  bad <- bad[order(bad[, 2], bad[, 1]), , drop = FALSE]
  i <- bad[1, 1]
  j <- bad[1, 2]
  unit <- colnames(M)[j]
  role <- if (unit %in% targets) "the target's own fitting periods"
          else "a target's fitting periods"
  v <- M[i, j]
  front_stop("`data` has %s for unit \"%s\" at period %s, which is among %s: expected a finite value in column `%s`",
             if (is.na(v) && !is.nan(v)) "no value" else format(v), unit,
             labels[i], role, value)
}

# Values so large that a sum of squares over a target's fitting periods
# overflows (its cross-products would too), named by unit and period.
check_panel_size <- function(Z, target, value) {
  if (all(is.finite(colSums(Z * Z)))) return(invisible(TRUE))
  i <- first_overflow(Z * Z)
  running <- apply(Z * Z, 2L, cumsum)
  dim(running) <- dim(Z)
  j <- which(!is.finite(running[i, ]))[1]
  unit <- if (j == ncol(Z)) target else colnames(Z)[j]
  front_stop("`data` has values too large to fit target \"%s\": the sum of squares of unit \"%s\" over the fitting periods overflows at period %s; rescale column `%s`",
             target, unit, rownames(Z)[i], value)
}

# Periods x targets matrix of the fitted mix at weights W (targets x donors):
# the donors' series weighted, plus for centred fits each target's mean
# minus the weighted means of the donors.
panel_mix <- function(data, W) {
  out <- data$donor_series %*% t(W)
  shift <- data$mean_y - rowSums(data$mean_X * W)
  out <- sweep(out, 2L, shift, `+`)
  dimnames(out) <- dimnames(data$series)
  out
}

#' @rdname tavlorn_panel
#' @param x a panel from `tavlorn_panel()`: printing it shows its targets,
#'   donors, periods and fitting periods.
#' @param ... unused.
#' @export
print.tavlorn_panel <- function(x, ...) {
  d <- attr(x, "data")
  targets <- names(d$n_fit)
  donors <- colnames(d$donor_series)
  cat(sprintf("tavlorn panel: %d target%s, %d donor%s, %d periods (%s to %s)%s\n",
              length(targets), if (length(targets) == 1) "" else "s",
              length(donors), if (length(donors) == 1) "" else "s",
              length(d$periods), as.character(d$periods[1]),
              as.character(d$periods[length(d$periods)]),
              if (d$center) ", series centred" else ""))
  cat(strwrap(sprintf("fitted up to: %s", paste0(targets, " ", as.character(d$fit_until),
                                                 collapse = ", ")), exdent = 2), sep = "\n")
  cat(strwrap(sprintf("donors: %s", paste(donors, collapse = ", ")), exdent = 2), sep = "\n")
  invisible(x)
}
