# Reference values for a penalty path, computed here and not taken from the
# package: the joint objective, the Frank-Wolfe gap that certifies it, and
# quadprog's dense joint QP.
#
# The joint problem at penalty lam, for weights W (K x J, row k = w_k):
#   F(W) = sum_k (w_k'Q_k w_k - 2 c_k'w_k) + lam * sum_k ||w_k - w_bar||^2,
# each w_k on the simplex; at lam = 0 the units' separate problems, at
# lam = Inf the pooled problem min w'Q_bar w - 2 c_bar'w (Q_bar, c_bar the
# units' means) shared by every unit.

pooled_terms <- function(problem) {
  K <- length(problem$Q)
  list(Q = Reduce(`+`, problem$Q) / K, c = Reduce(`+`, problem$c) / K)
}

quad_value <- function(Q, c, w) sum(w * drop(Q %*% w)) - 2 * sum(c * w)

# Frank-Wolfe gap of one simplex problem with gradient g at w: the largest
# decrease of the linearised objective over the simplex, g'w - min_j g_j.
# It bounds the objective's excess over the optimum of a convex problem.
fw_gap <- function(g, w) sum(g * w) - min(g)

# Objective and gap of the weights W (K x J) at penalty lam. At Inf each
# unit's weights are scored on the pooled problem and the worst unit is
# kept, so units that fail to agree are not hidden by their mean.
certify <- function(problem, W, lam, pooled = pooled_terms(problem)) {
  K <- nrow(W)
  if (is.infinite(lam)) {
    scores <- vapply(seq_len(K), function(k) {
      w <- W[k, ]
      g <- 2 * (drop(pooled$Q %*% w) - pooled$c)
      c(quad_value(pooled$Q, pooled$c, w), fw_gap(g, w))
    }, numeric(2))
    worst <- which.max(scores[2, ])
    return(c(F = scores[1, worst], gap = scores[2, worst]))
  }
  w_bar <- colMeans(W)
  F <- 0
  gap <- 0
  for (k in seq_len(K)) {
    w <- W[k, ]
    Qw <- drop(problem$Q[[k]] %*% w)
    g <- 2 * (Qw - problem$c[[k]])
    F <- F + sum(w * Qw) - 2 * sum(problem$c[[k]] * w)
    if (lam > 0) {
      g <- g + 2 * lam * (w - w_bar)
      F <- F + lam * sum((w - w_bar)^2)
    }
    gap <- gap + fw_gap(g, w)
  }
  c(F = F, gap = gap)
}

relative_gap <- function(cert) unname(cert["gap"] / max(1, abs(cert["F"])))

# Certificates of a whole path: weights an L x K x J array, one row per
# grid value, with columns F, gap and the relative gap.
certify_path <- function(problem, weights, lams) {
  pooled <- pooled_terms(problem)
  K <- dim(weights)[2]
  J <- dim(weights)[3]
  out <- t(vapply(seq_along(lams), function(l) {
    cert <- certify(problem, matrix(weights[l, , ], K, J), lams[l], pooled)
    c(cert, rel_gap = relative_gap(cert))
  }, numeric(3)))
  out
}

# quadprog's answer made feasible: tiny negatives clipped to 0, each unit
# renormalised to sum to one, so that F is evaluated on the simplex.
onto_simplex <- function(w) {
  w <- pmax(w, 0)
  w / sum(w)
}

# solve.QP on min 1/2 x'Dx - d'x with the equality rows first; D is
# positive semi-definite and singular for these problems, so the smallest
# ridge (from 1e-12 * max diag(D), times 10 each try, up to 1e-2 * max
# diag(D)) with which solve.QP runs is added. Returns the solution, the
# ridge relative to max diag(D) and the time of the successful call.
solve_qp_ridged <- function(D, d, A, b0, meq) {
  top <- max(diag(D))
  if (!(top > 0)) top <- 1
  for (e in 10^seq(-12, -2)) {
    Dr <- D
    diag(Dr) <- diag(Dr) + e * top
    t0 <- wall_seconds()
    sol <- tryCatch(quadprog::solve.QP(Dr, d, A, b0, meq = meq)$solution,
                    error = function(err) NULL)
    elapsed <- wall_seconds() - t0
    if (!is.null(sol) && all(is.finite(sol)))
      return(list(solution = sol, ridge = e, time = elapsed))
  }
  list(solution = NULL, ridge = NA_real_, time = NA_real_)
}

