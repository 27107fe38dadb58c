#!/usr/bin/env bash
# Installs what the runner and the plug-ins need, builds only them (no tests, no
# benchmarks, folder build-run) and runs the host stand-in on the default example
# configuration.  Extra arguments go to the runner (e.g. --for 30).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh run
cmake -S . -B build-run -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVO_TESTS=OFF -DKVO_BENCH=OFF >/dev/null
cmake --build build-run -j"$(nproc)"
# from examples/, where the plug-ins find their sample settings files (KvoOrv101.ini, ...)
cd examples
exec ../build-run/bin/kvohost run default.json --plugin-dir ../build-run/lib "$@"
