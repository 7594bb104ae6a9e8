# The hostile-argument harness: the core cases every memory and collector
# check runs, a seeded generator of hostile argument sets, the check of one
# call's outcome, and the collector stress run. Plain base R, no testthat, so
# that a bare child process can use it. Needs fixture.R (beside it) sourced
# first; fuzz_source_code() writes the lines that load both. Used by
# tests/testthat/test-fuzz.R and test-gctorture.R and by the check tools
# (tools/fuzz.R, check-memory.R, check-gctorture.R, check-sanitizers.sh).

fuzz_arg_names <- c("Q_list", "c_list", "L_vec", "Q_pool", "c_pool", "L_pool",
                    "lams", "max_iter", "tol", "max_outer", "tol_outer",
                    "max_iter_inner")
fuzz_cap_names <- c("max_iter", "max_outer", "max_iter_inner")

# S3 classes whose as.list methods misbehave. The routine's list conversion
# calls as.list from the global environment, so the methods are put there.
fuzz_install_methods <- function(env = globalenv()) {
  assign("as.list.tavlorn_fuzz_fail", function(x, ...) {
    stop("as.list refused by tavlorn_fuzz_fail")
  }, envir = env)
  # Returns something that is not a list at all.
  assign("as.list.tavlorn_fuzz_odd", function(x, ...) {
    which <- attr(x, "odd")
    switch(as.character(if (is.null(which)) 1L else which),
           "1" = 42, "2" = NULL, "3" = function() 1, "4" = "text",
           "5" = quote(f(x)), "6" = new.env(), 42)
  }, envir = env)
  # Warns, then returns a list of matrices (an error under options(warn = 2)).
  assign("as.list.tavlorn_fuzz_warn", function(x, ...) {
    warning("as.list of tavlorn_fuzz_warn warns")
    list(diag(2), diag(2))
  }, envir = env)
  # Runs the collector, then returns a freshly allocated list.
  assign("as.list.tavlorn_fuzz_gc", function(x, ...) {
    invisible(gc(full = FALSE))
    lapply(seq_len(2), function(i) diag(2) * i)
  }, envir = env)
  if (!methods::isClass("tavlorn_fuzz_s4")) {
    methods::setClass("tavlorn_fuzz_s4", methods::representation(x = "numeric"),
                      where = env)
  }
  if (!methods::isClass("tavlorn_fuzz_s4list")) {
    methods::setClass("tavlorn_fuzz_s4list", contains = "list", where = env)
  }
  invisible(NULL)
}

# The fixture with caps small enough for valgrind and gctorture.
fuzz_fixture <- function() {
  two_unit_fixture(max_iter = 200L, max_outer = 30L, max_iter_inner = 100L)
}

# The lines of R code that load this harness in a fresh process; dir is the
# folder holding fixture.R and fuzz.R.
fuzz_source_code <- function(dir) {
  files <- file.path(normalizePath(dir), c("fixture.R", "fuzz.R"))
  paste(sprintf("source(%s)", vapply(files, deparse, "")), collapse = "; ")
}

# The cases every memory and collector check runs: name, arguments and the
# expected outcome ("result" or the first class of the error). Small, so that
# they finish quickly under valgrind and gctorture.
fuzz_core_cases <- function(allocation_failure = TRUE) {
  fx <- fuzz_fixture()
  Q1 <- fx$Q_list[[1]]
  Q2 <- fx$Q_list[[2]]
  c1 <- fx$c_list[[1]]
  nc <- "Rcpp::not_compatible"
  nm <- "Rcpp::not_a_matrix"
  size <- "Rcpp::exception"
  case <- function(name, mods, expect) list(name = name, fn = "fit_all_lams_cpp",
                                            args = with_args(fx, mods), expect = expect)
  cases <- list(
    # Valid fits.
    case("fixture", list(), "result"),
    case("grid with NaN, negative, -Inf and repeats",
         list(lams = c(0.5, NaN, -1, -Inf, 0, 0.5, 1e-300, 2)), "result"),
    case("L = 0", list(lams = numeric()), "result"),
    case("J = 0", list(Q_list = list(matrix(0, 0, 0), matrix(0, 0, 0)),
                       Q_pool = matrix(0, 0, 0)), "result"),
    case("integer, logical, raw and complex storage",
         list(Q_list = list(matrix(as.integer(Q1), 3), Q2 + 0i),
              c_list = list(as.raw(c(3, 1, 0)), c(TRUE, FALSE, NA)),
              L_vec = as.integer(ceiling(fx$L_vec)),
              Q_pool = matrix(as.integer(fx$Q_pool), 3),
              c_pool = as.raw(c(2, 3, 0)), lams = c(0L, 1L, NA)), "result"),
    case("NA and fractional caps, NaN tolerances",
         list(max_iter = NA, tol = NA_real_, max_outer = 2.7,
              tol_outer = NaN, max_iter_inner = TRUE), "result"),
    case("data frame as Q_list, environment as c_list",
         list(Q_list = local({
           d <- data.frame(a = 1:3)
           d$a <- Q1
           d
         }), c_list = list2env(list(a = c1)), L_vec = fx$L_vec[1]), "result"),
    case("as.list running the collector",
         list(Q_list = structure(1, class = "tavlorn_fuzz_gc"),
              c_list = list(c(1, 2), c(2, 1)),
              Q_pool = diag(2), c_pool = c(1, 1)), "result"),
    case("longer inputs read in their first values",
         list(Q_list = list(Q1, cbind(Q2, 7)), c_list = list(c(c1, 9), c1, "x"),
              L_vec = c(fx$L_vec, -1), c_pool = c(fx$c_pool, 5)), "result"),
    case("shared objects", list(Q_list = list(Q1, Q1), c_list = list(c1, c1),
                                Q_pool = Q1, c_pool = c1,
                                L_vec = c(fx$L_pool, fx$L_pool)), "result"),
    # Conversion errors.
    case("L_pool NULL", list(L_pool = NULL), nc),
    case("tol of length 2", list(tol = c(1, 2)), nc),
    case("max_iter character", list(max_iter = "a"), nc),
    case("tol a list", list(tol = list(1)), nc),
    case("max_outer a function", list(max_outer = function() 1), nc),
    case("Q_pool without dim", list(Q_pool = 1:9), nm),
    case("Q_pool a data frame", list(Q_pool = as.data.frame(fx$Q_pool)), nc),
    case("lams NULL", list(lams = NULL), nc),
    case("L_vec character", list(L_vec = c("x", "y")), nc),
    case("c_pool an environment", list(c_pool = new.env()), nc),
    case("Q_list element without dim", list(Q_list = list(Q1, as.vector(Q2))), nm),
    case("Q_list element character",
         list(Q_list = list(Q1, matrix(as.character(Q2), 3))), nc),
    case("c_list element NULL", list(c_list = list(c1, NULL)), nc),
    case("c_list element a list", list(c_list = list(c1, list(1, 2, 3))), nc),
    case("Q_list an S4 object", list(Q_list = methods::new("tavlorn_fuzz_s4", x = 1)),
         "simpleError"),
    case("as.list fails", list(c_list = structure(1, class = "tavlorn_fuzz_fail")),
         "simpleError"),
    case("as.list returns a number",
         list(Q_list = structure(1, class = "tavlorn_fuzz_odd", odd = 1L)), size),
    case("as.list returns an environment",
         list(c_list = structure(1, class = "tavlorn_fuzz_odd", odd = 6L)), size),
    # Size errors.
    case("Q_list empty", list(Q_list = list()), size),
    case("Q_list NULL", list(Q_list = NULL), size),
    case("c_list short", list(c_list = list(c1)), size),
    case("L_vec short", list(L_vec = fx$L_vec[1]), size),
    case("Q_list[[2]] small", list(Q_list = list(Q1, diag(2))), size),
    case("c_list[[2]] short", list(c_list = list(c1, c(1, 2))), size),
    case("Q_pool small", list(Q_pool = diag(2)), size),
    case("c_pool short", list(c_pool = c(1, 2)), size),
    case("J from a tall first matrix", list(Q_list = list(matrix(1:5, 5, 1), Q1)), size),
    case("J squared beyond 32 bits", list(Q_list = list(matrix(0, 65536, 0))), size)
  )
  if (allocation_failure) {
    # K = 1000 units of J = 100 and a grid of 10^6 values: the separate fits
    # are held (about 1 MB) when R is asked for a result array of about 745
    # GB, which it cannot allocate. Zero iteration caps: the fits cost nothing.
    Q <- diag(100)
    cases[[length(cases) + 1L]] <- list(
      name = "allocation failure of the result", fn = "fit_all_lams_cpp",
      args = list(Q_list = rep(list(Q), 1000), c_list = rep(list(numeric(100)), 1000),
                  L_vec = rep(1, 1000), Q_pool = Q, c_pool = numeric(100),
                  L_pool = 1, lams = rep(0.5, 1e6), max_iter = 0L, tol = 0,
                  max_outer = 1L, tol_outer = 0, max_iter_inner = 0L),
      expect = "simpleError")
  }
  c(cases, fuzz_engine_core_cases())
}

