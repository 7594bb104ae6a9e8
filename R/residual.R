# Optimality residuals of returned weights. On the simplex, w is optimal for
# a convex objective with gradient g exactly when every weight in the support
# (w_j > 0) has the smallest gradient entry; the residual
#   max_{j: w_j > 0} g_j - min_j g_j
# is therefore 0 at an optimum and grows with the distance from it. For a
# finite lam the gradient of unit k is that of the joint objective,
#   g = 2 (Q_k w_k - c_k) + 2 lam (w_k - w_bar),
# w_bar the mean of the units' weights (the w_bar terms of the other units
# cancel because the deviations sum to zero). For lam = Inf it is the
# gradient of the pooled problem, 2 (Q_pool w - c_pool), for every unit.

simplex_gap <- function(w, g) {
  support <- w > 0
  if (!any(support) || anyNA(g)) return(Inf)
  max(g[support]) - min(g)
}

# L x K matrix of residuals for the L x K x J array W.
residual_matrix <- function(W, lams, prob) {
  L <- length(lams)
  K <- prob$K
  out <- matrix(0, L, K)
  for (l in seq_len(L)) {
    Wl <- matrix(W[l, , ], K, prob$J)
    lam <- lams[l]
    if (is.infinite(lam)) {
      w <- Wl[1, ]
      g <- 2 * (drop(prob$Q_pool %*% w) - prob$c_pool)
      out[l, ] <- simplex_gap(w, g)
      next
    }
    w_bar <- colMeans(Wl)
    for (k in seq_len(K)) {
      w <- Wl[k, ]
      g <- 2 * (drop(prob$Q[[k]] %*% w) - prob$c[[k]])
      if (lam > 0) g <- g + 2 * lam * (w - w_bar)
      out[l, k] <- simplex_gap(w, g)
    }
  }
  out
}
