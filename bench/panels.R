# Rank-deficient benchmark problems shaped like the fits users bring: K
# target units, each fitted over its own short pre-period (T_k rows) as a
# mix of J candidate series (donor units' variables, in levels). Levels of
# economic or demographic series move together, so each Q_k = X_k'X_k / T_k
# has rank at most T_k << J and is badly conditioned.
#
# panel_problem() builds such a problem from any long panel (one row per
# unit and time); synthetic_panel() draws one of the same shape.

# long_df: data frame with one row per (unit, time). vars: the variables
# that make the candidate series; outcome: the targets' variable (by default
# the first of vars). Every variable is divided by the mean of its absolute
# values over the panel, so that series of different units of measurement
# are on one scale and remain levels. targets: the K target units;
# pre_lengths: their pre-period lengths (recycled), counted from the first
# time of the panel; donors: the candidate units (default: all the others).
# Columns are named "donor:variable".
panel_problem <- function(long_df, unit, time, vars, targets, pre_lengths,
                          outcome = vars[1], donors = NULL) {
  df <- as.data.frame(long_df)
  units <- as.character(df[[unit]])
  times <- sort(unique(df[[time]]))
  if (is.null(donors)) donors <- setdiff(unique(units), targets)
  pre_lengths <- rep_len(as.integer(pre_lengths), length(targets))
  if (max(pre_lengths) > length(times))
    stop("a pre-period is longer than the panel's ", length(times), " times")
  level <- function(v) {
    x <- as.numeric(df[[v]])
    x / mean(abs(x), na.rm = TRUE)
  }
  scaled <- lapply(stats::setNames(unique(c(outcome, vars)), unique(c(outcome, vars))), level)
  # wide[[v]]: times x units matrix of variable v
  wide <- lapply(scaled, function(x) {
    m <- matrix(NA_real_, length(times), length(unique(units)),
                dimnames = list(as.character(times), unique(units)))
    m[cbind(match(df[[time]], times), match(units, colnames(m)))] <- x
    m
  })
  donor_mat <- do.call(cbind, lapply(vars, function(v) {
    m <- wide[[v]][, donors, drop = FALSE]
    colnames(m) <- paste(donors, v, sep = ":")
    m
  }))
  keep <- colSums(is.na(donor_mat[seq_len(max(pre_lengths)), , drop = FALSE])) == 0
  donor_mat <- donor_mat[, keep, drop = FALSE]
  X <- lapply(pre_lengths, function(n) donor_mat[seq_len(n), , drop = FALSE])
  y <- Map(function(tg, n) wide[[outcome]][seq_len(n), tg], targets, pre_lengths)
  names(X) <- names(y) <- targets
  tavlorn::tavlorn_problem(X, unname(y))
}

# One of plm's state panels: six targets (the other states as donors) with
# pre-periods of 6 to 10 years; quick: the first three targets, shorter
# pre-periods and 12 donors.
state_panel <- function(df, vars, targets, quick) {
  pre <- c(6, 8, 10, 7, 9, 6)
  donors <- NULL
  if (quick) {
    targets <- targets[1:3]
    pre <- c(5, 7, 6)
    donors <- setdiff(unique(as.character(df$state)), targets)[1:12]
  }
  panel_problem(df, "state", "year", vars, targets, pre, donors = donors)
}

# US states, 1970-1986 (plm's Produc): the other 42 states as donors with
# three series each (gross state product, public capital, employment).
produc_problem <- function(quick = FALSE) {
  data("Produc", package = "plm", envir = environment())
  state_panel(Produc, c("gsp", "pcap", "emp"),
              c("CALIFORNIA", "TEXAS", "OHIO", "GEORGIA", "OREGON", "MAINE"), quick)
}

# US states, 1963-1992 (plm's Cigar, targets by plm's state codes): the
# other 40 states as donors with three series each (cigarette sales per
# head, their price, disposable income per head).
cigar_problem <- function(quick = FALSE) {
  data("Cigar", package = "plm", envir = environment())
  state_panel(Cigar, c("sales", "price", "ndi"), c("5", "44", "33", "10", "39", "23"), quick)
}

# Countries, 1952-2007 every five years (the gapminder package): six
# European targets, the other European and the American countries as donors
# with life expectancy, GDP per head and population, pre-periods of 6 to 10
# of the twelve surveys. quick: fewer donors.
gapminder_problem <- function(quick = FALSE) {
  gm <- gapminder::gapminder
  targets <- c("Spain", "Italy", "Poland", "Sweden", "Greece", "Ireland")
  pre <- c(8, 10, 6, 9, 7, 6)
  pool <- as.character(unique(gm$country[gm$continent %in% c("Europe", "Americas")]))
  donors <- setdiff(pool, targets)
  if (quick) {
    targets <- targets[1:3]
    pre <- c(5, 7, 6)
    donors <- donors[1:10]
  }
  panel_problem(gm, "country", "year", c("lifeExp", "gdpPercap", "pop"),
                targets, pre, outcome = "lifeExp", donors = donors)
}

# A synthetic panel of the same shape. J candidate series over n_times
# times: positive levels driven by n_factors common random walks with drift,
# plus a small idiosyncratic random walk each, so the series are strongly
# collinear. Unit k sees T_k consecutive times from a random start (T_k
# drawn from t_mean +- t_spread), and its response is that window's series
# mixed by sparse simplex weights (a shared part and an own part) plus
# noise. form goes to tavlorn_problem() ("auto": data form when every
# T_k < J).
synthetic_panel <- function(K, J, t_mean, t_spread = 0L, n_factors = 3L,
                            support = 5L, noise = 0.01, seed = 1L,
                            form = "auto") {
  set.seed(seed)
  t_len <- t_mean + sample(-t_spread:t_spread, K, replace = TRUE)
  n_times <- 2L * (t_mean + t_spread)
  walk <- function(n, m, drift) apply(matrix(stats::rnorm(n * m, drift), n), 2, cumsum)
  factors <- walk(n_times, n_factors, 0.02) * 0.05
  loadings <- matrix(stats::runif(J * n_factors, 0.2, 1.5), J)
  series <- sweep(factors %*% t(loadings), 2, stats::runif(J, 1, 3), "+") +
    walk(n_times, J, 0) * 0.005
  colnames(series) <- sprintf("s%04d", seq_len(J))
  sparse_simplex <- function() {
    w <- numeric(J)
    w[sample.int(J, support)] <- stats::runif(support, 0.2, 1)
    w / sum(w)
  }
  shared <- sparse_simplex()
  X <- y <- vector("list", K)
  for (k in seq_len(K)) {
    start <- sample.int(n_times - t_len[k] + 1L, 1L)
    X[[k]] <- series[start + seq_len(t_len[k]) - 1L, , drop = FALSE]
    w <- 0.6 * shared + 0.4 * sparse_simplex()
    y[[k]] <- drop(X[[k]] %*% w) + noise * stats::rnorm(t_len[k])
  }
  names(X) <- sprintf("unit%02d", seq_len(K))
  tavlorn::tavlorn_problem(X, y, form = form)
}

# Shape of a problem for the report: K, J and the range of T_k (from c and
# the data, which every form keeps; Q is NULL in the data form).
problem_shape <- function(problem) {
  rows <- vapply(attr(problem, "data")$X, nrow, 0L)
  list(K = length(problem$c), J = length(problem$c[[1]]),
       T_range = range(rows))
}
