#!/usr/bin/env bash
# Installs, builds with AddressSanitizer and UndefinedBehaviorSanitizer (with the
# benchmarks, built and not run) and runs every test; builds again with
# ThreadSanitizer and runs every test a second time; then runs the fuzz targets
# within their budget.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build-ci -DKVO_SANITIZE=ON -DKVO_BENCH=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-ci -j"$(nproc)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build-ci && ctest --output-on-failure -j"$(nproc)" --timeout 300)
# Data races and lock-order faults between line threads, the host and the harness.
cmake -S . -B build-tsan -DKVO_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-tsan -j"$(nproc)"
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --output-on-failure -j"$(nproc)" --timeout 300)
bash scripts/fuzz.sh "${KVO_FUZZ_SECONDS:-300}"
