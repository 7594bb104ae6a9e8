#!/bin/sh
# Builds the R-free numerical core and the active-set engine (every src/*.cpp
# but the R entry points) with tools/cross/driver.cpp under several
# compilers, flags and targets, runs each build on the same generated problems
# and compares every output bit with the x86-64 gcc -O2 -fopenmp build. Any
# difference fails (usually a fused multiply-add that slipped in). Within
# each build, the engine's data-form and Q-form solves on 2 and 3 threads
# must equal those on 1 thread. Builds get -fopenmp where the compiler can
# build and link it for their target (else their threads run serially, which
# the output says), and one x86-64 gcc build is left without it. The
# reference build also runs with the engine kept off its kernels on 256-bit
# registers (driver --narrow), which must give the same bits.
#
#   sh tools/check-cross-platform.sh
#
# Needs g++ and clang++ (clang++-14 or clang++), and for arm64
# g++-aarch64-linux-gnu and qemu-user; when run as root these two are
# installed with apt-get if missing. Set TAVLORN_CROSS_NO_INSTALL=1 to skip
# that. Exits 0 when all builds agree, 1 on any difference or failed build.
set -u

root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/tavlorn-cross-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

run_limited() {  # seconds, command...
  secs=$1
  shift
  timeout -k 10 "$secs" "$@"
}

if ! command -v aarch64-linux-gnu-g++ >/dev/null 2>&1 ||
   ! command -v qemu-aarch64 >/dev/null 2>&1; then
  if [ "$(id -u)" = 0 ] && [ -z "${TAVLORN_CROSS_NO_INSTALL:-}" ] &&
     command -v apt-get >/dev/null 2>&1; then
    echo "Installing g++-aarch64-linux-gnu and qemu-user with apt-get"
    run_limited 900 apt-get update >"$work/apt.log" 2>&1
    DEBIAN_FRONTEND=noninteractive run_limited 1200 \
      apt-get install -y g++-aarch64-linux-gnu qemu-user >>"$work/apt.log" 2>&1 ||
      { tail -20 "$work/apt.log"; echo "apt-get install failed"; }
  fi
fi

clang=""
for c in clang++-14 clang++; do
  if command -v "$c" >/dev/null 2>&1; then clang=$c; break; fi
done

