# tavlorn_panel(): problems from a long data frame, checked against X_k and
# y_k built by hand.

# Three donors and two targets over six years, rows shuffled; the values
# are distinct so that a cell taken from the wrong place shows.
small_panel <- function() {
  years <- 2001:2006
  units <- c("d1", "d2", "d3", "t1", "t2")
  long <- expand.grid(year = years, region = units, stringsAsFactors = FALSE)
  set.seed(31)
  long$v <- round(rnorm(nrow(long), 10, 3), 2) + seq_len(nrow(long)) / 1000
  long[sample(nrow(long)), ]
}

cell <- function(long, unit, years) {
  vapply(years, function(t) long$v[long$region == unit & long$year == t], 1)
}

test_that("each target's X and y are the donors' and its own fitting periods", {
  long <- small_panel()
  for (center in c(FALSE, TRUE)) {
    p <- tavlorn_panel(long, unit = "region", time = "year", value = "v",
                       targets = c("t1", "t2"), fit_until = c(2003, 2005),
                       center = center)
    expect_s3_class(p, c("tavlorn_panel", "tavlorn_problem", "list"), exact = TRUE)
    d <- attr(p, "data")
    for (k in 1:2) {
      years <- 2001:c(2003, 2005)[k]
      Xk <- sapply(c("d1", "d2", "d3"), function(u) cell(long, u, years))
      yk <- cell(long, c("t1", "t2")[k], years)
      if (center) {
        expect_equal(d$mean_X[k, ], colMeans(Xk))
        expect_equal(d$mean_y[[k]], mean(yk))
        Xk <- sweep(Xk, 2, colMeans(Xk))
        yk <- yk - mean(yk)
      }
      expect_equal(unname(d$X[[k]]), unname(Xk))
      expect_identical(dimnames(d$X[[k]]), list(as.character(years), c("d1", "d2", "d3")))
      expect_equal(unname(d$y[[k]]), yk)
      expect_equal(p$Q[[k]], crossprod(Xk) / length(years), ignore_attr = TRUE)
      expect_equal(p$c[[k]], drop(crossprod(Xk, yk)) / length(years))
      # the full series are kept for every period, whatever the fitting window
      expect_equal(unname(d$series[, k]), cell(long, c("t1", "t2")[k], 2001:2006))
    }
    expect_equal(unname(d$donor_series[, "d2"]), cell(long, "d2", 2001:2006))
    expect_identical(d$periods, 2001:2006)
    expect_identical(unname(d$n_fit), c(3L, 5L))
    expect_identical(d$fit_until, c(t1 = 2003L, t2 = 2005L))
  }
  # fit_until named after the targets, in any order; a value between periods
  named <- tavlorn_panel(long, "region", "year", "v", targets = c("t1", "t2"),
                         fit_until = c(t2 = 2005.5, t1 = 2003))
  expect_identical(unname(attr(named, "data")$n_fit), c(3L, 5L))
  # donors by default: every unit that is not a target, sorted (the rows are
  # shuffled); given donors come in the order given
  p <- tavlorn_panel(long, "region", "year", "v", targets = "t2", fit_until = 2004)
  expect_identical(colnames(p$Q[[1]]), c("d1", "d2", "d3", "t1"))
  p <- tavlorn_panel(long, "region", "year", "v", targets = "t2", fit_until = 2004,
                     donors = c("d3", "d1"))
  expect_identical(colnames(attr(p, "data")$X$t2), c("d3", "d1"))
})

test_that("a fit of a panel keeps the series, and its mix reproduces the fit", {
  long <- small_panel()
  p <- tavlorn_panel(long, "region", "year", "v", targets = c("t1", "t2"),
                     fit_until = c(2004, 2006), center = TRUE)
  fit <- tavlorn(p, lams = c(0, 1, Inf))
  expect_identical(fit$data, attr(p, "data"))
  expect_identical(fit$weights, tavlorn(unclass(p)$Q, p$c, lams = c(0, 1, Inf))$weights)
  W <- coef(fit, lam = 1)
  mix <- tavlorn:::panel_mix(fit$data, W)
  for (k in 1:2) {
    rows <- seq_len(fit$data$n_fit[k])
    expect_equal(unname(mix[rows, k]),
                 unname(drop(fit$data$X[[k]] %*% W[k, ]) + fit$data$mean_y[k]))
    # outside the fitting window: the donors' values, mixed and shifted
    expect_equal(unname(mix[6, k]),
                 sum(fit$data$donor_series[6, ] * W[k, ]) + fit$data$mean_y[[k]] -
                   sum(fit$data$mean_X[k, ] * W[k, ]))
  }
})

