#!/usr/bin/env bash
# Sets up everything and runs every test: installs the dependencies and a
# Docker engine with the runner's image, then builds twice (plain, and with
# AddressSanitizer + UndefinedBehaviorSanitizer) and runs the unit tests and
# the black-box tests against each build; then runs every unit test binary
# in a third build under ThreadSanitizer, and builds everything with clang
# (its thread-safety analysis, -Wthread-safety) and runs each fuzz target
# for a short while (scripts/fuzz.sh). Needs root on a fresh machine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/setup.sh
bash scripts/docker-setup.sh

status=0
run_suite() {
  local name=$1 dir=$2 engine_tests=$3
  shift 3
  echo "==> building ($name) in $dir"
  bash scripts/build.sh "$dir" "$@"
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
  echo "==> building (thread sanitizer) in $dir"
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRENLO_TSAN=ON >/dev/null &&
    cmake --build "$dir" -j"$(nproc)" || { status=1; return; }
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
  # The binaries run side by side, each with a temporary directory of its
  # own (some tests count what is in theirs; a report stops a binary at
  # once, before it cleans up).
  local scratch bin name running=0
  scratch=$(mktemp -d)
  for bin in $binaries; do
    name=$(basename "$bin")
    mkdir -p "$scratch/$name/tmp"
    if [ $running -ge 4 ]; then
      wait -n || true
      running=$((running - 1))
    fi
    (
      rc=0
      TMPDIR="$scratch/$name/tmp" "${norandom[@]}" "$bin" >"$scratch/$name/log" 2>&1 || rc=$?
      echo $rc >"$scratch/$name/rc"
    ) &
    running=$((running + 1))
  done
  wait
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
  rm -rf "$scratch"
}

# Tests that need the Docker engine run against the plain build only.
run_suite plain "$root/build" 1
run_suite sanitizers "$root/build-asan" 0 -DBRENLO_SANITIZE=ON
run_tsan "$root/build-tsan"
echo "==> clang build and fuzzing"
bash scripts/fuzz.sh --build-all "$root/build-fuzz" || status=1

if [ $status -eq 0 ]; then echo "==> all tests passed"; else echo "==> some tests FAILED"; fi
exit $status
