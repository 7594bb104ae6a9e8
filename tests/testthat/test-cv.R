# Cross-validation: scores, the two choices, parallel folds, methods, errors.

test_that("each fold's scores are the held-out errors of a fit on its training rows", {
  d <- cv_data(K = 3, J = 4, n = c(12, 15, 10), seed = 11)
  lams <- c(0, 0.05, 0.5, 5, Inf)
  cv <- tavlorn_cv(d$X, d$y, folds = "block", k = 3, lams = lams)
  expect_identical(cv$lams, tavlorn(tavlorn_problem(d$X, d$y), lams = lams)$lams)
  expect_identical(cv$folds, tavlorn:::cv_folds(c(u1 = 12L, u2 = 15L, u3 = 10L), "block", 3, 1,
                                                NULL, NULL, names(d$X)))
  f <- cv$folds[[2]]
  train <- tavlorn_problem(Map(function(x, i) x[i, ], d$X, f$train),
                           Map(function(y, i) y[i], d$y, f$train))
  fit2 <- tavlorn(train, lams = lams)
  for (l in seq_along(lams)) {
    W <- coef(fit2, lams[l])
    by_hand <- vapply(1:3, function(k) {
      i <- f$test[[k]]
      mean((d$y[[k]][i] - d$X[[k]][i, ] %*% W[k, ])^2)
    }, 0)
    expect_equal(unname(cv$fold_error[2, l, ]), by_hand, tolerance = 1e-12)
  }
  # overall error: mean over folds of the mean over units; SE over folds
  overall <- apply(cv$fold_error, 1:2, mean)
  expect_equal(cv$error, unname(colMeans(overall)))
  expect_equal(cv$se, unname(apply(overall, 2, sd) / sqrt(3)))
  expect_equal(unname(cv$error_unit), unname(apply(cv$fold_error, 2:3, mean)))
  # lam_1se: the largest lam within one SE of the minimum
  best <- which.min(cv$error)
  expect_identical(cv$lam_min, lams[best])
  ok <- cv$error <= cv$error[best] + cv$se[best]
  expect_true(ok[match(cv$lam_1se, lams)])
  expect_false(any(ok[lams > cv$lam_1se]))
  expect_identical(cv$fit$data, attr(tavlorn_problem(d$X, d$y), "data"))
})

test_that("shared true weights lead to a large lam, unrelated ones to a small lam", {
  shared <- tavlorn_cv(cv_data(shared = TRUE)$X, cv_data(shared = TRUE)$y,
                       k = 5, seed = 1)
  apart <- tavlorn_cv(cv_data(shared = FALSE)$X, cv_data(shared = FALSE)$y,
                      k = 5, seed = 1)
  expect_gte(shared$lam_min, 10 * shared$fit$scale)
  expect_identical(shared$lam_1se, Inf)
  expect_lte(apart$lam_min, 0.01 * apart$fit$scale)
  expect_lt(apart$lam_1se, apart$fit$scale)
  # the separate fits predict held-out rows worse than pooling when the
  # units share their weights, and better when they do not
  expect_gt(shared$error[1], shared$error[length(shared$lams)])
  expect_lt(apart$error[1], apart$error[length(apart$lams)])
})

test_that("the result is identical whatever the future plan", {
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  d <- cv_data(K = 3, J = 4, n = c(14, 18, 16), seed = 21)
  run <- function() tavlorn_cv(d$X, d$y, k = 4, lams = c(0, 0.1, 1, Inf),
                               seed = 7, progress = FALSE)
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  plain <- run()
  future::plan(future::multisession, workers = 2)
  parallel <- run()
  future::plan(future::sequential)
  expect_identical(parallel, plain)
})

