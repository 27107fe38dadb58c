#!/usr/bin/env bash
# Installs on a fresh Debian machine what building needs: with "run", only what
# the runner and the plug-ins need (scripts/run.sh); without, also what the
# tests, benchmarks and fuzzers use (scripts/test.sh).
set -euo pipefail
what=${1:-all}
case "$what" in
  run | all) ;;
  *) echo "usage: $0 [run]" >&2; exit 2 ;;
esac
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive

# the runner and the plug-ins: a compiler, CMake and Qt 5 Core
packages=(build-essential cmake qtbase5-dev)
if [ "$what" = all ]; then
  packages+=(pkg-config libgtest-dev libgmock-dev googletest libbenchmark-dev
             socat tshark clang libclang-rt-14-dev
             libmodbus-dev python3-pymodbus python3-serial-asyncio mbpoll)
  # node and npm for the BACnet test device, unless a node is there already
  if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
    packages+=(nodejs npm)
  fi
fi

# a machine that has them all already is not asked to update its lists
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ "$what" = all ]; then
  # the BACnet test device's package (node-bacnet, pinned in its lock file),
  # unless what npm installed last is as new as the lock file
  cd "$(dirname "$0")/../tests/bacnet_device"
  if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    npm ci --no-audit --no-fund --loglevel=error >/dev/null
  fi
fi
