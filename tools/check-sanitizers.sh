#!/bin/sh
# Address, undefined-behaviour and leak sanitizers: builds tavlorn with gcc's
# -fsanitize=address,undefined through a private Makevars file (used by this
# script alone, via R_MAKEVARS_USER) into a private library, and runs the core
# cases and a seeded fuzz batch in an R whose binary has the sanitizer
# runtimes preloaded (R itself is not instrumented, so the runtime must come
# first). Only the R binary gets the preload, started through R CMD so that
# it has R's environment; R's shell wrappers would otherwise report their own
# leaks. Fails on any AddressSanitizer error, any "runtime error" from
# UndefinedBehaviorSanitizer, any leak LeakSanitizer reports at exit, and any
# case that ends in another outcome than it should.
#
#   sh tools/check-sanitizers.sh [fuzz sets = 2000]
#
# Then the thread sanitizer, on the threaded paths (data form and Q form,
# 2 and 3 threads, the core cases and a larger fit), when LLVM's OpenMP
# runtime and its Archer tool are installed (Debian: libomp-14-dev): gcc's
# libgomp is not instrumented, so TSan alone would take every one of its
# barriers for a race; libomp, which serves the same GOMP_ calls, with
# Archer tells TSan about them. A deliberate race must be reported and its
# reduction twin must not, or the stage fails. Run as root with apt-get at
# hand, the script installs libomp-14-dev when they are missing (set
# TAVLORN_SANITIZERS_NO_INSTALL=1 to skip that); without them the stage is
# skipped with a line saying so.
#
# Takes about three minutes. Needs gcc with libasan and libubsan (and libtsan).
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
n_fuzz=${1:-2000}
work=$(mktemp -d "${TMPDIR:-/tmp}/tavlorn-sanitizers-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
t0=$(date +%s)

asan=$(gcc -print-file-name=libasan.so)
ubsan=$(gcc -print-file-name=libubsan.so)
if [ ! -e "$asan" ] || [ ! -e "$ubsan" ]; then
  echo "gcc's sanitizer runtimes (libasan, libubsan) not found"
  exit 1
fi

# vptr checks need RTTI of every class seen, R's included: left out.
cat >"$work/Makevars" <<'EOF'
SAN = -fsanitize=address,undefined,float-cast-overflow -fno-sanitize=vptr -fno-omit-frame-pointer
CXX = g++ -std=gnu++14 $(SAN)
CXX11 = g++ $(SAN)
CXX14 = g++ $(SAN)
CXX17 = g++ $(SAN)
CXXFLAGS = -g -O1
CXX11FLAGS = -g -O1
CXX14FLAGS = -g -O1
CXX17FLAGS = -g -O1
SHLIB_CXXLD = g++ -std=gnu++14 $(SAN)
EOF

libs="$work/lib:$root/.Rlib"
echo "Building tavlorn with -fsanitize=address,undefined..."
if ! Rscript -e "source('$root/tools/setup.R')" \
     -e "use_private_library('$root')" \
     -e "install_missing(c(Rcpp = '1.0.13'), .libPaths()[1])" \
     -e "install_tavlorn('$root', '$work/lib', env = 'R_MAKEVARS_USER=$work/Makevars')" \
     >"$work/install.log" 2>&1; then
  tail -30 "$work/install.log"
  echo "sanitizers: the instrumented build failed"
  exit 1
fi
so="$work/lib/tavlorn/libs/tavlorn.so"
instrumented=$(nm -D "$so" | grep -c '__asan_report\|__ubsan_handle')
if [ "$instrumented" -eq 0 ]; then
  echo "sanitizers: $so carries no sanitizer checks; the Makevars file was not used"
  exit 1
fi
# Without OpenMP the engine starts no threads (it then asks the runtime
# nothing), and the threaded cases would run serially and prove nothing
# about the threads.
if nm -D "$so" | grep -q 'omp_get_num_procs'; then openmp=yes; else openmp=no; fi

cat >"$work/cases.R" <<EOF
.libPaths(c("$work/lib", strsplit("$libs", ":")[[1]], .libPaths()))
suppressMessages(library(tavlorn))
source("$root/tests/harness/fixture.R")
source("$root/tests/harness/fuzz.R")
source("$root/tools/memory-cases.R")
got <- fuzz_memory_run($n_fuzz)
saveRDS(got, "$work/outcomes.rds")
EOF

echo "Running the cases with the sanitizer runtimes preloaded..."
# allocator_may_return_null: the allocation-failure case asks for ~745 GB,
# which must fail as R's error, not as a sanitizer abort.
ASAN_OPTIONS=detect_leaks=1:fast_unwind_on_malloc=0:allocator_may_return_null=1:abort_on_error=0:exitcode=23 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=0 \
  timeout 900 R CMD env LD_PRELOAD="$asan:$ubsan" "$(R RHOME)/bin/exec/R" \
  --vanilla --no-echo -f "$work/cases.R" >"$work/run.log" 2>&1
status=$?

asan_errors=$(grep -c 'ERROR: AddressSanitizer' "$work/run.log")
ub_errors=$(grep -c 'runtime error:' "$work/run.log")
# Leak reports (one block per leaked allocation site, full stacks): those
# whose stack passes through tavlorn or Rcpp are the package's; the others
# lie wholly inside R and are listed, not counted.
awk -v pkg="$work/leaks-package.txt" -v other="$work/leaks-r.txt" '
  /^(Direct|Indirect) leak of/ { block = $0; inleak = 1; next }
  inleak && /^$/ {
    if (block ~ /tavlorn|Rcpp/) print block "\n" > pkg; else print block "\n" > other
    inleak = 0; next
  }
  inleak { block = block "\n" $0 }
' "$work/run.log"
touch "$work/leaks-package.txt" "$work/leaks-r.txt"
pkg_leaks=$(grep -c '^\(Direct\|Indirect\) leak' "$work/leaks-package.txt")
pkg_bytes=$(awk '/^(Direct|Indirect) leak of/ { b += $4 } END { print b + 0 }' "$work/leaks-package.txt")
r_leaks=$(grep -c '^\(Direct\|Indirect\) leak' "$work/leaks-r.txt")
r_bytes=$(awk '/^(Direct|Indirect) leak of/ { b += $4 } END { print b + 0 }' "$work/leaks-r.txt")

findings=0
if [ "$asan_errors" -gt 0 ] || [ "$ub_errors" -gt 0 ]; then
  grep -n -A14 'ERROR: AddressSanitizer\|runtime error:' "$work/run.log" | head -80
  findings=1
fi
if [ "$pkg_leaks" -gt 0 ]; then
  echo "Leaks through tavlorn or Rcpp:"
  head -80 "$work/leaks-package.txt"
  findings=1
fi
if [ "$r_leaks" -gt 0 ]; then
  echo "Leaks inside R alone (not counted; first frames):"
  grep -A4 'leak of' "$work/leaks-r.txt" | head -12
fi
# Status 23 is the sanitizers' own exit status: any report it stands for
# was counted above.
if [ $status -ne 0 ] && [ $status -ne 23 ] && [ $findings -eq 0 ]; then
  tail -30 "$work/run.log"
  echo "R ended with status $status"
  findings=1
fi

core_line=$(R_LIBS="$libs" Rscript --vanilla -e "
  source('$root/tests/harness/fuzz.R')
  source('$root/tools/memory-cases.R')
  f <- '$work/outcomes.rds'
  if (!file.exists(f)) { cat('0 0 1\n'); quit() }
  got <- readRDS(f)
  bad <- fuzz_memory_report(got)
  for (b in bad) cat('  finding:', b, '\n')
  cat(length(got\$core), length(got\$fuzz), length(bad), '\n')" 2>&1)
printf '%s\n' "$core_line" | sed '$d'
set -- $(printf '%s\n' "$core_line" | tail -1)
n_core=$1 n_sets=$2 case_findings=$3
[ "$case_findings" -gt 0 ] && findings=1

[ "$openmp" = no ] && echo "note: the instrumented build has no OpenMP: threads ran serially"
t1=$(date +%s)
echo
echo "sanitizers (gcc address,undefined + leak): $n_core core cases and $n_sets fuzz sets; OpenMP: $openmp; AddressSanitizer errors: $asan_errors; UBSan runtime errors: $ub_errors; leaks through tavlorn or Rcpp: $pkg_leaks ($pkg_bytes bytes); leaks inside R alone: $r_leaks ($r_bytes bytes, not counted); $((t1 - t0)) s"

# ---- Thread sanitizer -------------------------------------------------------
tsan=$(gcc -print-file-name=libtsan.so)
find_llvm() {
  llvm=""
  for d in /usr/lib/llvm-*/lib; do
    if [ -e "$d/libomp.so" ] && [ -e "$d/libarcher.so" ]; then llvm=$d; fi
  done
}
find_llvm
if [ -z "$llvm" ] && [ "$(id -u)" = 0 ] && [ -z "${TAVLORN_SANITIZERS_NO_INSTALL:-}" ] &&
   command -v apt-get >/dev/null 2>&1; then
  echo "Installing libomp-14-dev (LLVM's OpenMP runtime and Archer) with apt-get"
  { timeout -k 10 900 apt-get update &&
    DEBIAN_FRONTEND=noninteractive timeout -k 10 1200 apt-get install -y libomp-14-dev; } \
    >"$work/apt.log" 2>&1 || { tail -20 "$work/apt.log"; echo "apt-get install failed"; }
  find_llvm
fi
# The core's own loops on threads, outside R: the native kernel test (the
# dense factorisation on 1 to 3 threads among its cases), built with
# -fsanitize=thread. The engine's threads are its own (std::thread and
# atomics, which TSan follows); OpenMP only tells the build they may run.
if [ -e "$tsan" ]; then
  if Rscript -e "source('$root/tests/native/build.R')" \
       -e "log <- build_native_test('$root', '$work/kernel_test_tsan', c('-fsanitize=thread', openmp_flags(), '-g', '-O1'), cxx = 'g++ -std=gnu++14')" \
       -e "writeLines(log); quit(status = if (attr(log, 'built')) 0 else 1)" \
       >"$work/native-tsan-build.log" 2>&1; then
    TSAN_OPTIONS=halt_on_error=0:exitcode=0 timeout 600 "$work/kernel_test_tsan" \
      >"$work/native-tsan.log" 2>&1
    native_races=$(grep -c 'WARNING: ThreadSanitizer' "$work/native-tsan.log")
    native_ok=$(grep -c '^OK: .* 0 mismatches$' "$work/native-tsan.log")
    if [ "$native_races" -gt 0 ] || [ "$native_ok" -ne 1 ]; then
      grep -A24 'WARNING: ThreadSanitizer' "$work/native-tsan.log" | head -80
      tail -5 "$work/native-tsan.log"
      findings=1
    fi
    echo "thread sanitizer on the native kernel test: races reported: $native_races; $(grep '^dense_cholesky' "$work/native-tsan.log"); $(grep -e '^OK:' -e '^FAILED:' "$work/native-tsan.log")"
  else
    tail -20 "$work/native-tsan-build.log"
    echo "thread sanitizer: the native kernel test did not build"
    findings=1
  fi
fi
if [ ! -e "$tsan" ] || [ -z "$llvm" ]; then
  echo "thread sanitizer: skipped (needs gcc's libtsan and LLVM's libomp.so and libarcher.so, e.g. Debian's libomp-14-dev)"
  exit $findings
fi
t2=$(date +%s)
sed 's/-fsanitize=address,undefined,float-cast-overflow -fno-sanitize=vptr/-fsanitize=thread/' \
  "$work/Makevars" >"$work/Makevars-tsan"
echo "Building tavlorn with -fsanitize=thread..."
if ! Rscript -e "source('$root/tools/setup.R')" \
     -e "use_private_library('$root')" \
     -e "install_tavlorn('$root', '$work/tsan-lib', env = 'R_MAKEVARS_USER=$work/Makevars-tsan')" \
     >"$work/tsan-install.log" 2>&1; then
  tail -30 "$work/tsan-install.log"
  echo "thread sanitizer: the instrumented build failed"
  exit 1
fi
if ! nm -D "$work/tsan-lib/tavlorn/libs/tavlorn.so" | grep -q '__tsan_read'; then
  echo "thread sanitizer: the build carries no TSan checks"
  exit 1
fi

# A data race the sanitizer must see, and the same sum as a reduction, which
# it must not: without them a silent run would prove nothing.
cat >"$work/canary.cpp" <<'CANARY'
extern "C" void tavlorn_tsan_canary(int* racy, double* out) {
  double shared = 0.0;
  if (*racy) {
#pragma omp parallel for num_threads(2)
    for (int i = 0; i < 1000; ++i) shared += i;
  } else {
#pragma omp parallel for num_threads(2) reduction(+ : shared)
    for (int i = 0; i < 1000; ++i) shared += i;
  }
  *out = shared;
}
CANARY
g++ -fsanitize=thread -fopenmp -g -O1 -fPIC -shared -o "$work/canary.so" "$work/canary.cpp"

cat >"$work/tsan-cases.R" <<'CASES'
args <- commandArgs(trailingOnly = TRUE)
work <- args[1]
root <- args[2]
.libPaths(c(file.path(work, "tsan-lib"), strsplit(args[3], ":")[[1]], .libPaths()))
suppressMessages(library(tavlorn))
source(file.path(root, "tests", "harness", "fixture.R"))
source(file.path(root, "tests", "harness", "fuzz.R"))
fuzz_install_methods()
dyn.load(file.path(work, "canary.so"))
mark <- function(what) {
  cat(what, "\n", sep = "")
  flush(stdout())
}
canary <- function(racy) {
  mark(sprintf("canary-%d-start", racy))
  invisible(.C("tavlorn_tsan_canary", as.integer(racy), 0))
  mark(sprintf("canary-%d-end", racy))
}
canary(0L)
mark("cases-start")
threaded <- Filter(function(case) grepl("threads", case$name), fuzz_engine_core_cases())
kinds <- vapply(threaded, function(case) fuzz_run_case(case)$kind, "")
want <- vapply(threaded, function(case)
  if (case$expect == "result") "result" else paste0("error:", case$expect), "")
# Twenty units with 6 to 14 rows of 1000 weights: K J = 2e4, where the
# engine starts its threads (below that it runs on one), and long enough for
# them to overlap; the bits must not depend on their number.
set.seed(2)
K <- 20L
J <- 1000L
X <- lapply(1:K, function(k) matrix(rnorm((6 + 2 * (k %% 5)) * J), 6 + 2 * (k %% 5), J))
cl <- lapply(1:K, function(k) rnorm(J))
# from a vertex, as the front end starts (from the uniform weights every
# unit drops most of its 1000 weights one step at a time)
W <- matrix(0, K, J)
W[, 1] <- 1
fits <- lapply(1:3, function(th) lapply(c(0, 0.05, 3, Inf), function(lam)
  tavlorn:::engine_fit_cpp(X, cl, lam, W, 1e-12, 1000L, TRUE, th)))
certs <- lapply(1:3, function(th)
  tavlorn:::certify_cpp(X, cl, c(0, 0.3, Inf), array(1 / J, c(3, K, J)), TRUE, th))
same <- identical(fits[[1]], fits[[2]]) && identical(fits[[1]], fits[[3]]) &&
  identical(certs[[1]], certs[[2]]) && identical(certs[[1]], certs[[3]])
mark("cases-end")
canary(1L)
mark(sprintf("tsan-summary %d %d %s", length(kinds), sum(kinds == want),
             if (same) "same" else "DIFFER"))
CASES

echo "Running the threaded cases under the thread sanitizer..."
ARCHER_OPTIONS=verbose=1 OMP_TOOL_LIBRARIES="$llvm/libarcher.so" \
TSAN_OPTIONS=halt_on_error=0:ignore_noninstrumented_modules=1:exitcode=0 \
  timeout 900 R CMD env LD_PRELOAD="$tsan:$llvm/libomp.so" "$(R RHOME)/bin/exec/R" \
  --vanilla --no-echo -f "$work/tsan-cases.R" --args "$work" "$root" "$libs" \
  >"$work/tsan.log" 2>&1
tsan_status=$?
# Reports between two markers belong to what ran between them.
count_between() {
  awk -v a="$1" -v b="$2" '$0 == a { on = 1 } $0 == b { on = 0 }
    on && /WARNING: ThreadSanitizer/ { n++ } END { print n + 0 }' "$work/tsan.log"
}
quiet=$(count_between canary-0-start canary-0-end)
races=$(count_between cases-start cases-end)
racy=$(count_between canary-1-start canary-1-end)
summary=$(grep '^tsan-summary' "$work/tsan.log")
set -- $summary
n_tsan=${2:-0} ok_tsan=${3:-0} bits=${4:-none}
if grep -q 'Archer detected' "$work/tsan.log"; then archer=yes; else archer=no; fi
tsan_findings=0
if [ $tsan_status -ne 0 ] || [ -z "$summary" ]; then
  tail -30 "$work/tsan.log"
  echo "R under the thread sanitizer ended with status $tsan_status"
  tsan_findings=1
fi
if [ "$races" -gt 0 ]; then
  awk '/^cases-start$/ { on = 1 } /^cases-end$/ { on = 0 } on' "$work/tsan.log" |
    grep -A24 'WARNING: ThreadSanitizer' | head -80
  tsan_findings=1
fi
if [ "$archer" = no ] || [ "$quiet" -gt 0 ] || [ "$racy" -eq 0 ]; then
  echo "thread sanitizer: the canary shows this setup cannot be trusted (Archer active: $archer; reports for the reduction: $quiet, for the race: $racy)"
  tsan_findings=1
fi
[ "$ok_tsan" != "$n_tsan" ] && tsan_findings=1
[ "$bits" != same ] && tsan_findings=1
t3=$(date +%s)
echo "thread sanitizer (gcc libtsan, LLVM libomp with Archer): $n_tsan threaded core cases ($ok_tsan as expected) and a 20-unit, 1000-weight data-form fit and certificate at 1, 2 and 3 threads (bits: $bits); races reported: $races; canary: the race reported $racy time(s), the reduction $quiet; $((t3 - t2)) s"
[ $tsan_findings -gt 0 ] && findings=1
exit $findings