test_that("coef, predict, print, summary and plot use the chosen lam", {
  d <- cv_data(K = 3, J = 4, n = 20, seed = 5)
  cv <- tavlorn_cv(d$X, d$y, k = 4, lams = c(0, 0.1, 1, 10, Inf), seed = 2)
  expect_identical(coef(cv), coef(cv$fit, cv$lam_min))
  expect_identical(coef(cv, lam = "lam_1se"), coef(cv$fit, cv$lam_1se))
  expect_identical(coef(cv, lam = 0.3), coef(cv$fit, 0.3))
  newx <- lapply(d$X, function(x) x[1:3, ])
  expect_identical(predict(cv, newx, lam = "lam_1se"),
                   predict(cv$fit, newx, lam = cv$lam_1se))
  expect_error(coef(cv, lam = "best"), "`lam` must be \"lam_min\", \"lam_1se\" or one number")

  out <- capture.output(res <- print(cv))
  expect_identical(res, cv)
  expect_match(out[1], "3 units, 4 weights, 5 penalty values")
  expect_match(out[2], "random, k = 4, seed = 2")
  expect_match(out[grep("lam_1se", out)], format(signif(cv$lam_1se, 3)), fixed = TRUE)

  s <- summary(cv)
  expect_identical(names(s), c("lam", "error", "se", "u1", "u2", "u3", "choice"))
  expect_equal(s$u2, unname(cv$error_unit[, "u2"]))
  expect_identical(grepl("lam_min", s$choice), cv$lams == cv$lam_min)
  expect_identical(grepl("lam_1se", s$choice), cv$lams == cv$lam_1se)
  expect_length(capture.output(print(s)), 1 + 1 + 5)

  pdf(NULL)
  on.exit(dev.off(), add = TRUE)
  expect_identical(plot(cv), cv)
  expect_identical(plot(cv, unit = "u2"), cv)
  expect_error(plot(cv, unit = "u9"), "`unit` must be one unit name or an index between 1 and 3")
})

test_that("bad data and fold settings are reported with the argument and unit", {
  d <- cv_data(K = 2, J = 3, n = c(8, 6), seed = 1)
  names(d$X) <- c("a", "b")
  with_na <- d
  with_na$X$b[4, 2] <- NA
  y_na <- d
  y_na$y[[1]][c(2, 7)] <- NaN
  short_y <- d
  short_y$y[[2]] <- short_y$y[[2]][-1]
  cases <- list(
    list(d = short_y, args = list(),
         msg = "`y` for unit 2 (\"b\") has length 5: expected 6"),
    list(d = with_na, args = list(),
         msg = "`X` for unit 2 (\"b\") has NA at row 4, column 2: expected finite numbers"),
    list(d = y_na, args = list(),
         msg = "`y` for unit 1 (\"a\") has NaN at row 2: expected finite numbers"),
    list(d = d, args = list(k = 7),
         msg = "unit 2 (\"b\") has 6 rows, fewer than `k` = 7: the random scheme needs at least 7"),
    list(d = d, args = list(folds = "block", k = 9),
         msg = "unit 1 (\"a\") has 8 rows, fewer than `k` = 9: the block scheme needs at least 9"),
    list(d = d, args = list(folds = "forward", k = 3, h = 2),
         msg = "unit 2 (\"b\") has 6 rows: the forward scheme with `k` = 3 and `h` = 2 needs at least 7"),
    list(d = d, args = list(folds = "forward", k = 2, h = 2, first = 3),
         msg = "unit 2 (\"b\") has 6 rows: the forward scheme with `first` = 3, `k` = 2 and `h` = 2 needs at least 7"),
    list(d = d, args = list(folds = "forward", first = c(1, 2, 3)),
         msg = "`first` must be NULL, or whole numbers >= 1"),
    list(d = d, args = list(k = 1), msg = "`k` must be one whole number >= 2"),
    list(d = d, args = list(folds = "forward", k = 2, h = 0.5),
         msg = "`h` must be one whole number >= 1"),
    list(d = d, args = list(seed = "x"), msg = "`seed` must be NULL or one number")
  )
  for (cs in cases) {
    expect_error(do.call(tavlorn_cv, c(list(cs$d$X, cs$d$y, lams = c(0, Inf)), cs$args)),
                 cs$msg, fixed = TRUE)
  }
})
