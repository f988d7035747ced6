#!/usr/bin/env bash
# Many idle connections, side by side in one run: the server of this tree
# (event-loop front end) and another build of the server (today's main, say),
# each limited to two cores, made to hold 19,000 idle connections at once
# (half long polls, half streams: this machine caps a process at 20,000 open
# files, a hard limit, so 9,500 + 9,500 rather than 10,000 + 10,000), with its
# RSS and threads while holding them, then the requests per second of
# /submit_output from 8 kept-alive clients while they are held. A server that
# cannot hold them all refuses the rest with 503 ("held" says how many it kept).
# Usage: bench/connections_side_by_side.sh NEW_SERVER OTHER_SERVER [HOLD]
#   NEW_SERVER, OTHER_SERVER: server binaries already built (bash scripts/build.sh);
#   HOLD defaults to 19000. Needs taskset (util-linux).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
new=${1:?usage: $0 NEW_SERVER OTHER_SERVER [HOLD]}
other=${2:?usage: $0 NEW_SERVER OTHER_SERVER [HOLD]}
hold=${3:-19000}
ulimit -n "$(ulimit -Hn)"
exec /usr/bin/python3 "$root/bench/connections_bench.py" "event-loop=$new" "other=$other" --hold "$hold"