# The dimensions a successful call must return, or NULL when they cannot be
# worked out (the call should then have failed).
fuzz_expected_dim <- function(args) {
  tryCatch({
    # Rcpp's conversion: a list as it is, anything else through as.list.
    Ql <- args$Q_list
    if (typeof(Ql) != "list") Ql <- suppressWarnings(as.list(Ql))
    if (!length(unclass(Ql))) return(NULL)
    J <- attr(.subset2(Ql, 1), "dim")[1]
    c(length(args$lams), length(unclass(Ql)), J)
  }, error = function(e) NULL)
}

# Runs one argument set. Returns a one-line record: the outcome's kind
# ("result", "error:<first class>", or a failure kind: "bad-shape",
# "not-an-error", "modified-input") and the error message if any.
fuzz_run_one <- function(args, warn = 0, fn = tavlorn:::fit_all_lams_cpp,
                         check = fuzz_check_routine) {
  # Version 2 writes ALTREP vectors out in full: R expanding one (a deferred
  # string, when an error message deparses it) is not a change to it.
  before <- serialize(args, NULL, version = 2)
  old <- options(warn = warn)
  on.exit(options(old), add = TRUE)
  warned <- 0L
  call <- function() do.call(fn, args, quote = TRUE)
  # Warnings are counted and muffled, except under warn = 2, where R must turn
  # them into errors (a muffling handler would stop that).
  value <- tryCatch(
    if (warn >= 2) call() else withCallingHandlers(call(), warning = function(w) {
      warned <<- warned + 1L
      invokeRestart("muffleWarning")
    }),
    error = function(e) e,
    interrupt = function(cond) cond)
  options(old)
  message <- ""
  if (inherits(value, "condition")) {
    message <- conditionMessage(value)
    kind <- if (inherits(value, "error")) paste0("error:", class(value)[1]) else
      paste0("not-an-error:", class(value)[1])
  } else {
    message <- check(value, args)
    kind <- if (!nzchar(message)) "result" else
      if (startsWith(message, "dim")) "bad-shape" else "bad-result"
  }
  if (!identical(serialize(args, NULL, version = 2), before)) {
    kind <- "modified-input"
    message <- "an argument changed during the call"
  }
  list(kind = kind, message = message, warnings = warned)
}

# The routine's result: a double L x K x J array with no other attribute.
# Returns "" when it is one, else what is wrong (starting "dim").
fuzz_check_routine <- function(value, args) {
  want <- fuzz_expected_dim(args)
  ok <- is.double(value) && !is.null(want) &&
    identical(as.integer(dim(value)), as.integer(want)) &&
    identical(names(attributes(value)), "dim")
  if (ok) "" else paste("dim", paste(dim(value), collapse = "x"), "want",
                        paste(want, collapse = "x"))
}

# Runs one case of fuzz_core_cases() or fuzz_set() with its entry point.
fuzz_run_case <- function(case, warn = 0) {
  entry <- fuzz_entry(case$fn)
  fuzz_run_one(case$args, warn, fn = entry$fn, check = entry$check)
}

fuzz_failed <- function(kind) {
  !(kind == "result" | startsWith(kind, "error:"))
}

# ---- The generator -------------------------------------------------------

fuzz_specials <- c(NA, NaN, Inf, -Inf, -0, 0, 1e308, -1e308, 5e-324,
                   .Machine$integer.max, -.Machine$integer.max, 2^31, 0.5, 1)

fuzz_length <- function() {
  sample(c(0, 1, 1, 2, 3, 4, 5, 9, 16, 100, 1e4, 1e5), 1,
         prob = c(8, 12, 8, 8, 10, 6, 4, 4, 3, 2, 1, 0.5))
}

fuzz_numbers <- function(n) {
  x <- stats::rnorm(n) * sample(c(1, 1e-300, 1e300, 1e6), 1)
  if (n && stats::runif(1) < 0.5) {
    hit <- stats::runif(n) < 0.3
    x[hit] <- sample(fuzz_specials, sum(hit), replace = TRUE)
  }
  x
}

# One random R object of any type.
fuzz_object <- function(depth = 0) {
  n <- fuzz_length()
  type <- sample(c("NULL", "logical", "integer", "double", "double", "complex",
                   "character", "raw", "list", "data.frame", "function",
                   "environment", "S4", "S4list", "factor", "altrep", "fail",
                   "odd", "warn", "gc", "symbol", "matrix", "matrix"), 1)
  x <- switch(type,
    "NULL" = NULL,
    logical = sample(c(TRUE, FALSE, NA), n, replace = TRUE),
    integer = sample(c(-3L:3L, NA, .Machine$integer.max), n, replace = TRUE),
    double = fuzz_numbers(n),
    complex = complex(real = fuzz_numbers(n),
                      imaginary = sample(c(0, 1, NaN), n, replace = TRUE)),
    character = sample(c("1", "a", NA, ""), n, replace = TRUE),
    raw = as.raw(sample(0:255, n, replace = TRUE)),
    list = if (depth < 2) lapply(seq_len(min(n, 6)), function(i) fuzz_object(depth + 1)) else list(),
    data.frame = as.data.frame(matrix(fuzz_numbers(min(n, 16) * 2), ncol = 2)),
    "function" = function(x) x,
    environment = list2env(list(a = diag(2), b = 1:2)),
    S4 = methods::new("tavlorn_fuzz_s4", x = fuzz_numbers(min(n, 3))),
    S4list = methods::new("tavlorn_fuzz_s4list", list(diag(2), diag(2))),
    factor = factor(sample(letters[1:3], n, replace = TRUE)),
    altrep = switch(sample(3, 1), seq_len(n), as.character(seq_len(n)),
                    sort(stats::runif(n))),
    fail = structure(1, class = "tavlorn_fuzz_fail"),
    odd = structure(1, class = "tavlorn_fuzz_odd", odd = sample(6, 1)),
    warn = structure(1, class = "tavlorn_fuzz_warn"),
    gc = structure(1, class = "tavlorn_fuzz_gc"),
    symbol = as.name("tavlorn"),
    matrix = fuzz_matrix())
  x
}

