#!/usr/bin/env bash
# Configures and builds brenlo. Usage: scripts/build.sh [BUILD_DIR] [cmake options...]
# Default BUILD_DIR is build/ at the project's root.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build}
shift || true
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)"
