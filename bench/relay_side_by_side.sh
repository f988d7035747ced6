#!/usr/bin/env bash
# Latency under many held connections, side by side in one run: the server
# of this tree (event-loop front end) and the server of one thread a
# connection (the last revision before the event loop, built here unless a
# binary is given), each limited to two cores: 9,500 long-polling runners
# and 9,500 open streams held (this machine caps a process at 20,000 open
# files, a hard limit), 100 tasks relayed at full speed by synthetic runners
# (no Docker); the hand-out and line latencies (p50, p99), RSS and threads,
# lines/s and submissions/s (bench/relay_latency_bench.py says how).
# The server of one thread a connection holds about 1,000 connections: it is
# given OLD_HOLD (default 800) so that the relay's own connections fit, and
# bench/connections_side_by_side.sh shows how many of 19,000 it holds.
# Usage: bench/relay_side_by_side.sh NEW_SERVER [OLD_SERVER|REVISION] [HOLD] [OLD_HOLD]
#   NEW_SERVER: a server binary already built (bash scripts/build.sh);
#   OLD_SERVER: a server binary, or REVISION: a git revision whose server is
#   built in a temporary directory (default: the parent of the commit that
#   added the event loop). Needs taskset (util-linux).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
new=${1:?usage: $0 NEW_SERVER [OLD_SERVER|REVISION] [HOLD] [OLD_HOLD]}
old=${2:-}
hold=${3:-19000}
old_hold=${4:-800}
if [[ -z "$old" || ! -x "$old" ]]; then
  rev=${old:-$(git -C "$root" log --format=%H --diff-filter=A -- server/http/loop_connection.cpp | tail -1)^}
  src=$(mktemp -d "${TMPDIR:-/tmp}/brenlo-old-server-XXXXXX")
  trap 'rm -rf "$src"' EXIT
  echo "==> building the server of $(git -C "$root" rev-parse --short "$rev") in $src" >&2
  git -C "$root" archive "$rev" | tar -x -C "$src"
  cmake -S "$src" -B "$src/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$src/build" -j4 --target server >/dev/null
  old=$src/build/server/server
fi
ulimit -n "$(ulimit -Hn)"
/usr/bin/python3 "$root/bench/relay_latency_bench.py" "event-loop=$new" "thread-each=$old:$old_hold" --hold "$hold"