# A matrix of any storage and shape: square, wrong, empty, tall with no
# columns (J huge, J*J beyond 32 bits), or a 3-d array.
fuzz_matrix <- function() {
  shape <- sample(c("square", "square", "rect", "empty", "tall", "array"), 1)
  m <- switch(shape,
    square = {
      J <- sample(0:6, 1)
      matrix(fuzz_numbers(J * J), J)
    },
    rect = matrix(fuzz_numbers(6), sample(c(1, 2, 3, 6), 1)),
    empty = matrix(0, sample(c(0, 3), 1), 0),
    tall = matrix(0, sample(c(5L, 46341L, 65536L, .Machine$integer.max), 1), 0),
    array = array(fuzz_numbers(8), c(2, 2, 2)))
  storage <- sample(c("double", "double", "integer", "logical", "complex",
                      "character", "raw"), 1)
  if (storage != "double" && length(m)) {
    d <- dim(m)
    m <- switch(storage,
      integer = suppressWarnings(as.integer(m)),
      logical = m > 0,
      complex = as.complex(m),
      character = as.character(m),
      raw = suppressWarnings(as.raw(as.integer(abs(m)) %% 256L)))
    dim(m) <- d
  }
  m
}

# A small valid problem, drawn at random.
fuzz_base <- function() {
  K <- sample(1:3, 1)
  J <- sample(c(0:4, 7), 1, prob = c(1, 3, 3, 4, 2, 1))
  Q_list <- lapply(seq_len(K), function(k) {
    X <- matrix(stats::rnorm((J + 2) * J), J + 2, J)
    crossprod(X)
  })
  c_list <- lapply(seq_len(K), function(k) stats::rnorm(J))
  L_vec <- vapply(Q_list, function(Q) if (length(Q)) sum(abs(Q)) else 1, 1)
  list(Q_list = Q_list, c_list = c_list, L_vec = L_vec,
       Q_pool = Reduce(`+`, Q_list), c_pool = Reduce(`+`, c_list),
       L_pool = sum(L_vec), lams = sample(c(0, Inf, 0.1, 1, -1, NaN), sample(0:4, 1),
                                         replace = TRUE),
       max_iter = sample(c(0L, 1L, 5L, 30L), 1), tol = 1e-9,
       max_outer = sample(c(0L, 1L, 3L, 10L), 1), tol_outer = 1e-8,
       max_iter_inner = sample(c(0L, 1L, 5L, 20L), 1))
}

# Alters one argument of a problem in place of many possible ways.
fuzz_mutate <- function(args, arg_names = fuzz_arg_names) {
  name <- sample(arg_names, 1)
  x <- args[[name]]
  how <- sample(c("object", "object", "retype", "length", "special", "element",
                  "share", "dim", "attribute", "scalar"), 1)
  # Some recipes do not apply to every object (as.data.frame of a function):
  # a fresh random object stands in then.
  x <- tryCatch(suppressWarnings(switch(how,
    object = fuzz_object(),
    retype = switch(sample(9, 1), suppressWarnings(as.integer(unlist(x))),
                    as.complex(unlist(x)), as.logical(unlist(x)),
                    as.character(unlist(x)), as.list(x),
                    # Not of (a list holding) a tall matrix: its 2^31 - 1 row
                    # names would be spelled out in full when the harness
                    # serializes the arguments.
                    if (max(NROW(x), if (is.list(x)) vapply(x, NROW, 1)) > 1e5) fuzz_object()
                    else as.data.frame(x, optional = TRUE),
                    factor(unlist(x)), if (is.list(x)) unlist(x) else list(x),
                    as.raw(as.integer(abs(unlist(x))) %% 256L)),
    length = if (length(x)) x[seq_len(sample(0:(2 * length(x)), 1))] else fuzz_object(),
    special = if (is.double(x) && length(x)) {
      x[sample(length(x), 1)] <- sample(fuzz_specials, 1)
      x
    } else fuzz_numbers(sample(0:3, 1)),
    element = if (is.list(x) && !is.data.frame(x)) {
      i <- sample(length(x) + 1, 1)
      x[i] <- list(fuzz_object())
      x
    } else list(fuzz_object(), x),
    share = args[[sample(arg_names, 1)]],
    dim = if (length(x) && !is.list(x)) {
      n <- length(x)
      d <- sample(list(NULL, c(n, 1L), c(1L, n), c(1L, 1L, n)), 1)[[1]]
      attributes(x) <- NULL
      dim(x) <- d
      x
    } else x,
    attribute = if (!is.null(x) && !is.environment(x) && !is.function(x) && !isS4(x)) {
      attr(x, sample(c("names", "class", "levels", "foo"), 1)) <-
        if (length(x)) rep_len("z", length(x)) else NULL
      x
    } else x,
    scalar = sample(list(NULL, NA, NaN, -1L, 0, 2.5, TRUE, 1 + 1i, "1", as.raw(3),
                         list(1), c(1, 2), -Inf, Inf, .Machine$integer.max), 1)[[1]])),
    error = function(e) fuzz_object())
  args[name] <- list(x)
  args
}

# Keeps every call short: iteration caps at most 30, and tiny ones on long
# grids or wide problems, so no call runs for more than milliseconds.
fuzz_bound_caps <- function(args) {
  lam_n <- tryCatch(length(args$lams), error = function(e) 0L)
  J <- tryCatch({
    d <- fuzz_expected_dim(args)
    if (is.null(d)) 0 else d[3]
  }, error = function(e) 0)
  J <- if (is.na(J)) 0 else J
  limit <- if (lam_n > 50 || J > 20) 2 else 30
  for (name in fuzz_cap_names) {
    x <- args[[name]]
    big <- tryCatch({
      v <- suppressWarnings(as.double(Re(unlist(x))))
      length(v) >= 1 && is.finite(v[1]) && v[1] > limit
    }, error = function(e) FALSE)
    if (isTRUE(big)) args[name] <- list(as.integer(limit))
  }
  args
}

# The entry point set number i goes to: every third set one of the engine's,
# in turn, the others the routine.
fuzz_target <- function(i) {
  if (i %% 3L == 0L) fuzz_engine_fns[(i %/% 3L) %% length(fuzz_engine_fns) + 1L]
  else "fit_all_lams_cpp"
}

# The argument set number i of a seeded run; the same (seed, i) always gives
# the same set. Returns list(args, warn, fn).
fuzz_set <- function(seed, i) {
  fn <- fuzz_target(i)
  if (fn != "fit_all_lams_cpp") return(fuzz_engine_set(seed, i, fn))
  set.seed(seed * 1000003 + i)
  args <- fuzz_base()
  for (m in seq_len(sample(0:4, 1, prob = c(1, 4, 3, 2, 1)))) args <- fuzz_mutate(args)
  args <- fuzz_bound_caps(args)
  list(args = args, warn = sample(c(0, 0, 0, 2), 1), fn = fn)
}

# Runs sets from..to of a seed in this process, noting the set about to run
# in progress_file (so that the parent can name the set that crashed or hung)
# and saving the outcome records to out_file at the end.
fuzz_batch <- function(seed, from, to, out_file, progress_file = NULL) {
  fuzz_install_methods()
  records <- vector("list", to - from + 1L)
  for (i in from:to) {
    if (!is.null(progress_file)) writeLines(as.character(i), progress_file)
    set <- fuzz_set(seed, i)
    rec <- fuzz_run_case(set, set$warn)
    rec$i <- i
    rec$fn <- set$fn
    records[[i - from + 1L]] <- rec
  }
  saveRDS(records, out_file)
  invisible(records)
}

# The code a child Rscript runs for one batch (tavlorn is attached by then);
# dir is the folder of this harness.
fuzz_child_code <- function(dir, seed, from, to, out_file, progress_file) {
  sprintf("%s; fuzz_batch(%d, %d, %d, %s, %s)", fuzz_source_code(dir),
          as.integer(seed), as.integer(from), as.integer(to),
          deparse(out_file), deparse(progress_file))
}

# ---- Collector stress -------------------------------------------------------