# The core's sources: every src/*.cpp except the R entry points.
sources=""
for f in "$root"/src/*.cpp; do
  case "$(basename "$f")" in
    fit_all_lams.cpp|engine_driver.cpp|RcppExports.cpp) ;;
    *) sources="$sources $f" ;;
  esac
done
sources="$sources $(ls "$root"/tools/cross/*.cpp)"
echo "Core sources:$(for f in $sources; do printf ' %s' "${f#"$root"/}"; done)"

# Spinning worker threads (libgomp's default wait) slow the many short
# parallel regions by a factor of 100 on a loaded machine; the bits do not
# depend on it.
OMP_WAIT_POLICY=passive
export OMP_WAIT_POLICY

# omp_flag COMPILER FLAGS...: prints -fopenmp when a small OpenMP program
# builds and links with these flags, else nothing.
omp_flag() {
  printf '#include <omp.h>\nint main() { int n = 0;\n#pragma omp parallel num_threads(2) reduction(+ : n)\n n += 1;\n return n > 0 ? 0 : 1; }\n' >"$work/omp-test.cpp"
  if run_limited 120 "$@" -fopenmp -o "$work/omp-test" "$work/omp-test.cpp" >/dev/null 2>&1; then
    echo -fopenmp
  fi
}

failures=0
builds=0
thread_checks=0
thread_values=0
compared=0
compared_values=0
compared_bits=0
differing_bits=0

# build NAME RUNNER COMPILER FLAGS...: compile and run one build, output in
# $work/NAME.out. RUNNER is "native" or "qemu".
build() {
  name=$1 runner=$2
  shift 2
  exe="$work/$name"
  # shellcheck disable=SC2086
  if ! run_limited 300 "$@" -std=c++11 -I"$root/src" -o "$exe" $sources \
       >"$work/$name.build.log" 2>&1; then
    echo "FAIL  $name: build failed ($*)"
    sed 's/^/      /' "$work/$name.build.log" | head -20
    failures=$((failures + 1))
    return 1
  fi
  if [ "$runner" = qemu ]; then
    run_limited 300 qemu-aarch64 -L /usr/aarch64-linux-gnu "$exe" >"$work/$name.out" 2>"$work/$name.run.log"
  else
    run_limited 300 "$exe" >"$work/$name.out" 2>"$work/$name.run.log"
  fi
  status=$?
  if [ $status -ne 0 ]; then
    echo "FAIL  $name: run ended with status $status"
    head -20 "$work/$name.run.log"
    failures=$((failures + 1))
    return 1
  fi
  builds=$((builds + 1))
  same_threads "$name"
  return 0
}

# same_threads NAME: the engine's solves on 2 and 3 threads against those on
# one thread, in this build's output (lines tagged -t1-, -t2-, -t3-), by the
# reference build's comparer (the build itself may run under qemu).
same_threads() {
  tname=$1
  out="$work/$tname.out"
  if grep -q 'openmp: yes' "$work/$tname.run.log"; then omp="OpenMP"; else omp="no OpenMP: threads run serially"; fi
  grep -e '-t1-' "$out" >"$work/$tname.t1"
  for t in 2 3; do
    grep -e "-t$t-" "$out" | sed "s/-t$t-/-t1-/" >"$work/$tname.t$t"
    tline=$("$work/ref" --compare "$work/$tname.t1" "$work/$tname.t$t")
    tstatus=$?
    set -- $(printf '%s\n' "$tline" | tail -1)
    thread_checks=$((thread_checks + 1))
    thread_values=$((thread_values + $2))
    if [ $tstatus -ne 0 ] || [ "$2" -eq 0 ]; then
      echo "FAIL  $tname: $t threads against 1: $6 of $2 values differ ($8 bits)"
      printf '%s\n' "$tline" | sed '$d' | sed 's/^/      /'
      failures=$((failures + 1))
    else
      echo "ok    $tname: $t threads give the bits of 1 thread ($2 values; $omp)"
    fi
  done
}

# compare NAME: against the reference build.
compare() {
  name=$1
  line=$("$work/ref" --compare "$work/ref.out" "$work/$name.out")
  status=$?
  summary=$(printf '%s\n' "$line" | tail -1)
  set -- $summary
  compared=$((compared + 1))
  compared_values=$((compared_values + $2))
  compared_bits=$((compared_bits + $4))
  differing_bits=$((differing_bits + $8))
  if [ $status -eq 0 ]; then
    echo "ok    $name: $2 values, $4 bits, 0 differences"
  else
    echo "FAIL  $name: $6 of $2 values differ ($8 bits)"
    printf '%s\n' "$line" | sed '$d' | sed 's/^/      /'
    failures=$((failures + 1))
  fi
}

t0=$(date +%s)
gcc_omp=$(omp_flag g++)
# shellcheck disable=SC2086
if ! build ref native g++ -O2 $gcc_omp; then
  echo "The reference build (x86-64 g++ -O2 $gcc_omp) failed; nothing to compare."
  exit 1
fi
cases=$(cut -d' ' -f1 "$work/ref.out" | cut -d- -f1 | sort -u | wc -l)
echo "ok    ref (x86-64 g++ -O2 $gcc_omp): $cases cases with output, $(wc -l <"$work/ref.out") values"

# The engine's kernels on 256-bit registers (AVX2), taken where the
# processor has them, against its 128-bit and scalar ones in the same build.
if run_limited 300 "$work/ref" --narrow >"$work/ref-narrow.out" 2>"$work/ref-narrow.run.log"; then
  compare ref-narrow
else
  echo "FAIL  ref-narrow: run ended with status $?"
  failures=$((failures + 1))
fi

build gcc-O2-serial native g++ -O2 && compare gcc-O2-serial
# shellcheck disable=SC2086
build gcc-O3-native native g++ -O3 -march=native $gcc_omp && compare gcc-O3-native
if [ -n "$clang" ]; then
  clang_omp=$(omp_flag "$clang")
  # shellcheck disable=SC2086
  build clang-O2 native "$clang" -O2 $clang_omp && compare clang-O2
  # shellcheck disable=SC2086
  build clang-O3-native native "$clang" -O3 -march=native $clang_omp && compare clang-O3-native
else
  echo "FAIL  clang++ not found"
  failures=$((failures + 1))
fi

if command -v aarch64-linux-gnu-g++ >/dev/null 2>&1 &&
   command -v qemu-aarch64 >/dev/null 2>&1; then
  arm_omp=$(omp_flag aarch64-linux-gnu-g++ -static)
  # shellcheck disable=SC2086
  build arm64-gcc-O2 qemu aarch64-linux-gnu-g++ -O2 -static $arm_omp && compare arm64-gcc-O2
  # shellcheck disable=SC2086
  build arm64-gcc-O3 qemu aarch64-linux-gnu-g++ -O3 -mcpu=neoverse-n1 -static $arm_omp &&
    compare arm64-gcc-O3
  if [ -n "$clang" ]; then
    arm_clang_omp=$(omp_flag "$clang" --target=aarch64-linux-gnu -static)
    # clang contracts a*b+c into an FMA by default on arm64: the build that
    # most needs the pragma.
    # shellcheck disable=SC2086
    if build arm64-clang-O2 qemu "$clang" --target=aarch64-linux-gnu -O2 -static $arm_clang_omp; then
      compare arm64-clang-O2
      # shellcheck disable=SC2086
      build arm64-clang-O3 qemu "$clang" --target=aarch64-linux-gnu -O3 -mcpu=neoverse-n1 -static $arm_clang_omp &&
        compare arm64-clang-O3
      # Sensitivity: with contraction forced on (which overrides the pragma)
      # the outputs must differ, or this check could not see an FMA at all.
      if build canary-fma qemu "$clang" --target=aarch64-linux-gnu -O2 -static -ffp-contract=fast; then
        canary=$("$work/ref" --compare "$work/ref.out" "$work/canary-fma.out" | tail -1)
        set -- $canary
        canary_values=$6
        # The routine's lines (projections, its solver and its paths) and the
        # engine's (all the others) must each see it.
        routine_tags='^(project|fista|path)'
        grep -E -v "$routine_tags" "$work/ref.out" >"$work/ref-engine.out"
        grep -E -v "$routine_tags" "$work/canary-fma.out" >"$work/canary-engine.out"
        canary=$("$work/ref" --compare "$work/ref-engine.out" "$work/canary-engine.out" | tail -1)
        set -- $canary
        canary_engine=$6
        grep -E "$routine_tags" "$work/ref.out" >"$work/ref-routine.out"
        grep -E "$routine_tags" "$work/canary-fma.out" >"$work/canary-routine.out"
        canary=$("$work/ref" --compare "$work/ref-routine.out" "$work/canary-routine.out" | tail -1)
        set -- $canary
        canary_routine=$6
        if [ "$canary_engine" -gt 0 ] && [ "$canary_routine" -gt 0 ]; then
          echo "ok    sensitivity: arm64 clang with -ffp-contract=fast differs in $canary_values values ($canary_routine of them the routine's, $canary_engine the engine's), as it must"
        else
          echo "FAIL  sensitivity: forcing FMA changed $canary_values values ($canary_routine of them the routine's, $canary_engine the engine's): this check cannot see an FMA in both the routine and the engine"
          failures=$((failures + 1))
        fi
      fi
    fi
  fi
else
  echo "FAIL  arm64 cross tools missing (g++-aarch64-linux-gnu, qemu-user)"
  failures=$((failures + 1))
fi
t1=$(date +%s)

echo
echo "Cross-platform: $compared builds compared with x86-64 g++ -O2 $gcc_omp on $cases cases: $compared_values values ($compared_bits bits); $differing_bits bits differ; threads: $thread_checks comparisons of 2 or 3 threads with 1 in $builds builds ($thread_values values); $failures failures; $((t1 - t0)) s"
[ $failures -eq 0 ]