test_that("bad panels are rejected with messages naming the argument, unit and period", {
  long <- small_panel()
  no_cell <- long[!(long$region == "d2" & long$year == 2002), ]
  na_cell <- long
  na_cell$v[na_cell$region == "t2" & na_cell$year == 2004] <- NA
  twice <- rbind(long, long[long$region == "d1" & long$year == 2005, ])
  huge <- long
  huge$v[huge$region == "d3" & huge$year == 2002] <- 1e200
  text_value <- long
  text_value$v <- as.character(text_value$v)
  no_unit <- long
  no_unit$region[3] <- NA
  call_with <- function(...) {
    args <- list(data = long, unit = "region", time = "year", value = "v",
                 targets = c("t1", "t2"), fit_until = 2004)
    args[names(list(...))] <- list(...)
    do.call(tavlorn_panel, args)
  }
  cases <- list(
    list(list(data = as.list(long)), "`data` must be a data frame"),
    list(list(data = long[0, ]), "`data` must be a data frame with one row"),
    list(list(unit = "country"), "`unit` names column `country`, which `data` does not have"),
    list(list(time = c("year", "v")), "`time` must be one column name of `data`"),
    list(list(data = text_value), "`value` names column `v`, which is not numeric"),
    list(list(data = no_unit), "`data` has NA in column `region` \\(`unit`\\) at row 3"),
    list(list(targets = c("t1", "t9")), "`targets` names unit\\(s\\) \"t9\" that column `region`"),
    list(list(targets = character(0)), "`targets` must name one or more units"),
    list(list(targets = c("t1", "t1")), "`targets` names unit \"t1\" more than once"),
    list(list(donors = c("d1", "t2")), "`donors` includes the target unit\\(s\\) \"t2\""),
    list(list(donors = "x"), "`donors` names unit\\(s\\) \"x\""),
    list(list(targets = c("d1", "d2", "d3", "t1", "t2")), "`donors` is empty"),
    list(list(fit_until = c(2003, 2004, 2005)), "`fit_until` has 3 values: expected 1, or one per target \\(2\\)"),
    list(list(fit_until = NA), "`fit_until` has NA"),
    list(list(fit_until = c(2003, 1999)),
         "`fit_until` for target \"t2\" is 1999, before the first period 2001"),
    list(list(fit_until = "2004"), "`fit_until` must be of the same kind as the periods"),
    list(list(fit_until = c(a = 2003, b = 2004)), "`fit_until` is named but its names are not the targets"),
    list(list(center = NA), "`center` must be TRUE or FALSE"),
    list(list(data = no_cell),
         "`data` has no value for unit \"d2\" at period 2002, which is among a target's fitting periods"),
    list(list(data = na_cell, fit_until = c(2003, 2005)),
         "`data` has no value for unit \"t2\" at period 2004, which is among the target's own fitting periods"),
    list(list(data = twice), "`data` has more than one row for unit \"d1\" at period 2005"),
    list(list(data = huge),
         "`data` has values too large to fit target \"t1\": the sum of squares of unit \"d3\" over the fitting periods overflows at period 2002"))
  for (case in cases)
    expect_error(do.call(call_with, case[[1]]), case[[2]])
  out <- capture.output(print(call_with(fit_until = c(2003, 2005), center = TRUE)))
  expect_identical(out, c("tavlorn panel: 2 targets, 3 donors, 6 periods (2001 to 2006), series centred",
                          "fitted up to: t1 2003, t2 2005", "donors: d1, d2, d3"))
  # a missing cell after every fitting window is kept as NA, not an error
  late <- long[!(long$region == "d2" & long$year == 2006), ]
  p <- call_with(data = late)
  expect_true(is.na(attr(p, "data")$donor_series["2006", "d2"]))
  # labelled periods: fit_until must be one of them
  labelled <- transform(long, year = paste0("y", year))
  expect_error(call_with(data = labelled, fit_until = "y1999"),
               "`fit_until` for target \"t1\" is y1999, which is not one of the periods")
  expect_identical(unname(attr(call_with(data = labelled, fit_until = "y2002"), "data")$n_fit),
                   c(2L, 2L))
})
