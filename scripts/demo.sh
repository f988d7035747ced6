#!/usr/bin/env bash
# The main job on one machine: sets everything up, starts a server and a
# runner, runs the example project with `brenlo run` (its output appears
# live) and shows the file that came back, then stops what it started.
# Needs root on a fresh machine (packages and the Docker engine): run it as
# root (or with sudo).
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
mkdir -p "$HOME"
cp -r "$root/examples/hello" "$demo/hello"

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

server=$root/build/server/server
tasks=$demo/tasks                # the server's task storage directory
runner=$root/build/runner/runner
brenlo=$root/build/client/brenlo

echo
echo "==> adding a token to the server's store"
"$server" --tasks-dir "$tasks" token-add demo-token

echo "==> starting the server on port $port (console in $demo/server.log)"
"$server" server --tasks-dir "$tasks" --host 127.0.0.1 --port "$port" >"$demo/server.log" 2>&1 &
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
"$runner" --token demo-token --server "http://127.0.0.1:$port" >"$demo/runner.log" 2>&1 &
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
