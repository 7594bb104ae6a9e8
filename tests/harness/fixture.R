# The small valid problem every argument test and check starts from. Plain
# base R (and tavlorn), shared by the tests (tests/testthat/helper-harness.R
# loads it), the fuzz harness beside it and the check tools.

# Two units with J = 3. The matrices are integer valued (A'A for integer A)
# so that integer storage of the same values can be compared against them.
# The iteration caps are arguments: the memory and collector checks take
# smaller ones.
two_unit_fixture <- function(max_iter = 1000L, max_outer = 100L,
                             max_iter_inner = 500L) {
  Q1 <- crossprod(matrix(c(2, 1, 0, 1, 3, 1, 0, 1, 2), 3))
  Q2 <- crossprod(matrix(c(1, 0, 2, 0, 2, 1, 1, 1, 1), 3))
  Q_pool <- Q1 + Q2
  list(
    Q_list = list(Q1, Q2),
    c_list = list(c(3, 1, -1), c(-1, 2, 1)),
    L_vec = c(tavlorn:::curvature_bound(Q1), tavlorn:::curvature_bound(Q2)),
    Q_pool = Q_pool,
    c_pool = c(2, 3, 0),
    L_pool = tavlorn:::curvature_bound(Q_pool),
    lams = c(0, 0.5, Inf),
    max_iter = max_iter,
    tol = 1e-10,
    max_outer = max_outer,
    tol_outer = 1e-8,
    max_iter_inner = max_iter_inner
  )
}

# Replaces the named arguments; `[<-` keeps NULL values, unlike modifyList.
with_args <- function(args, mods) {
  args[names(mods)] <- mods
  args
}
