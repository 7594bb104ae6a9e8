# Which rows each fold fits and scores, per unit and scheme.

test_that("block and forward folds hold the expected rows for staggered units", {
  cases <- list(
    list(scheme = "block", rows = c(5, 7), k = 2, h = 1, first = NULL,
         expect = list(c("45|123", "123|45"), c("567|1234", "1234|567"))),
    list(scheme = "block", rows = c(6, 4), k = 3, h = 1, first = NULL,
         expect = list(c("3456|12", "1256|34", "1234|56"),
                       c("34|12", "124|3", "123|4"))),
    # default origins: each unit's last window ends at its last row
    list(scheme = "forward", rows = c(6, 8), k = 2, h = 2, first = NULL,
         expect = list(c("12|34", "1234|56"), c("1234|56", "123456|78"))),
    # one first origin for all units, counted from their first rows
    list(scheme = "forward", rows = c(6, 8), k = 3, h = 1, first = 2,
         expect = list(c("12|3", "123|4", "1234|5"),
                       c("12|3", "123|4", "1234|5"))),
    # one first origin per unit
    list(scheme = "forward", rows = c(4, 5), k = 2, h = 1, first = c(1, 3),
         expect = list(c("1|2", "12|3"), c("123|4", "1234|5")))
  )
  for (cs in cases) {
    f <- tavlorn:::cv_folds(as.integer(cs$rows), cs$scheme, cs$k, cs$h,
                            cs$first, NULL, NULL)
    expect_length(f, cs$k)
    for (u in seq_along(cs$rows))
      expect_identical(fold_text(f, u), cs$expect[[u]],
                       info = sprintf("%s, rows %s, unit %d", cs$scheme,
                                      paste(cs$rows, collapse = "/"), u))
  }
})

test_that("random folds partition each unit's rows and follow the seed only", {
  rows <- c(7L, 12L, 5L)
  f <- tavlorn:::cv_folds(rows, "random", 5, 1, NULL, 42, NULL)
  expect_length(f, 5)
  for (u in seq_along(rows)) {
    tests <- lapply(f, function(x) x$test[[u]])
    expect_identical(sort(unlist(tests)), seq_len(rows[u]))
    sizes <- lengths(tests)
    expect_lte(max(sizes) - min(sizes), 1L)
    for (x in f) expect_identical(x$train[[u]], setdiff(seq_len(rows[u]), x$test[[u]]))
  }
  # not simply blocks in row order
  expect_false(identical(fold_text(f, 2),
                         fold_text(tavlorn:::cv_folds(rows, "block", 5, 1, NULL, NULL, NULL), 2)))
  # the same seed gives the same folds; the caller's random stream is untouched
  set.seed(5)
  before <- runif(3)
  set.seed(5)
  again <- tavlorn:::cv_folds(rows, "random", 5, 1, NULL, 42, NULL)
  expect_identical(runif(3), before)
  expect_identical(again, f)
  expect_false(identical(tavlorn:::cv_folds(rows, "random", 5, 1, NULL, 43, NULL), f))
  # without a seed the folds come from the caller's stream
  set.seed(9)
  a <- tavlorn:::cv_folds(rows, "random", 5, 1, NULL, NULL, NULL)
  set.seed(9)
  expect_identical(tavlorn:::cv_folds(rows, "random", 5, 1, NULL, NULL, NULL), a)
})
