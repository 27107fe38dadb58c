#!/usr/bin/env bash
# Installs, builds with AddressSanitizer and UndefinedBehaviorSanitizer (with the
# benchmarks, built and not run) and runs every test; builds again with
# ThreadSanitizer and runs every test a second time; then runs the fuzz targets
# within their budget (KVO_FUZZ_SECONDS, default 300).  A stage that fails does
# not skip the later ones (only the tests of a build that failed): the script
# runs them all, prints how long each took and fails at the end.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
summary=()
failed=0

# stage NAME COMMAND...: runs the command, notes its time and outcome
stage() {
  local name=$1 start=$SECONDS rc=0
  shift
  echo "== $name"
  "$@" || rc=$?
  local took=$((SECONDS - start)) outcome=ok
  if [ "$rc" -ne 0 ]; then outcome="FAILED ($rc)"; failed=1; fi
  summary+=("$(printf '%-20s %3dm%02ds  %s' "$name" $((took / 60)) $((took % 60)) "$outcome")")
  echo "== $name: $outcome after $((took / 60))m$((took % 60))s"
  return "$rc"
}

skipped() {
  summary+=("$(printf '%-20s %7s  %s' "$1" "" "not run: $2")")
  echo "== $1: not run ($2)"
}

report() {
  echo "== stages"
  printf '%s\n' "${summary[@]}"
  printf '%-20s %3dm%02ds\n' "total" $((SECONDS / 60)) $((SECONDS % 60))
}

configure_and_build() {  # FOLDER CMAKE-ARGS...
  local dir=$1
  shift
  cmake -S . -B "$dir" "$@" >/dev/null && cmake --build "$dir" -j"$jobs"
}

suite() {  # FOLDER: every test, each bounded by --timeout
  (cd "$1" && ctest --output-on-failure -j"$jobs" --timeout 300)
}

if ! stage "install" bash scripts/install-deps.sh; then
  report
  exit 1
fi

# The sanitizer builds optimise less (-O1) and keep only line tables (-g1): the
# sanitizers' reports still name file and line, and the builds take about half
# the time of -O2 -g, which counts on a two-core machine.
sanitized=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
           "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")

if stage "asan build" configure_and_build build-ci -DKVO_SANITIZE=ON -DKVO_BENCH=ON "${sanitized[@]}"; then
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    stage "asan tests" suite build-ci
else
  skipped "asan tests" "the build failed"
fi

# Data races and lock-order faults between line threads, the host and the harness.
if stage "tsan build" configure_and_build build-tsan -DKVO_TSAN=ON "${sanitized[@]}"; then
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 stage "tsan tests" suite build-tsan
else
  skipped "tsan tests" "the build failed"
fi

stage "fuzzers" bash scripts/fuzz.sh "${KVO_FUZZ_SECONDS:-300}"

report
exit "$failed"
