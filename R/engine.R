# The active-set engine along a grid: each finite positive grid value is one
# exact joint fit, warm-started from the previous value's weights, so that
# the supports carry over and a fit changes only what the penalty changes.
# lam = 0 and lam = Inf start from the best vertices of the units' and of the
# pooled problem, so that their fits do not depend on the rest of the grid.
# The first positive value starts from sparse weights (the separate fits or
# the vertices) while the penalty spreads units of low rank over many
# weights: their faces start open, with every weight free.
fit_path_active <- function(prob, lams, control, threads = 1L, progress = FALSE) {
  L <- length(lams)
  K <- prob$K
  J <- prob$J
  W <- array(0, c(L, K, J))
  status <- integer(L)
  iterations <- integer(L)
  units <- native_units(prob)
  data_form <- is_data_form(prob)
  vertex <- best_vertices_cpp(units, prob$c, data_form)
  cold <- matrix(0, K, J)
  cold[cbind(seq_len(K), vertex[seq_len(K)])] <- 1
  last <- NULL
  first_positive <- TRUE
  # each finite positive value starts with the factor the previous one ended
  # with; emptied at the end, so that it is not held until R collects it
  memory <- engine_memory_cpp()
  on.exit(engine_memory_cpp(memory), add = TRUE)
  bar <- path_progress(L, progress)
  for (l in seq_len(L)) {
    lam <- lams[l]
    start <- if (lam == 0 || is.null(last)) cold else last
    if (is.infinite(lam)) {
      start <- matrix(0, K, J)
      start[, vertex[K + 1L]] <- 1
    }
    r <- engine_fit_cpp(units, prob$c, lam, start, control$gap_tol * 0.1,
                        control$max_steps, data_form, threads,
                        open_faces = first_positive && is.finite(lam) && lam > 0,
                        memory = memory)
    W[l, , ] <- r$W
    status[l] <- r$status
    iterations[l] <- r$iterations
    if (is.finite(lam)) last <- r$W
    if (is.finite(lam) && lam > 0) first_positive <- FALSE
    bar$update(l)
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