# The value of a call, or its error's class and message. An external
# pointer (a path's memory) is new at each call: only its kind is compared.
fuzz_outcome <- function(args, fn = "fit_all_lams_cpp") {
  tryCatch({
    value <- do.call(fuzz_entry(fn)$fn, args, quote = TRUE)
    if (typeof(value) == "externalptr") "an external pointer" else value
  }, error = function(e) structure(list(class = class(e), message = conditionMessage(e)),
                                   class = "fuzz_error_outcome"))
}

# Runs each case normally and then under gctorture(TRUE), which collects
# garbage at every allocation, so that an R object the routine fails to
# protect is freed and reused while still in use. Returns one row per case:
# whether the two outcomes are identical and the seconds taken under torture.
fuzz_torture <- function(cases) {
  fuzz_install_methods()
  rows <- lapply(cases, function(case) {
    normal <- fuzz_outcome(case$args, case$fn)
    t0 <- proc.time()[["elapsed"]]
    gctorture(TRUE)
    tortured <- fuzz_outcome(case$args, case$fn)
    gctorture(FALSE)
    data.frame(name = case$name, same = identical(normal, tortured),
               outcome = if (inherits(normal, "fuzz_error_outcome")) normal$class[1]
                         else "result",
               seconds = proc.time()[["elapsed"]] - t0)
  })
  do.call(rbind, rows)
}

# ---- The engine's entry points ----------------------------------------------

fuzz_engine_fns <- c("engine_fit_cpp", "certify_cpp", "best_vertices_cpp",
                     "top_eigen_cpp", "cross_products_cpp", "openmp_threads_cpp",
                     "engine_memory_cpp")
fuzz_engine_args <- list(
  engine_fit_cpp = c("Q_list", "c_list", "lam", "W_start", "gap_target", "max_iter",
                     "data_form", "threads", "open_faces", "memory"),
  engine_memory_cpp = "memory",
  certify_cpp = c("Q_list", "c_list", "lams", "W", "data_form", "threads"),
  best_vertices_cpp = c("Q_list", "c_list", "data_form"),
  top_eigen_cpp = c("Q_list", "c_list", "iterations", "data_form", "threads"),
  cross_products_cpp = c("X", "y", "with_Q"),
  openmp_threads_cpp = character())
# Thread counts the generator tries: valid ones, and NA, zero, negative,
# fractional, out of int range, a string, and the largest int.
fuzz_thread_counts <- list(1L, 2L, 3L, 3L, 2.9, NA, 0L, -1L, -.Machine$integer.max,
                           NaN, 1e10, "2", c(2L, 3L), integer(), .Machine$integer.max)
# Iteration caps of the engine's sets: at most this, so a set never runs long.
fuzz_engine_cap <- 1000L

# The function behind an entry point's name, and the check of its result.
fuzz_entry <- function(fn = "fit_all_lams_cpp") {
  if (is.null(fn) || identical(fn, "fit_all_lams_cpp")) {
    return(list(fn = tavlorn:::fit_all_lams_cpp, check = fuzz_check_routine))
  }
  f <- get(fn, envir = asNamespace("tavlorn"))
  if (fn %in% c("engine_fit_cpp", "engine_memory_cpp")) f <- fuzz_with_memory(f)
  list(fn = f, check = function(value, args) fuzz_check_engine(fn, value, args))
}

# A path's memory stands in an argument set as fuzz_memory(fill): made anew
# at each call, so that a set gives the same outcome however often it runs
# (a memory changes with each fit). fill: it holds what a fit of the same
# problem at half the penalty left (when that fit runs).
fuzz_memory <- function(fill = FALSE) structure(list(fill = fill), class = "tavlorn_fuzz_memory")

fuzz_with_memory <- function(f) {
  force(f)
  function(...) {
    args <- list(...)
    if (inherits(args$memory, "tavlorn_fuzz_memory")) {
      fill <- isTRUE(args$memory$fill)
      args["memory"] <- list(tavlorn:::engine_memory_cpp())
      if (fill && !is.null(args$lam)) {
        half <- args
        half$lam <- tryCatch(as.double(args$lam) / 2, error = function(e) NA)
        tryCatch(do.call(f, half, quote = TRUE), error = function(e) NULL)
      }
    }
    do.call(f, args, quote = TRUE)
  }
}

# Values that are not a path's memory: numbers, strings, lists, an external
# pointer of another kind, and one of this kind saved and restored (its
# address gone).
fuzz_bad_memories <- function() {
  list(1, "memory", list(), TRUE, new("externalptr"),
       unserialize(serialize(tavlorn:::engine_memory_cpp(), NULL)))
}

# K and J as the engine's glue reads them (a list as it is, anything else
# through as.list; J the rows of the first matrix, or in data form its
# columns), or NULL.
fuzz_units <- function(args) {
  tryCatch({
    Ql <- args$Q_list
    if (typeof(Ql) != "list") Ql <- suppressWarnings(as.list(Ql))
    K <- length(unclass(Ql))
    data_form <- if ("data_form" %in% names(args)) fuzz_form_flag(args$data_form) else FALSE
    J <- attr(.subset2(Ql, 1), "dim")[if (isTRUE(data_form)) 2 else 1]
    if (K < 1 || is.null(J) || is.na(data_form)) NULL else c(K = K, J = J)
  }, error = function(e) NULL)
}

# A logical argument as Rcpp reads it: one number, logical or raw value,
# TRUE when it is NA or not zero; NA where the conversion must fail (a
# string, a list, a length other than one).
fuzz_flag <- function(x) {
  v <- unclass(x)
  if (!typeof(v) %in% c("logical", "integer", "double", "complex", "raw") ||
      length(v) != 1L) return(NA)
  if (is.raw(v)) return(v != as.raw(0))
  is.na(v) || v != 0
}

# data_form as the glue reads it: NULL is FALSE, a logical TRUE or FALSE is
# itself, anything else (NA included) is refused (NA here).
fuzz_form_flag <- function(x) {
  if (is.null(x)) return(FALSE)
  if (typeof(x) != "logical" || length(x) != 1L || is.na(x)) return(NA)
  isTRUE(unclass(x)[1])
}

# A thread count as the glue reads it: a whole number >= 1, NA where it must
# be refused. Fractions are truncated, as R's conversion to integer does.
fuzz_thread_count <- function(x) {
  v <- unclass(x)
  if (!typeof(v) %in% c("logical", "integer", "double") || length(v) != 1L) return(NA)
  v <- suppressWarnings(as.integer(v))
  if (is.na(v) || v < 1L) NA else v
}

# Whether every number in x (nested lists included) is finite and at most
# 1e100 in size, so that no sum of products can overflow.
fuzz_moderate <- function(x) {
  tryCatch({
    v <- suppressWarnings(as.double(unlist(x)))
    all(is.finite(v) & abs(v) <= 1e100)
  }, error = function(e) FALSE)
}

fuzz_has <- function(value, names, types) {
  is.list(value) && identical(names(value), names) &&
    identical(unname(vapply(value, typeof, "")), types)
}

# The result of one of the engine's entry points: its shape (a message
# starting "dim" when wrong) and what must hold of its values whatever the
# problem: feasible finite weights, a known status, vertices in 1..J,
# certificates NA for NA, NaN or negative finite lam. "" when all holds.
fuzz_check_engine <- function(fn, value, args) {
  if (fn == "cross_products_cpp") return(fuzz_check_cross_products(value, args))
  if (fn == "openmp_threads_cpp") {
    if (!is.integer(value) || length(value) != 1L || !is.null(attributes(value)))
      return("dim: not one integer")
    return(if (isTRUE(value >= 1L)) "" else "a thread count below 1")
  }
  if (fn == "engine_memory_cpp")
    return(if (typeof(value) == "externalptr") "" else "dim: not a memory")
  message <- fuzz_check_engine_values(fn, value, args)
  if (nzchar(message)) return(message)
  fuzz_check_threads(fn, value, args)
}

