#!/usr/bin/env bash
# Builds every libFuzzer target with clang and runs each on its corpus; the
# budget (seconds, default 300) is shared equally among the targets.
# A crash stops the run with a non-zero exit and leaves its input in build-fuzz/.
set -euo pipefail
cd "$(dirname "$0")/.."
budget=${KVO_FUZZ_SECONDS:-${1:-300}}
cmake -S . -B build-fuzz -DKVO_FUZZ=ON -DKVO_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build-fuzz --target kvo_fuzz_all -j"$(nproc)"
shopt -s nullglob
targets=()
for t in build-fuzz/fuzzers/*; do [ -f "$t" ] && [ -x "$t" ] && targets+=("$t"); done
if [ ${#targets[@]} -eq 0 ]; then echo "fuzz: no targets"; exit 0; fi
each=$(( budget / ${#targets[@]} )); [ "$each" -ge 5 ] || each=5
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
for t in "${targets[@]}"; do
  name=$(basename "$t")
  seeds="fuzz/corpus/$name"; mkdir -p "$seeds"
  work="build-fuzz/corpus/$name"; mkdir -p "$work"
  echo "fuzz: $name for ${each}s"
  log="build-fuzz/$name.log"
  if ! (cd build-fuzz && "../$t" -max_total_time="$each" -print_final_stats=1 \
      -artifact_prefix="$name-" "../$work" "../$seeds") >"$log" 2>&1; then
    tail -n 80 "$log"; echo "fuzz: $name failed"; exit 1
  fi
  grep -E '^stat::number_of_executed_units|^Done' "$log" | tr '\n' ' '; echo
done
