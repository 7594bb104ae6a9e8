# A literal, slow reference of the fitting routine in plain R scalar
# arithmetic. R's scalar +, -, *, / and sqrt are single IEEE double
# operations, so following the same order of operations must reproduce the
# compiled results bit for bit. sum() is avoided on purpose: it accumulates in
# extended precision.

# How the compiled code sees an integer cap: truncated toward zero, NA as the
# most negative 32-bit value.
as_c_int <- function(x) {
  x <- suppressWarnings(as.integer(x))
  if (is.na(x)) -2147483648 else x
}

ref_project <- function(z) {
  J <- length(z)
  u <- sort(z, decreasing = TRUE, na.last = TRUE)
  s <- 0
  theta <- 0
  for (k in seq_len(J)) {
    s <- s + u[k]
    theta_k <- (s - 1) / k
    if (isTRUE(0 < u[k] - theta_k)) theta <- theta_k
  }
  x <- numeric(J)
  for (j in seq_len(J)) {
    d <- z[j] - theta
    x[j] <- if (isTRUE(0 < d)) d else 0
  }
  x
}

ref_fista <- function(Q, c, J, lam, w_ref, w_init, L_bound, max_iter, tol) {
  y <- w_init[seq_len(J)]
  out <- y
  step <- 1 / (((L_bound + L_bound) + (lam + lam)) + 1e-12)
  if (max_iter <= 0) return(out)
  t <- 1
  i <- 0
  g <- numeric(J)
  z <- numeric(J)
  repeat {
    for (j in seq_len(J)) {
      s <- 0
      for (k in seq_len(J)) s <- s + Q[j + (k - 1) * J] * y[k]
      r <- s - c[j]
      g[j] <- r + r
    }
    if (isTRUE(lam > 0)) {
      for (j in seq_len(J)) g[j] <- (y[j] - w_ref[j]) * (lam + lam) + g[j]
    }
    for (j in seq_len(J)) z[j] <- y[j] - g[j] * step
    x_new <- ref_project(z)
    t_new <- (sqrt((4 * t) * t + 1) + 1) * 0.5
    beta <- (t - 1) / t_new
    diff <- 0
    for (j in seq_len(J)) {
      d <- x_new[j] - out[j]
      y[j] <- d * beta + x_new[j]
      if (isTRUE(abs(d) > diff)) diff <- abs(d)
    }
    out <- x_new
    if (isTRUE(tol > diff)) return(out)
    i <- i + 1
    if (i == max_iter) return(out)
    t <- t_new
  }
}

ref_mean <- function(W, J) {
  K <- length(W)
  w_bar <- numeric(J)
  for (j in seq_len(J)) {
    s <- 0
    for (k in seq_len(K)) s <- s + W[[k]][j]
    w_bar[j] <- s / K
  }
  w_bar
}

ref_pooling <- function(lam, J, Q_list, c_list, L_vec, W, max_outer,
                        tol_outer, max_iter_inner) {
  K <- length(W)
  w_bar <- ref_mean(W, J)
  if (max_outer < 1) return(W)
  sweep <- 0
  repeat {
    change <- 0
    for (k in seq_len(K)) {
      refit <- ref_fista(Q_list[[k]], c_list[[k]], J, lam, w_bar, W[[k]],
                         L_vec[k], max_iter_inner, 1e-9)
      for (j in seq_len(J)) {
        d <- abs(refit[j] - W[[k]][j])
        if (isTRUE(d > change)) change <- d
      }
      W[[k]] <- refit
    }
    w_bar <- ref_mean(W, J)
    if (isTRUE(change < tol_outer)) break
    sweep <- sweep + 1
    if (sweep >= max_outer) break
  }
  W
}

ref_fit_all_lams <- function(Q_list, c_list, L_vec, Q_pool, c_pool, L_pool,
                             lams, max_iter, tol, max_outer, tol_outer,
                             max_iter_inner) {
  max_iter <- as_c_int(max_iter)
  max_outer <- as_c_int(max_outer)
  max_iter_inner <- as_c_int(max_iter_inner)
  J <- nrow(Q_list[[1]])
  Q_list <- lapply(Q_list, as.double)
  c_list <- lapply(c_list, as.double)
  K <- length(Q_list)
  L <- length(lams)
  uniform <- rep(1 / J, J)
  zero <- numeric(J)
  separate <- lapply(seq_len(K), function(k) {
    ref_fista(Q_list[[k]], c_list[[k]], J, 0, zero, uniform, L_vec[k],
              max_iter, tol)
  })
  pooled <- ref_fista(as.double(Q_pool), as.double(c_pool), J, 0, zero,
                      uniform, L_pool, max_iter, tol)
  result <- array(0, c(L, K, J))
  W <- separate
  for (l in seq_len(L)) {
    lam <- lams[l]
    if (isTRUE(lam == 0)) {
      source <- separate
    } else if (isTRUE(abs(lam) > .Machine$double.xmax)) {
      source <- rep(list(pooled), K)
    } else {
      W <- ref_pooling(lam, J, Q_list, c_list, L_vec, W, max_outer, tol_outer,
                       max_iter_inner)
      source <- W
    }
    for (k in seq_len(K)) for (j in seq_len(J)) result[l, k, j] <- source[[k]][j]
  }
  result
}

# A small random problem: K least-squares units of J weights, their pooled
# (mean) problem, and the curvature bounds tavlorn() would use.
random_problem <- function(K, J, n = 3 * J + 2) {
  Q_list <- lapply(seq_len(K), function(k) {
    X <- matrix(stats::rnorm(n * J), n, J)
    crossprod(X) / n
  })
  c_list <- lapply(seq_len(K), function(k) stats::rnorm(J))
  Q_pool <- Reduce(`+`, Q_list) / K
  c_pool <- Reduce(`+`, c_list) / K
  list(Q_list = Q_list, c_list = c_list,
       L_vec = vapply(Q_list, tavlorn:::curvature_bound, numeric(1)),
       Q_pool = Q_pool, c_pool = c_pool,
       L_pool = tavlorn:::curvature_bound(Q_pool))
}

fit_native <- function(problem, ...) {
  args <- utils::modifyList(problem, list(...))
  tavlorn:::fit_all_lams_cpp(
    args$Q_list, args$c_list, args$L_vec, args$Q_pool, args$c_pool,
    args$L_pool, args$lams, args$max_iter, args$tol, args$max_outer,
    args$tol_outer, args$max_iter_inner)
}

fit_reference <- function(problem, ...) {
  args <- utils::modifyList(problem, list(...))
  ref_fit_all_lams(
    args$Q_list, args$c_list, args$L_vec, args$Q_pool, args$c_pool,
    args$L_pool, args$lams, args$max_iter, args$tol, args$max_outer,
    args$tol_outer, args$max_iter_inner)
}
