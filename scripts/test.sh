#!/usr/bin/env bash
# Sets up everything and runs every test: installs the dependencies and a
# Docker engine with the runner's image, then builds twice (plain, and with
# AddressSanitizer + UndefinedBehaviorSanitizer) and runs the unit tests and
# the black-box tests against each build; then runs every unit test binary
# in a third build under ThreadSanitizer, and builds everything with clang
# (its thread-safety analysis, -Wthread-safety) and runs each fuzz target
# for a short while (scripts/fuzz.sh). Needs root on a fresh machine.
#
# The black-box tests mostly wait (on Docker, on sockets, on time-outs), so
# once the plain build is done the other three builds run one after another
# in the background at the lowest priority, on the processors the tests
# leave idle; each step waits for the build it needs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/setup.sh
bash scripts/docker-setup.sh

status=0
builds=$(mktemp -d)
chain=""
trap '[ -z "$chain" ] || kill "$chain" 2>/dev/null; rm -rf "$builds"' EXIT

# Runs one build step of the background chain; its log and exit status go
# to $builds/<name>.log and $builds/<name>.rc.
build_step() {
  local name=$1 rc=0
  shift
  nice -n 19 "${idle_io[@]}" "$@" >"$builds/$name.log" 2>&1 || rc=$?
  echo $rc >"$builds/$name.rc"
}
idle_io=()
if ionice -c 3 true 2>/dev/null; then idle_io=(ionice -c 3); fi

background_builds() {
  build_step sanitizers bash scripts/build.sh "$root/build-asan" -DBRENLO_SANITIZE=ON
  build_step tsan bash -c 'cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRENLO_TSAN=ON >/dev/null &&
    cmake --build "$2" -j"$(nproc)"' tsan "$root" "$root/build-tsan"
  build_step fuzz bash scripts/fuzz.sh --build-all --build-only "$root/build-fuzz"
}

# Waits for a background build step; shows its log's tail when it failed.
await_build() {
  local name=$1
  echo "==> waiting for the $name build"
  while [ ! -f "$builds/$name.rc" ]; do sleep 5; done
  if [ "$(cat "$builds/$name.rc")" != 0 ]; then
    tail -n 80 "$builds/$name.log"
    echo "==> the $name build FAILED"
    status=1
    return 1
  fi
  echo "    $(tail -n 1 "$builds/$name.log")"
}

run_tests() {
  local name=$1 dir=$2 engine_tests=$3
  echo "==> unit tests ($name)"
  (cd "$dir" && ctest --output-on-failure -j4) || status=1
  echo "==> black-box tests ($name)"
  BRENLO_BUILD_DIR="$dir" BRENLO_ENGINE_TESTS="$engine_tests" /usr/bin/python3 -m pytest -q -p no:cacheprovider tests || status=1
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Every unit test binary, whole, under ThreadSanitizer: the binaries are
# the ones ctest knows, so a new binary or suite is in without a list to
# keep. Any report ends its binary with a non-zero status. A test left out
# goes into `excluded` below, as a negative gtest filter with its reason.
run_tsan() {
  local dir=$1
  echo "==> unit tests (thread sanitizer)"
  local binaries
  binaries=$(ctest --test-dir "$dir" --show-only=json-v1 | /usr/bin/python3 -c '
import json, sys
for test in json.load(sys.stdin)["tests"]:
    command = test.get("command") or []
    if len(command) != 1:
        sys.exit("a unit test with arguments: " + test["name"])
    print(command[0])') || { status=1; return; }
  # Without address-space randomisation where allowed: g++ 12's
  # ThreadSanitizer cannot map its shadow memory on kernels that randomise
  # with more bits.
  local norandom=()
  if setarch "$(uname -m)" -R true 2>/dev/null; then norandom=(setarch "$(uname -m)" -R); fi
  # No test is left out today; an exclusion reads `-Suite.Name:...`, each
  # with a comment saying why.
  local excluded=""
  export GTEST_FILTER="${excluded:-*}"
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:exitcode=66:suppressions=$root/tests/tsan.supp"
  # While TZ is unset, glibc frees and copies the time zone's name on every
  # mktime (libzip makes one for each archive it opens), under a lock inside
  # libc that the sanitizer cannot see; with TZ set it does so once.
  local tz_was=${TZ-unset}
  export TZ="${TZ:-:/etc/localtime}"
  # The binaries run side by side, each with a temporary directory of its
  # own (some tests count what is in theirs; a report stops a binary at
  # once, before it cleans up).
  # Only these binaries are waited for: the background builds are
  # children of this shell too.
  local scratch bin name pids=()
  scratch=$(mktemp -d)
  for bin in $binaries; do
    name=$(basename "$bin")
    mkdir -p "$scratch/$name/tmp"
    if [ ${#pids[@]} -ge 4 ]; then
      wait -n "${pids[@]}" || true
      local alive=() pid
      for pid in "${pids[@]}"; do if kill -0 "$pid" 2>/dev/null; then alive+=("$pid"); fi; done
      pids=("${alive[@]}")
    fi
    (
      rc=0
      TMPDIR="$scratch/$name/tmp" "${norandom[@]}" "$bin" >"$scratch/$name/log" 2>&1 || rc=$?
      echo $rc >"$scratch/$name/rc"
    ) &
    pids+=($!)
  done
  wait "${pids[@]}" || true
  for bin in $binaries; do
    name=$(basename "$bin")
    if [ "$(cat "$scratch/$name/rc")" = 0 ]; then
      echo "    $name: $(grep -E '^\[  PASSED  \]' "$scratch/$name/log")"
    else
      status=1
      tail -n 80 "$scratch/$name/log"
      echo "==> $name FAILED under ThreadSanitizer (exit status $(cat "$scratch/$name/rc"))"
    fi
  done
  unset GTEST_FILTER TSAN_OPTIONS
  if [ "$tz_was" = unset ]; then unset TZ; fi
  rm -rf "$scratch"
}

echo "==> building (plain) in $root/build"
bash scripts/build.sh "$root/build"
background_builds &
chain=$!

# Tests that need the Docker engine run against the plain build only.
run_tests plain "$root/build" 1
if await_build sanitizers; then run_tests sanitizers "$root/build-asan" 0; fi
if await_build tsan; then run_tsan "$root/build-tsan"; fi
wait "$chain" 2>/dev/null || true
chain=""
if await_build fuzz; then
  echo "==> clang build and fuzzing"
  bash scripts/fuzz.sh --no-build "$root/build-fuzz" || status=1
fi

if [ $status -eq 0 ]; then echo "==> all tests passed"; else echo "==> some tests FAILED"; fi
exit $status