# The same call with one thread must give identical results, bit for bit.
fuzz_check_threads <- function(fn, value, args) {
  if (!fn %in% c("engine_fit_cpp", "certify_cpp") || !"threads" %in% names(args)) return("")
  threads <- fuzz_thread_count(args$threads)
  if (is.na(threads) || threads == 1L) return("")
  args["threads"] <- list(1L)
  one <- tryCatch(do.call(fuzz_entry(fn)$fn, args, quote = TRUE),
                  error = function(e) e)
  if (identical(one, value)) "" else
    sprintf("results with %d threads differ from those with one", threads)
}

# cross_products_cpp(X, y, with_Q): list(c) or list(Q, c), c the J column
# sums of X * y over the rows in order, Q = X'X in the same way, each
# divided by the rows; checked against those sums in R's double arithmetic
# (one rounding per operation, as the native code's) where X and y are
# plain numbers.
fuzz_check_cross_products <- function(value, args) {
  with_Q <- fuzz_flag(args$with_Q)
  X <- args$X
  J <- ncol(X)
  if (is.na(with_Q) || is.null(J)) return("dim: a result where the input is refused")
  names <- if (with_Q) c("Q", "c") else "c"
  if (!fuzz_has(value, names, rep("double", length(names))) ||
      length(value$c) != J || !is.null(attributes(value$c)) ||
      (with_Q && !identical(dim(value$Q), as.integer(c(J, J)))))
    return("dim: not the cross-products' list")
  plain <- function(x) typeof(x) %in% c("double", "integer", "logical") &&
    is.null(attr(x, "class"))
  if (!plain(X) || !plain(args$y) || length(dim(X)) != 2L) return("")
  X <- matrix(as.double(X), nrow(X))
  y <- as.double(args$y)
  same <- function(a, b) all((is.na(a) & is.na(b)) | (!is.na(a) & !is.na(b) & a == b))
  in_order <- function(v) Reduce(`+`, v, 0) / nrow(X)
  c_ref <- vapply(seq_len(J), function(j) in_order(X[, j] * y), 1)
  if (!same(value$c, c_ref)) return("c differs from the sums in row order")
  if (with_Q) {
    Q_ref <- outer(seq_len(J), seq_len(J), Vectorize(function(a, b) {
      in_order(X[, max(a, b)] * X[, min(a, b)])
    }))
    if (J && !same(value$Q, Q_ref)) return("Q differs from the sums in row order")
  }
  ""
}

# What must hold of the values of the engine's four solver entry points.
fuzz_check_engine_values <- function(fn, value, args) {
  u <- fuzz_units(args)
  if (is.null(u)) return("dim: a result where the input has no units")
  K <- u[["K"]]
  J <- u[["J"]]
  switch(fn,
    engine_fit_cpp = {
      if (!fuzz_has(value, c("W", "status", "iterations", "eps_changes", "factorisations",
                             "gap", "objective"),
                    c("double", "integer", "integer", "integer", "integer", "double",
                      "double")) ||
          !identical(dim(value$W), as.integer(c(K, J))) ||
          any(lengths(value[-1]) != 1L)) return("dim: not the fit's list")
      W <- value$W
      lam <- suppressWarnings(as.double(args$lam))
      if (!all(is.finite(W)) || any(W < 0) || any(abs(rowSums(W) - 1) > 1e-6))
        "weights off the simplex"
      else if (!value$status %in% 0:2 || value$iterations < 0 || value$eps_changes < 0 ||
               value$factorisations < 0)
        sprintf("status %d, iterations %d", value$status, value$iterations)
      else if (isTRUE(is.infinite(lam[1])) && any(W != rep(W[1, ], each = K)))
        "pooled rows differ"
      else ""
    },
    certify_cpp = {
      L <- length(args$lams)
      if (!fuzz_has(value, c("gap", "objective", "unit_objective", "spread"),
                    rep("double", 4)) || length(value$gap) != L ||
          length(value$objective) != L || length(value$spread) != L ||
          !identical(dim(value$unit_objective), as.integer(c(L, K))))
        return("dim: not the certificate's list")
      if (!all(value$spread >= 0, na.rm = TRUE))
        return("negative spread")
      lams <- suppressWarnings(as.double(args$lams))
      # As along the routine's grid, -Inf stands for the pooled fit.
      undefined <- is.na(lams) | (is.finite(lams) & lams < 0)
      given <- !is.na(value$gap) | !is.na(value$objective)
      missing <- is.na(value$gap) | is.na(value$objective)
      if (any(given & undefined))
        "certificate given for an NA, NaN or negative lam"
      else if (any(missing & !undefined) &&
               fuzz_moderate(list(args[c("Q_list", "c_list", "W")],
                                  lams[!undefined & is.finite(lams)])))
        "no certificate for moderate inputs"
      else ""
    },
    best_vertices_cpp = {
      if (!is.integer(value) || length(value) != K + 1L || !is.null(attributes(value)))
        return("dim: not K + 1 integers")
      if (!isTRUE(all(value >= 1L & value <= J))) "vertex outside 1..J" else ""
    },
    top_eigen_cpp = {
      if (!is.double(value) || length(value) != K || !is.null(attributes(value)))
        return("dim: not K doubles")
      if (!isTRUE(all(value >= 0))) "negative or NaN eigenvalue estimate" else ""
    })
}

# K small problems of J weights: Q_k = X'X with X of full rank, with fewer
# rows than columns, or with its last column a copy of the first. In data
# form Q_list holds the X_k themselves, their row counts drawn per unit
# (one row, fewer rows than columns, as many, more).
fuzz_engine_problem <- function(K, J, shape, data_form = FALSE) {
  rows <- function() {
    if (data_form) sample(unique(c(1L, max(1L, J - 1L), J, J + 2L, 2L * J + 3L)), 1)
    else if (shape == "few rows") max(1L, J - 1L) else J + 2L
  }
  Q_list <- lapply(seq_len(K), function(k) {
    n <- rows()
    X <- matrix(stats::rnorm(n * J), n, J)
    if (shape == "collinear" && J > 1) X[, J] <- X[, 1]
    if (data_form) X else crossprod(X)
  })
  list(Q_list = Q_list, c_list = lapply(seq_len(K), function(k) stats::rnorm(J)))
}

# Feasible K x J weights: vertices, uniform, or random points.
fuzz_engine_weights <- function(K, J) {
  switch(sample(3, 1), {
    W <- matrix(0, K, J)
    W[cbind(seq_len(K), sample(J, K, replace = TRUE))] <- 1
    W
  }, matrix(1 / J, K, J), {
    W <- matrix(stats::runif(K * J), K, J)
    W / rowSums(W)
  })
}

# A small valid argument set for one of the engine's entry points: half of
# them in data form, the threaded ones with 1 to 3 threads (or the default).
fuzz_engine_base <- function(fn) {
  if (fn == "openmp_threads_cpp") return(list())
  if (fn == "engine_memory_cpp")
    return(if (stats::runif(1) < 0.5) list() else list(memory = fuzz_memory()))
  if (fn == "cross_products_cpp") {
    n <- sample(c(1L, 2L, 3L, 7L), 1)
    J <- sample(0:5, 1)
    return(list(X = matrix(stats::rnorm(n * J), n, J), y = stats::rnorm(n),
                with_Q = sample(c(TRUE, FALSE), 1)))
  }
  K <- sample(1:3, 1)
  J <- sample(1:5, 1)
  data_form <- stats::runif(1) < 0.5
  p <- fuzz_engine_problem(K, J, sample(c("full", "few rows", "collinear"), 1), data_form)
  form <- if (data_form || stats::runif(1) < 0.5) list(data_form = data_form)
  threads <- if (stats::runif(1) < 0.8) list(threads = sample(1:3, 1))
  switch(fn,
    engine_fit_cpp = c(p, list(lam = sample(c(0, 1e-3, 0.5, 10, 1e6, Inf), 1),
                               W_start = fuzz_engine_weights(K, J),
                               gap_target = sample(c(1e-10, 1e-6, 0), 1),
                               max_iter = sample(c(0L, 1L, 10L, fuzz_engine_cap), 1)),
                       form, threads,
                       if (stats::runif(1) < 0.3) list(memory = fuzz_memory(stats::runif(1) < 0.5))),
    certify_cpp = {
      lams <- sample(c(0, Inf, 0.1, 1, -1, NaN), sample(0:4, 1), replace = TRUE)
      W <- array(0, c(length(lams), K, J))
      for (l in seq_along(lams)) W[l, , ] <- fuzz_engine_weights(K, J)
      c(p, list(lams = lams, W = W), form, threads)
    },
    best_vertices_cpp = c(p, form),
    top_eigen_cpp = c(p, list(iterations = sample(c(0L, 1L, 20L, fuzz_engine_cap), 1)),
                      form, threads))
}

