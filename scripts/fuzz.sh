#!/usr/bin/env bash
# Builds every libFuzzer target with clang and runs each on its corpus; the
# budget (seconds, default 300) is shared equally among the targets.
# Every target runs; a crash makes the run fail at the end, its input left in
# build-fuzz/ (KVO_FUZZ_DIR names another folder).
set -euo pipefail
cd "$(dirname "$0")/.."
budget=${KVO_FUZZ_SECONDS:-${1:-300}}
dir=${KVO_FUZZ_DIR:-build-fuzz}
start=$SECONDS
cmake -S . -B "$dir" -DKVO_FUZZ=ON -DKVO_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
dir=$(cd "$dir" && pwd)
cmake --build "$dir" --target kvo_fuzz_all -j"$(nproc)"
echo "fuzz: built in $((SECONDS - start))s"
shopt -s nullglob
targets=()
for t in "$dir"/fuzzers/*; do [ -f "$t" ] && [ -x "$t" ] && targets+=("$t"); done
if [ ${#targets[@]} -eq 0 ]; then echo "fuzz: no targets"; exit 0; fi
each=$(( budget / ${#targets[@]} )); [ "$each" -ge 5 ] || each=5
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
top=$(pwd)
crashed=()
for t in "${targets[@]}"; do
  name=$(basename "$t")
  seeds="$top/fuzz/corpus/$name"; mkdir -p "$seeds"
  work="$dir/corpus/$name"; mkdir -p "$work"
  echo "fuzz: $name for ${each}s"
  log="$dir/$name.log"
  if ! (cd "$dir" && "$t" -max_total_time="$each" -print_final_stats=1 \
      -artifact_prefix="$name-" "$work" "$seeds") >"$log" 2>&1; then
    tail -n 80 "$log"; echo "fuzz: $name failed"
    crashed+=("$name")
    continue
  fi
  grep -E '^stat::number_of_executed_units|^Done' "$log" | tr '\n' ' '; echo
done
if [ ${#crashed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${crashed[*]}"
  exit 1
fi
