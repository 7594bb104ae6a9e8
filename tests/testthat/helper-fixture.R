# A small valid problem shared by the argument tests.

# Two units with J = 3. The matrices are integer valued (A'A for integer A)
# so that integer storage of the same values can be compared against them.
two_unit_fixture <- function() {
  Q1 <- crossprod(matrix(c(2, 1, 0, 1, 3, 1, 0, 1, 2), 3))
  Q2 <- crossprod(matrix(c(1, 0, 2, 0, 2, 1, 1, 1, 1), 3))
  Q_pool <- Q1 + Q2
  top_eigen <- function(Q) max(eigen(Q, symmetric = TRUE, only.values = TRUE)$values)
  list(
    Q_list = list(Q1, Q2),
    c_list = list(c(3, 1, -1), c(-1, 2, 1)),
    L_vec = c(top_eigen(Q1), top_eigen(Q2)),
    Q_pool = Q_pool,
    c_pool = c(2, 3, 0),
    L_pool = top_eigen(Q_pool),
    lams = c(0, 0.5, Inf),
    max_iter = 1000L,
    tol = 1e-10,
    max_outer = 100L,
    tol_outer = 1e-8,
    max_iter_inner = 500L
  )
}

# Replaces the named arguments; `[<-` keeps NULL values, unlike modifyList.
with_args <- function(args, mods) {
  args[names(mods)] <- mods
  args
}
