#!/usr/bin/env bash
# Installs what building and testing need on a fresh Debian machine.
set -euo pipefail
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends \
  build-essential cmake pkg-config qtbase5-dev \
  libgtest-dev libgmock-dev googletest libbenchmark-dev \
  socat tshark clang libclang-rt-14-dev \
  libmodbus-dev python3-pymodbus python3-serial-asyncio mbpoll >/dev/null
# node and the BACnet test device's package (node-bacnet, pinned in its lock file)
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  $SUDO apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
fi
(cd "$(dirname "$0")/../tests/bacnet_device" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
