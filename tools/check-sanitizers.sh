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
# Takes about a minute. Needs gcc with libasan and libubsan.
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

t1=$(date +%s)
echo
echo "sanitizers (gcc address,undefined + leak): $n_core core cases and $n_sets fuzz sets; AddressSanitizer errors: $asan_errors; UBSan runtime errors: $ub_errors; leaks through tavlorn or Rcpp: $pkg_leaks ($pkg_bytes bytes); leaks inside R alone: $r_leaks ($r_bytes bytes, not counted); $((t1 - t0)) s"
exit $findings
