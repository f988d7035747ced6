# The set-up the side-by-side benchmarks share, sourced by them (bash, set -euo pipefail):
#   bench_prepare BUILD REPEATS EXE...  stops unless the build holds each program, starts a
#       Docker engine (scripts/docker-setup.sh) when there is none, installs openssh-server and
#       rsync when missing (as root, without letting the package start the system's sshd) and
#       says which build and source tree are measured;
#   bench_run_python ARGS...  runs the Python program on standard input in the background, with
#       bench/lib on its module path (bench_kit.py), waits for it and exits with its status.
# An interrupt or any end of the script stops the Python program, which stops what it started.
bench_name="bench/$(basename "$0")"
bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
policy_made=""
child=""

bench_cleanup() {
  if [ -n "$child" ] && kill -0 "$child" 2>/dev/null; then
    kill -TERM "$child" 2>/dev/null || true
    wait "$child" 2>/dev/null || true
  fi
  if [ -n "$policy_made" ]; then rm -f /usr/sbin/policy-rc.d; fi
}
trap bench_cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

bench_need_programs() {
  local build=$1 exe
  shift
  for exe in "$@"; do
    [ -x "$build/$exe" ] || { echo "$bench_name: $build/$exe missing; build it first" \
                                   "(bash scripts/build.sh $build)" >&2; exit 1; }
  done
}

bench_need_docker() {
  if ! docker info >/dev/null 2>&1 || ! docker image inspect python:3.11-slim >/dev/null 2>&1; then
    bash "$bench_root/scripts/docker-setup.sh"
  fi
}

bench_need_ssh() {
  if [ -x /usr/sbin/sshd ] && command -v rsync >/dev/null 2>&1; then return 0; fi
  if [ "$(id -u)" -ne 0 ]; then
    echo "$bench_name: needs openssh-server and rsync (apt-get install openssh-server rsync, as root)" >&2
    exit 1
  fi
  # Installing openssh-server must not start the system's sshd on all addresses.
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod 755 /usr/sbin/policy-rc.d
    policy_made=1
  fi
  echo "==> installing openssh-server and rsync"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends openssh-server rsync >/dev/null
  if [ -n "$policy_made" ]; then rm -f /usr/sbin/policy-rc.d; policy_made=""; fi
}

bench_banner() {
  echo "==> build $1 (runner built $(date -r "$1/runner/runner" '+%F %T')), source tree HEAD now" \
       "$(git -C "$bench_root" log -1 --format=%h 2>/dev/null || echo unknown), $2 repeats"
}

bench_prepare() {
  local build=$1 repeats=$2
  shift 2
  bench_need_programs "$build" "$@"
  bench_need_docker
  bench_need_ssh
  bench_banner "$build" "$repeats"
}

bench_run_python() {
  local rc
  export PYTHONPATH="$bench_root/bench/lib${PYTHONPATH:+:$PYTHONPATH}"
  # A job in the background reads /dev/null unless told otherwise: hand it this standard input.
  exec 3<&0
  /usr/bin/python3 - "$@" <&3 3<&- &
  child=$!
  exec 3<&-
  set +e
  wait "$child"
  rc=$?
  child=""
  exit "$rc"
}