# One in three of the fits (chosen by the set's number, so that the other
# sets stay as they were) gets a problem large enough for the engine's code
# on large faces: faces far beyond a unit's rank in data form, dense faces
# of tens of indices in Q form, coupling systems of tens to a hundred
# shared indices.
fuzz_large_set <- function(i, fn) {
  fn == "engine_fit_cpp" && (i %/% 18L) %% 3L == 0L
}

fuzz_engine_large_base <- function() {
  K <- sample(3:6, 1)
  J <- sample(c(40L, 80L, 120L), 1)
  data_form <- stats::runif(1) < 0.5
  p <- if (data_form) fuzz_large_panel(K, J) else fuzz_large_dense(K, J)
  c(p, list(lam = sample(c(1e-3, 1e-2, 0.1), 1), W_start = fuzz_engine_weights(K, J),
            gap_target = 1e-10, max_iter = fuzz_engine_cap, data_form = data_form,
            threads = sample(1:3, 1), open_faces = stats::runif(1) < 0.5,
            memory = sample(list(NULL, fuzz_memory(TRUE)), 1)[[1]]))
}

# K units' data (T_k x J, T_k from 6 to 12) cut from J series over n_times
# times made of three common random walks with loadings, an offset and a
# little noise of their own; each target is a sparse mix of the series plus
# noise. Returns list(Q_list = the data, c_list = X'y / T).
fuzz_large_panel <- function(K, J, n_times = 24L) {
  walk <- function(n, m, drift) apply(matrix(stats::rnorm(n * m, drift), n), 2, cumsum)
  factors <- walk(n_times, 3L, 0.02) * 0.05
  loadings <- matrix(stats::runif(J * 3L, 0.2, 1.5), J)
  series <- sweep(factors %*% t(loadings), 2, stats::runif(J, 1, 3), "+") +
    walk(n_times, J, 0) * 0.005
  sparse <- function() {
    w <- numeric(J)
    w[sample.int(J, 5L)] <- stats::runif(5L, 0.2, 1)
    w / sum(w)
  }
  shared <- sparse()
  X <- lapply(seq_len(K), function(k) {
    n <- sample(6:12, 1L)
    series[sample.int(n_times - n + 1L, 1L) + seq_len(n) - 1L, , drop = FALSE]
  })
  c_list <- lapply(X, function(x) {
    y <- drop(x %*% (0.6 * shared + 0.4 * sparse())) + 0.01 * stats::rnorm(nrow(x))
    drop(crossprod(x, y)) / nrow(x)
  })
  list(Q_list = X, c_list = c_list)
}

# K units' Q = X'X / n, c = X'y / n with X of J + 24 rows of standard normal
# entries and y = X w + noise, w a dense truth perturbed per unit.
fuzz_large_dense <- function(K, J) {
  truth <- stats::runif(J, 0.5, 1.5)
  units <- lapply(seq_len(K), function(k) {
    n <- J + 24L
    X <- matrix(stats::rnorm(n * J), n)
    w <- truth * stats::runif(J, 1, 1.25)
    y <- drop(X %*% (w / sum(w))) + 0.001 * stats::rnorm(n)
    list(Q = crossprod(X) / n, c = drop(crossprod(X, y)) / n)
  })
  list(Q_list = lapply(units, `[[`, "Q"), c_list = lapply(units, `[[`, "c"))
}

# Alterations aimed at the engine: starts off the simplex or of the wrong
# shape, penalties out of range, a unit's matrix not positive semidefinite,
# data of mismatched columns, no rows or non-finite values, the form
# switched, hostile thread counts and open_faces flags; for the
# cross-products, y of the wrong length, X with no rows or non-finite values.
fuzz_engine_mutate <- function(args, fn) {
  names <- fuzz_engine_args[[fn]]
  if (fn == "openmp_threads_cpp") {
    # Any argument is one too many.
    return(if (stats::runif(1) < 0.5) args else c(args, list(fuzz_object())))
  }
  if (fn == "engine_memory_cpp") {
    if (stats::runif(1) < 0.5) return(fuzz_mutate(args, names))
    args["memory"] <- list(sample(fuzz_bad_memories(), 1)[[1]])
    return(args)
  }
  if (stats::runif(1) < 0.5) return(fuzz_mutate(args, names))
  # A recipe that does not fit what earlier ones left gives way to a generic one.
  tryCatch(fuzz_engine_alter(args, fn), error = function(e) fuzz_mutate(args, names))
}

fuzz_engine_alter <- function(args, fn) {
  if (fn == "cross_products_cpp") return(fuzz_cross_alter(args))
  W <- args$W_start
  data_form <- isTRUE(fuzz_form_flag(args$data_form))
  how <- sample(c("start", "lam", "indefinite", "unit count", "storage", "data",
                  "form", "threads", "open", "memory"), 1)
  if (how == "start" && is.matrix(W) && is.double(W) && length(W)) {
    args$W_start <- switch(sample(6, 1),
      t(W),
      W[, -1, drop = FALSE],
      { W[1, ] <- W[1, ] * (1 + 1e-6); W },
      { W[1, 1] <- W[1, 1] - 0.5; W[1, ncol(W)] <- W[1, ncol(W)] + 0.5; W },
      { W[1, 1] <- sample(c(NA, NaN, Inf, -Inf), 1); W },
      matrix(as.integer(W), nrow(W)))
  } else if (how == "lam") {
    value <- sample(list(-1, -Inf, NaN, NA, 1e308, 5e-324, -0, c(1, 2), numeric()), 1)[[1]]
    if (fn == "certify_cpp") args$lams <- rep_len(value, length(args$lams))
    else if (fn == "engine_fit_cpp") args$lam <- value
  } else if (how == "indefinite" && !data_form) {
    J <- nrow(args$Q_list[[1]])
    args$Q_list[[1]] <- -args$Q_list[[1]] - diag(J)
  } else if (how == "unit count") {
    args$Q_list <- args$Q_list[-1]
  } else if (how == "storage") {
    k <- sample(length(args$Q_list), 1)
    args$Q_list[[k]] <- switch(sample(3, 1), {
      m <- args$Q_list[[k]]
      storage.mode(m) <- "integer"
      m
    }, args$Q_list[[k]] > 0, as.vector(args$Q_list[[k]]))
    args$c_list[[k]] <- as.integer(round(args$c_list[[k]]))
  } else if (how == "data") {
    k <- sample(length(args$Q_list), 1)
    X <- args$Q_list[[k]]
    args$Q_list[[k]] <- switch(sample(6, 1),
      cbind(X, 1),
      X[, -1, drop = FALSE],
      X[0, , drop = FALSE],
      { X[sample(length(X), 1)] <- sample(c(NA, NaN, Inf, -Inf), 1); X },
      # finite, but X'X overflows
      X * 1e200,
      # one row, or many
      X[rep(1L, sample(c(1L, 50L), 1)), , drop = FALSE])
  } else if (how == "form") {
    args["data_form"] <- list(sample(list(!data_form, NA, 2, "TRUE", NULL, c(TRUE, FALSE)), 1)[[1]])
  } else if (how == "threads" && fn %in% c("engine_fit_cpp", "certify_cpp")) {
    args["threads"] <- list(sample(fuzz_thread_counts, 1)[[1]])
  } else if (how == "open" && fn == "engine_fit_cpp") {
    args["open_faces"] <- list(sample(list(TRUE, FALSE, NA, 1L, "TRUE", NULL, c(TRUE, TRUE)), 1)[[1]])
  } else if (how == "memory" && fn == "engine_fit_cpp") {
    args["memory"] <- list(sample(c(fuzz_bad_memories(), list(fuzz_memory(TRUE))), 1)[[1]])
  }
  args
}

