#!/usr/bin/env bash
# The main job on one machine: sets everything up, starts a server and a
# runner, runs the example project with `brenlo run` (its output appears
# live) and shows the file that came back, then stops what it started.
# Needs root on a fresh machine (packages and the Docker engine).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/setup.sh
bash scripts/docker-setup.sh
echo "==> building"
bash scripts/build.sh "$root/build" >/dev/null

port=${BRENLO_DEMO_PORT:-5055}
demo=$(mktemp -d /tmp/brenlo-demo.XXXXXX)
export HOME=$demo/home          # the demo keeps its settings out of your own ~/.tarnwick
mkdir -p "$HOME" "$demo/server"
cp "$root/build/server/server" "$demo/server/server"   # its "tasks" folder lives beside it
cp -r "$root/examples/hello" "$demo/hello"

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

server=$demo/server/server
runner=$root/build/runner/runner
brenlo=$root/build/client/brenlo

echo
echo "==> adding a token to the server's store"
"$server" token-add demo-token

echo "==> starting the server on port $port (console in $demo/server.log)"
"$server" server --host 127.0.0.1 --port "$port" >"$demo/server.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 50); do
  curl -s --max-time 1 -o /dev/null "http://127.0.0.1:$port/" && break
  sleep 0.1
done
if ! curl -s --max-time 1 -o /dev/null "http://127.0.0.1:$port/"; then
  cat "$demo/server.log" >&2
  echo "the server did not start (set BRENLO_DEMO_PORT to a free port)" >&2
  exit 1
fi

echo "==> starting a runner (console in $demo/runner.log)"
# The runner takes its server address from the shared token store.
/usr/bin/python3 - "$HOME/.tarnwick/serverconfig.json" "http://127.0.0.1:$port" <<'PY'
import json, sys
path, url = sys.argv[1], sys.argv[2]
store = json.load(open(path))
store["server"] = url
open(path, "w").write(json.dumps(store, indent=2))
PY
"$runner" --token demo-token >"$demo/runner.log" 2>&1 &
pids+=($!)

echo "==> brenlo login and config"
"$brenlo" login --token demo-token --server "http://127.0.0.1:$port"
"$brenlo" config --ram 512m --cpu 1 --docker python:3.11-slim
echo
echo "==> brenlo run main.py (from $demo/hello)"
cd "$demo/hello"
"$brenlo" run main.py
echo
echo "==> the file that came back: $demo/hello/results/summary.txt"
cat "$demo/hello/results/summary.txt"
echo
echo "==> demo finished; its files are in $demo"
