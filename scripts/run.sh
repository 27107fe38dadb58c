#!/usr/bin/env bash
# Installs, builds and runs the host stand-in on the default example configuration.
# Extra arguments go to the runner (e.g. --for 30).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
# from examples/, where the plug-ins find their sample settings files (KvoOrv101.ini, ...)
cd examples
exec ../build/bin/kvohost run default.json --plugin-dir ../build/lib "$@"