fuzz_cross_alter <- function(args) {
  X <- args$X
  y <- args$y
  how <- sample(6, 1)
  if (how == 1) {
    args$y <- y[-1]
  } else if (how == 2) {
    args$y <- c(y, 1)
  } else if (how == 3) {
    args$X <- X[0, , drop = FALSE]
    args$y <- numeric()
  } else if (how == 4 && length(X)) {
    X[sample(length(X), 1)] <- sample(c(NA, NaN, Inf, -Inf), 1)
    args$X <- X
  } else if (how == 5) {
    args$X <- X * 1e200
    args$y <- y * 1e200
  } else if (how == 6 && length(y)) {
    y[sample(length(y), 1)] <- NA
    args$y <- y
  }
  args
}

# Caps the engine's iteration counts at fuzz_engine_cap.
fuzz_engine_bound_caps <- function(args) {
  for (name in intersect(c("max_iter", "iterations"), names(args))) {
    big <- tryCatch({
      v <- suppressWarnings(as.double(Re(unlist(args[[name]]))))
      length(v) >= 1 && is.finite(v[1]) && v[1] > fuzz_engine_cap
    }, error = function(e) FALSE)
    if (isTRUE(big)) args[name] <- list(fuzz_engine_cap)
  }
  # Under valgrind or the sanitizers, thread counts above the option
  # tavlorn.fuzz.max_threads (when set) are lowered to it: each thread is
  # slow to start there, and a count the system cannot start would end the
  # whole run instead of one set.
  cap <- getOption("tavlorn.fuzz.max_threads")
  threads <- fuzz_thread_count(args$threads)
  if (!is.null(cap) && "threads" %in% names(args) && isTRUE(threads > cap))
    args["threads"] <- list(as.integer(cap))
  args
}

fuzz_engine_set <- function(seed, i, fn) {
  set.seed(seed * 1000003 + i)
  large <- fuzz_large_set(i, fn)
  args <- if (large) fuzz_engine_large_base() else fuzz_engine_base(fn)
  # half of the large sets are left as they are, so that they reach the solve
  mutations <- if (large) sample(0:2, 1, prob = c(2, 1, 1)) else
    sample(0:3, 1, prob = c(1, 4, 3, 2))
  for (m in seq_len(mutations)) {
    args <- fuzz_engine_mutate(args, fn)
  }
  list(args = fuzz_engine_bound_caps(args), warn = sample(c(0, 0, 0, 2), 1), fn = fn)
}

