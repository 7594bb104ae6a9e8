# Named least-squares problems for the front-end tests; the data come from
# make_front_data() in tests/harness/exact-joint.R.

# A named least-squares problem (units "u1".., weights "x1"..) for tavlorn().
front_problem <- function(K = 3, J = 4, n = 200, seed = 1, rho = 0.3) {
  d <- make_front_data(K = K, J = J, n = n, seed = seed, rho = rho)
  names(d$X) <- paste0("u", seq_len(K))
  d$X <- lapply(d$X, function(x) {
    colnames(x) <- paste0("x", seq_len(J))
    x
  })
  tavlorn_problem(d$X, d$y)
}
