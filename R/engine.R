# The active-set engine along a grid: each finite positive grid value is one
# exact joint fit, warm-started from the next larger value's weights, so that
# the supports carry over and a fit changes only what the penalty changes.
# lam = 0 and lam = Inf start from the best vertices of the units' and of the
# pooled problem, so that their fits do not depend on the rest of the grid.
# The finite positive values run from the largest down, the largest from the
# pooled fit (made for it where the grid has no Inf): on units of low rank
# the penalty spreads the weights over most candidates at every positive
# value, and a path from the pooled end reaches those supports in fewer
# steps than one from the sparse separate fits. Each value hands the factor
# of its coupled system on to the next.
fit_path_active <- function(prob, lams, control, threads = 1L, progress = FALSE,
                            labels = NULL) {
  L <- length(lams)
  K <- prob$K
  J <- prob$J
  W <- array(0, c(L, K, J), dimnames = labels)
  status <- integer(L)
  iterations <- integer(L)
  units <- native_units(prob)
  data_form <- is_data_form(prob)
  vertex <- best_vertices_cpp(units, prob$c, data_form)
  # emptied at the end, so that the factor is not held until R collects it
  memory <- engine_memory_cpp()
  on.exit(engine_memory_cpp(memory), add = TRUE)
  fit_at <- function(lam, start) {
    engine_fit_cpp(units, prob$c, lam, start, control$gap_tol * 0.1,
                   control$max_steps, data_form, threads, memory = memory)
  }
  bar <- path_progress(L, progress)
  done <- 0L
  keep <- function(l, r) {
    W[l, , ] <<- r$W
    status[l] <<- r$status
    iterations[l] <<- r$iterations
    done <<- done + 1L
    bar$update(done)
  }
  separate <- matrix(0, K, J)
  separate[cbind(seq_len(K), vertex[seq_len(K)])] <- 1
  pooled <- matrix(0, K, J)
  pooled[, vertex[K + 1L]] <- 1
  for (l in which(lams == 0)) keep(l, fit_at(0, separate))
  above <- NULL
  for (l in which(is.infinite(lams))) {
    r <- fit_at(Inf, pooled)
    keep(l, r)
    above <- r$W
  }
  positive <- rev(which(is.finite(lams) & lams > 0))
  if (length(positive) && is.null(above)) above <- fit_at(Inf, pooled)$W
  for (l in positive) {
    r <- fit_at(lams[l], above)
    keep(l, r)
    above <- r$W
  }
  bar$done()
  list(weights = W, status = status, iterations = iterations)
}

# A cli progress bar for fits that take more than a couple of seconds, shown
# in interactive sessions only (cli shows a bar once it has run for
# `show_after` seconds).
path_progress <- function(total, show) {
  if (!isTRUE(show) || !requireNamespace("cli", quietly = TRUE))
    return(list(update = function(i) invisible(), done = function() invisible()))
  id <- cli::cli_progress_bar("Fitting the path", total = total,
                              .envir = parent.frame(), clear = TRUE)
  list(update = function(i) cli::cli_progress_update(id = id, set = i,
                                                     .envir = parent.frame()),
       done = function() cli::cli_progress_done(id = id))
}

# What the native entry points read for the units: the matrices Q_k, or in
# the data form the units' data X_k.
native_units <- function(prob) if (is_data_form(prob)) prob$X else prob$Q

is_data_form <- function(prob) identical(prob$form, "data")
