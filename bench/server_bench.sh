#!/usr/bin/env bash
# Builds the server and its benchmark, then runs the benchmark on loopback.
# Usage: bench/server_bench.sh [BUILD_DIR]   (default: build-server-bench)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build-server-bench}
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DBRENLO_TESTS=OFF >/dev/null
cmake --build "$dir" -j"$(nproc)" --target server server_bench >/dev/null
exec "$dir/bench/server_bench" "$dir/server/server"