# The engine's cases for the memory and collector checks: small problems,
# full-rank and singular, lam = 0, finite and Inf, and each refusal.
fuzz_engine_core_cases <- function() {
  fx <- fuzz_fixture()
  full <- fx[c("Q_list", "c_list")]
  # Three units of J = 4 from X with two rows: every Q_k has rank 2.
  few <- list(
    Q_list = lapply(1:3, function(k) crossprod(matrix(c(1, k, 0, 2, 1, 1, 3, k), 2))),
    c_list = list(c(1, 0, 2, 1), c(0, 1, 1, 0), c(2, 2, 0, 1)))
  # Two units of J = 3 whose third column is a copy of the first.
  collinear <- list(
    Q_list = lapply(1:2, function(k) {
      X <- matrix(c(1, 2, 0, k, 0, 1, 1, 1, 2, 1, 3, 0), 4)
      crossprod(cbind(X[, 1:2], X[, 1]))
    }),
    c_list = list(c(1, 2, 1), c(2, 0, 2)))
  vertex <- function(K, J) {
    W <- matrix(0, K, J)
    W[, 1] <- 1
    W
  }
  fit <- function(p, lam, W = vertex(length(p$Q_list), length(p$c_list[[1]])),
                  max_iter = fuzz_engine_cap) {
    c(p, list(lam = lam, W_start = W, gap_target = 1e-10, max_iter = max_iter))
  }
  case <- function(name, fn, args, expect) {
    list(name = name, fn = fn, args = args, expect = expect)
  }
  err <- "Rcpp::exception"
  grid <- c(0, 0.1, 2, Inf, NaN, -1)
  weights <- function(p, L) {
    K <- length(p$Q_list)
    J <- length(p$c_list[[1]])
    array(1 / J, c(L, K, J))
  }
  # Data form: three units of J = 4 with 1, 3 and 7 rows (one row, fewer
  # than J, more than J), the third with a copied column.
  data <- list(
    Q_list = list(matrix(c(1, 2, 0, -1), 1),
                  matrix(c(1, 0, 2, 1, 1, 0, 0, 3, 1, 2, 2, 1), 3),
                  local({
                    X <- matrix(c(2, 1, 0, 1, 3, 1, 0, 1, 2, 1, 0, 2, 1, 1, 2, 0,
                                  1, 3, 0, 1, 1), 7)
                    cbind(X, X[, 1])
                  })),
    c_list = list(c(1, 0, 2, 1), c(0, 1, 1, 0), c(2, 2, 0, 1)))
  data_fit <- function(lam, threads, W = vertex(3, 4), max_iter = fuzz_engine_cap) {
    c(fit(data, lam, W, max_iter), list(data_form = TRUE, threads = threads))
  }
  list(
    case("engine: lam = 0", "engine_fit_cpp", fit(full, 0), "result"),
    case("engine: finite lam, full rank", "engine_fit_cpp", fit(full, 0.5), "result"),
    case("engine: finite lam, two rows", "engine_fit_cpp", fit(few, 0.3), "result"),
    case("engine: finite lam, collinear columns", "engine_fit_cpp",
         fit(collinear, 5, matrix(1 / 3, 2, 3)), "result"),
    case("engine: lam = Inf, two rows", "engine_fit_cpp", fit(few, Inf), "result"),
    case("engine: largest max_iter", "engine_fit_cpp",
         fit(few, 1, max_iter = .Machine$integer.max), "result"),
    case("engine: max_iter = 0", "engine_fit_cpp", fit(full, 1, max_iter = 0L), "result"),
    case("engine: shared objects", "engine_fit_cpp",
         fit(list(Q_list = list(fx$Q_list[[1]], fx$Q_list[[1]]),
                  c_list = list(fx$c_list[[1]], fx$c_list[[1]])), 1), "result"),
    case("engine: NaN lam", "engine_fit_cpp", fit(full, NaN), err),
    case("engine: negative lam", "engine_fit_cpp", fit(full, -1), err),
    case("engine: start off the simplex", "engine_fit_cpp",
         fit(full, 1, matrix(c(1.5, 0, -0.5, 0, 1, 0), 2)), err),
    case("engine: start of the wrong shape", "engine_fit_cpp",
         fit(full, 1, vertex(3, 2)), err),
    case("engine: start without dim", "engine_fit_cpp",
         fit(full, 1, c(1, 1, 0, 0, 0, 0)), "Rcpp::not_a_matrix"),
    case("engine: lam a string", "engine_fit_cpp", fit(full, "a"), "Rcpp::not_compatible"),
    case("engine: integer matrix", "engine_fit_cpp",
         fit(list(Q_list = list(fx$Q_list[[1]], matrix(as.integer(fx$Q_list[[2]]), 3)),
                  c_list = full$c_list), 1), err),
    case("engine: Inf in c", "engine_fit_cpp",
         fit(list(Q_list = full$Q_list, c_list = list(c(1, Inf, 0), c(0, 0, 0))), 1), err),
    case("engine: no units", "engine_fit_cpp",
         list(Q_list = list(), c_list = list(), lam = 1, W_start = matrix(0, 0, 0),
              gap_target = 0, max_iter = 10L), err),
    case("engine: as.list fails", "engine_fit_cpp",
         with_args(fit(full, 1), list(Q_list = structure(1, class = "tavlorn_fuzz_fail"))),
         "simpleError"),
    case("certify: grid with 0, finite, Inf, NaN and -1, two rows", "certify_cpp",
         c(few, list(lams = grid, W = weights(few, 6))), "result"),
    case("certify: collinear columns", "certify_cpp",
         c(collinear, list(lams = c(0, 1), W = weights(collinear, 2))), "result"),
    case("certify: empty grid", "certify_cpp",
         c(full, list(lams = numeric(), W = numeric())), "result"),
    case("certify: W of the wrong length", "certify_cpp",
         c(full, list(lams = c(0, 1), W = weights(full, 3))), err),
    case("best vertices: two rows", "best_vertices_cpp", few, "result"),
    case("best vertices: collinear columns", "best_vertices_cpp", collinear, "result"),
    case("best vertices: matrices with no rows", "best_vertices_cpp",
         list(Q_list = list(matrix(0, 0, 0)), c_list = list(numeric())), err),
    case("top eigen: two rows", "top_eigen_cpp", c(few, list(iterations = 50L)), "result"),
    case("top eigen: no iteration", "top_eigen_cpp", c(full, list(iterations = 0L)), "result"),
    case("top eigen: NA iterations", "top_eigen_cpp", c(full, list(iterations = NA)), "result"),
    case("engine data: lam = 0, 3 threads", "engine_fit_cpp", data_fit(0, 3L), "result"),
    case("engine data: memory left by half the lam", "engine_fit_cpp",
         c(data_fit(0.3, 2L), list(memory = fuzz_memory(TRUE))), "result"),
    case("engine: memory saved and restored", "engine_fit_cpp",
         c(fit(few, 0.3), list(memory = fuzz_bad_memories()[[6]])), err),
    case("engine: memory of another kind", "engine_fit_cpp",
         c(fit(few, 0.3), list(memory = new("externalptr"))), err),
    case("memory: a new one", "engine_memory_cpp", list(), "result"),
    case("memory: one emptied", "engine_memory_cpp", list(memory = fuzz_memory()), "result"),
    case("memory: a number", "engine_memory_cpp", list(memory = 1), err),
    case("engine data: finite lam, 2 threads", "engine_fit_cpp", data_fit(0.3, 2L), "result"),
    case("engine data: large lam, 2 threads", "engine_fit_cpp", data_fit(1e4, 2L), "result"),
    case("engine data: lam = Inf, 2 threads", "engine_fit_cpp", data_fit(Inf, 2L), "result"),
    case("engine data: one row per unit", "engine_fit_cpp",
         c(fit(list(Q_list = list(matrix(1:4 + 0, 1), matrix(c(2, 0, 1, 1), 1)),
                    c_list = list(c(1, 0, 0, 1), c(0, 1, 1, 0))), 0.5, vertex(2, 4)),
           list(data_form = TRUE, threads = 2L)), "result"),
    case("engine: Q form, 2 threads", "engine_fit_cpp",
         c(fit(few, 0.3), list(data_form = FALSE, threads = 2L)), "result"),
    case("engine data: columns differ", "engine_fit_cpp",
         with_args(data_fit(1, 2L), list(Q_list = list(data$Q_list[[1]], diag(3),
                                                       data$Q_list[[3]]))), err),
    case("engine data: a unit with no rows", "engine_fit_cpp",
         with_args(data_fit(1, 2L), list(Q_list = list(data$Q_list[[1]], matrix(0, 0, 4),
                                                       data$Q_list[[3]]))), err),
    case("engine data: NaN in X", "engine_fit_cpp",
         with_args(data_fit(1, 2L), list(Q_list = list(data$Q_list[[1]],
                                                       data$Q_list[[2]] * NaN,
                                                       data$Q_list[[3]]))), err),
    case("engine data: X'X overflows", "engine_fit_cpp",
         with_args(data_fit(1, 2L), list(Q_list = list(data$Q_list[[1]] * 1e200,
                                                       data$Q_list[[2]],
                                                       data$Q_list[[3]]))), err),
    case("engine data: start of the Q form's shape", "engine_fit_cpp",
         data_fit(1, 2L, W = vertex(3, 1)), err),
    case("engine: threads NA", "engine_fit_cpp", data_fit(1, NA_integer_), err),
    case("engine: threads 0", "engine_fit_cpp", data_fit(1, 0L), err),
    case("engine: threads negative", "engine_fit_cpp", data_fit(1, -2L), err),
    case("engine: threads a string", "engine_fit_cpp", data_fit(1, "two"),
         "Rcpp::not_compatible"),
    # NULL is the Q form, which these data (T_k x J) do not fit
    case("engine: data_form NULL", "engine_fit_cpp",
         with_args(data_fit(1, 2L), list(data_form = NULL)), err),
    case("engine: data_form NA", "engine_fit_cpp",
         with_args(data_fit(1, 2L), list(data_form = NA)), err),
    case("certify data: grid with 0, finite, Inf, NaN and -1, 2 threads", "certify_cpp",
         c(data, list(lams = grid, W = weights(data, 6), data_form = TRUE, threads = 2L)),
         "result"),
    case("certify data: threads 0", "certify_cpp",
         c(data, list(lams = 1, W = weights(data, 1), data_form = TRUE, threads = 0L)), err),
    case("best vertices data", "best_vertices_cpp", c(data, list(data_form = TRUE)), "result"),
    case("best vertices data: columns differ", "best_vertices_cpp",
         list(Q_list = list(matrix(1, 2, 3), matrix(1, 2, 2)), c_list = list(1:3 + 0, 1:2 + 0),
              data_form = TRUE), err),
    case("top eigen data", "top_eigen_cpp",
         c(data, list(iterations = 50L, data_form = TRUE)), "result"),
    case("cross products: X'X and X'y", "cross_products_cpp",
         list(X = data$Q_list[[3]], y = c(1, -2, 0, 3, 1, 1, 2), with_Q = TRUE), "result"),
    case("cross products: one row, X'y only", "cross_products_cpp",
         list(X = data$Q_list[[1]], y = 2, with_Q = FALSE), "result"),
    case("cross products: NaN and Inf in X", "cross_products_cpp",
         list(X = matrix(c(1, NaN, Inf, 2), 2), y = c(1, 1), with_Q = TRUE), "result"),
    case("cross products: y too short", "cross_products_cpp",
         list(X = data$Q_list[[2]], y = c(1, 2), with_Q = TRUE), err),
    case("cross products: X with no rows", "cross_products_cpp",
         list(X = matrix(0, 0, 3), y = numeric(), with_Q = TRUE), err),
    case("cross products: X without dim", "cross_products_cpp",
         list(X = c(1, 2, 3), y = c(1, 2, 3), with_Q = TRUE), "Rcpp::not_a_matrix"),
    case("openmp threads", "openmp_threads_cpp", list(), "result"),
    case("openmp threads: an argument", "openmp_threads_cpp", list(1L), "simpleError")
  )
}
