#!/bin/sh
# Builds the R-free numerical core and the active-set engine (every src/*.cpp
# but the R entry points) with tools/cross/driver.cpp under several
# compilers, flags and targets, runs each build on the same generated problems
# and compares every output bit with the x86-64 gcc -O2 build. Any
# difference fails (usually a fused multiply-add that slipped in).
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

failures=0
builds=0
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
  return 0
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
if ! build ref native g++ -O2; then
  echo "The reference build (x86-64 g++ -O2) failed; nothing to compare."
  exit 1
fi
cases=$(cut -d' ' -f1 "$work/ref.out" | cut -d- -f1 | sort -u | wc -l)
echo "ok    ref (x86-64 g++ -O2): $cases cases with output, $(wc -l <"$work/ref.out") values"

build gcc-O3-native native g++ -O3 -march=native && compare gcc-O3-native
if [ -n "$clang" ]; then
  build clang-O2 native "$clang" -O2 && compare clang-O2
  build clang-O3-native native "$clang" -O3 -march=native && compare clang-O3-native
else
  echo "FAIL  clang++ not found"
  failures=$((failures + 1))
fi

if command -v aarch64-linux-gnu-g++ >/dev/null 2>&1 &&
   command -v qemu-aarch64 >/dev/null 2>&1; then
  build arm64-gcc-O2 qemu aarch64-linux-gnu-g++ -O2 -static && compare arm64-gcc-O2
  build arm64-gcc-O3 qemu aarch64-linux-gnu-g++ -O3 -mcpu=neoverse-n1 -static && compare arm64-gcc-O3
  if [ -n "$clang" ]; then
    # clang contracts a*b+c into an FMA by default on arm64: the build that
    # most needs the pragma.
    if build arm64-clang-O2 qemu "$clang" --target=aarch64-linux-gnu -O2 -static; then
      compare arm64-clang-O2
      build arm64-clang-O3 qemu "$clang" --target=aarch64-linux-gnu -O3 -mcpu=neoverse-n1 -static &&
        compare arm64-clang-O3
      # Sensitivity: with contraction forced on (which overrides the pragma)
      # the outputs must differ, or this check could not see an FMA at all.
      if build canary-fma qemu "$clang" --target=aarch64-linux-gnu -O2 -static -ffp-contract=fast; then
        canary=$("$work/ref" --compare "$work/ref.out" "$work/canary-fma.out" | tail -1)
        set -- $canary
        canary_values=$6
        # The routine's and the engine's lines must each see it.
        grep '^engine' "$work/ref.out" >"$work/ref-engine.out"
        grep '^engine' "$work/canary-fma.out" >"$work/canary-engine.out"
        canary=$("$work/ref" --compare "$work/ref-engine.out" "$work/canary-engine.out" | tail -1)
        set -- $canary
        canary_engine=$6
        if [ "$canary_engine" -gt 0 ] && [ "$canary_values" -gt "$canary_engine" ]; then
          echo "ok    sensitivity: arm64 clang with -ffp-contract=fast differs in $canary_values values ($canary_engine of them the engine's), as it must"
        else
          echo "FAIL  sensitivity: forcing FMA changed $canary_values values ($canary_engine of them the engine's): this check cannot see an FMA in both the routine and the engine"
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
echo "Cross-platform: $compared builds compared with x86-64 g++ -O2 on $cases cases: $compared_values values ($compared_bits bits); $differing_bits bits differ; $failures failures; $((t1 - t0)) s"
[ $failures -eq 0 ]