# One simplex problem min w'Qw - 2c'w (a unit's at lam = 0, the pooled one
# at Inf).
qp_single <- function(Q, c) {
  J <- length(c)
  r <- solve_qp_ridged(2 * Q, 2 * c, cbind(1, diag(J)), c(1, numeric(J)), 1L)
  if (!is.null(r$solution)) r$solution <- onto_simplex(r$solution)
  r
}

# The joint problem at a finite lam > 0 over x = (w_1, ..., w_K):
# F = x'Hx - 2c'x with H = blockdiag(Q_k) + lam (I - (1/K) 11' (x) I_J),
# since sum_k ||w_k - w_bar||^2 = sum_k ||w_k||^2 - K ||w_bar||^2.
# Constraints: K equalities (each unit sums to one), then x >= 0.
joint_qp_data <- function(problem) {
  K <- length(problem$Q)
  J <- ncol(problem$Q[[1]])
  n <- K * J
  block <- matrix(0, n, n)
  for (k in seq_len(K)) {
    idx <- (k - 1L) * J + seq_len(J)
    block[idx, idx] <- problem$Q[[k]]
  }
  coupling <- diag(n) - kronecker(matrix(1 / K, K, K), diag(J))
  sums <- kronecker(diag(K), matrix(1, J, 1))
  list(K = K, J = J, block = block, coupling = coupling,
       d = 2 * unlist(problem$c, use.names = FALSE),
       A = cbind(sums, diag(n)), b0 = c(rep(1, K), numeric(n)))
}

qp_joint <- function(qd, lam) {
  r <- solve_qp_ridged(2 * (qd$block + lam * qd$coupling), qd$d, qd$A, qd$b0,
                       qd$K)
  if (!is.null(r$solution))
    r$W <- t(apply(matrix(r$solution, qd$J, qd$K), 2, onto_simplex))
  r
}

# quadprog's weights at every grid value, K x J each (NULL where it failed
# at every ridge): the joint QP at finite positive values, unit by unit at
# 0, the pooled problem at Inf. time: the successful calls' times.
qp_path <- function(problem, lams) {
  qd <- joint_qp_data(problem)
  pooled <- pooled_terms(problem)
  lapply(lams, function(lam) {
    if (lam == 0) {
      parts <- lapply(seq_len(qd$K), function(k) qp_single(problem$Q[[k]], problem$c[[k]]))
      ok <- all(vapply(parts, function(p) !is.null(p$solution), TRUE))
      list(W = if (ok) do.call(rbind, lapply(parts, `[[`, "solution")),
           ridge = max(vapply(parts, `[[`, 0, "ridge")),
           time = sum(vapply(parts, `[[`, 0, "time")))
    } else if (is.infinite(lam)) {
      p <- qp_single(pooled$Q, pooled$c)
      list(W = if (!is.null(p$solution)) matrix(p$solution, qd$K, qd$J, byrow = TRUE),
           ridge = p$ridge, time = p$time)
    } else {
      qp_joint(qd, lam)
    }
  })
}

# The matrices Q_k of a problem in data form, added for the reference
# computations here (certificates, quadprog); the problem's form is kept, so
# that tavlorn() still fits it from the data.
with_matrices <- function(problem) {
  if (!is.null(problem$Q)) return(problem)
  X <- attr(problem, "data")$X
  problem["Q"] <- list(lapply(X, function(x) crossprod(x) / nrow(x)))
  problem
}
