# Fold schemes over each unit's rows for tavlorn_cv(). Every scheme gives
# the same number of folds to every unit, so that each fold is one joint fit
# of all units; the rows themselves are chosen per unit, so units may have
# different row counts.

# List of folds, each list(train = , test = ): per unit, the row indices
# that fit and those that are scored.
cv_folds <- function(rows, scheme, k, h, first, seed, units) {
  k <- check_count(k, "k", 2L)
  K <- length(rows)
  if (scheme == "forward") {
    h <- check_count(h, "h", 1L)
    starts <- forward_starts(rows, k, h, first, units)
    per_unit <- lapply(seq_len(K), function(u)
      forward_unit(starts[u], k, h))
  } else {
    short <- which(rows < k)
    if (length(short))
      front_stop("%s has %d rows, fewer than `k` = %d: the %s scheme needs at least %d rows per unit (one held-out row per fold)",
                 unit_label(short[1], units), rows[short[1]], k, scheme, k)
    ids <- with_seed(seed, lapply(rows, function(n)
      if (scheme == "random") sample(rep_len(seq_len(k), n))
      else ((seq_len(n) - 1L) * k) %/% n + 1L))
    per_unit <- lapply(ids, function(id) lapply(seq_len(k), function(f)
      list(train = which(id != f), test = which(id == f))))
  }
  lapply(seq_len(k), function(f) list(
    train = lapply(per_unit, function(p) p[[f]]$train),
    test = lapply(per_unit, function(p) p[[f]]$test)))
}

# Rolling origins of one unit: fold f fits rows 1..t and scores the h rows
# after them, t = start + (f - 1) h.
forward_unit <- function(start, k, h) {
  lapply(seq_len(k), function(f) {
    t <- start + (f - 1L) * h
    list(train = seq_len(t), test = t + seq_len(h))
  })
}

# Training rows at the first origin, per unit. By default each unit's last
# window ends at its last row; a given `first` (one value, or one per unit)
# counts from each unit's first row.
forward_starts <- function(rows, k, h, first, units) {
  K <- length(rows)
  if (is.null(first)) {
    starts <- rows - k * h
    short <- which(starts < 1L)
    if (length(short))
      front_stop("%s has %d rows: the forward scheme with `k` = %d and `h` = %d needs at least %d (k * h held-out rows after at least one fitted row)",
                 unit_label(short[1], units), rows[short[1]], k, h, k * h + 1L)
    return(as.integer(starts))
  }
  if (!is.numeric(first) || !(length(first) %in% c(1L, K)) || anyNA(first) ||
      any(first < 1) || any(first != round(first)))
    front_stop("`first` must be NULL, or whole numbers >= 1: one value, or one per unit (%d)", K)
  starts <- rep_len(as.integer(first), K)
  short <- which(rows < starts + k * h)
  if (length(short)) {
    u <- short[1]
    front_stop("%s has %d rows: the forward scheme with `first` = %d, `k` = %d and `h` = %d needs at least %d",
               unit_label(u, units), rows[u], starts[u], k, h, starts[u] + k * h)
  }
  starts
}

check_count <- function(x, arg, lowest) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || x < lowest ||
      x > .Machine$integer.max || x != round(x))
    front_stop("`%s` must be one whole number >= %d", arg, lowest)
  as.integer(x)
}

# Evaluates expr with the random-number stream started from seed (when not
# NULL), putting the caller's stream back afterwards.
with_seed <- function(seed, expr) {
  if (is.null(seed)) return(expr)
  if (!is.numeric(seed) || length(seed) != 1L || !is.finite(seed))
    front_stop("`seed` must be NULL or one number")
  env <- globalenv()
  had <- exists(".Random.seed", envir = env, inherits = FALSE)
  old <- if (had) get(".Random.seed", envir = env, inherits = FALSE)
  on.exit(if (had) assign(".Random.seed", old, envir = env)
          else rm(".Random.seed", envir = env))
  set.seed(seed)
  expr
}
