#!/usr/bin/env bash
# Sets up everything and runs every test: installs the dependencies and a
# Docker engine with the runner's image, then builds twice (plain, and with
# AddressSanitizer + UndefinedBehaviorSanitizer) and runs the unit tests and
# the black-box tests against each build; then runs the server's concurrency
# tests in a third build under ThreadSanitizer, and each fuzz target for a
# short while (scripts/fuzz.sh). Needs root on a fresh machine.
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
  (cd "$dir" && ctest --output-on-failure) || status=1
  echo "==> black-box tests ($name)"
  BRENLO_BUILD_DIR="$dir" BRENLO_ENGINE_TESTS="$engine_tests" /usr/bin/python3 -m pytest -q -p no:cacheprovider tests || status=1
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# The threaded tests under ThreadSanitizer (the server's concurrency, service,
# console, metrics, task-life and background-job tests; the runner's relay,
# heartbeat, task and fetch tests): any report ends the test binary with a non-zero status. Only
# the two test binaries are built.
run_tsan() {
  local dir=$1
  echo "==> building (thread sanitizer) in $dir"
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRENLO_TSAN=ON >/dev/null &&
    cmake --build "$dir" --target server_tests runner_tests -j"$(nproc)" || { status=1; return; }
  echo "==> concurrency tests (thread sanitizer)"
  # Without address-space randomisation where allowed: g++ 12's
  # ThreadSanitizer cannot map its shadow memory on kernels that randomise
  # with more bits.
  local norandom=()
  if setarch "$(uname -m)" -R true 2>/dev/null; then norandom=(setarch "$(uname -m)" -R); fi
  # A report stops the tests at once, before they clean up: their files go
  # to a directory of their own.
  local scratch
  scratch=$(mktemp -d)
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:exitcode=66:suppressions=$root/tests/tsan.supp"
  TMPDIR="$scratch" "${norandom[@]}" "$dir/server/server_tests" \
    --gtest_filter='ConcurrencyTest.*:ServiceTest.*:ConsoleWriter*:Metrics*:LifeTest.*:BackgroundJobs.*' || status=1
  TMPDIR="$scratch" "${norandom[@]}" "$dir/runner/runner_tests" \
    --gtest_filter='*Heartbeat*:*ExecuteTask*:RelayOutput.*:LineBatcher.*:SendOutput.*:PollingLoop.*:Sweep.*:InstanceLock.*:WorkDirRemover.*:ContentFetchTest.*' ||
    status=1
  rm -rf "$scratch"
}

# Tests that need the Docker engine run against the plain build only.
run_suite plain "$root/build" 1
run_suite sanitizers "$root/build-asan" 0 -DBRENLO_SANITIZE=ON
run_tsan "$root/build-tsan"
echo "==> fuzzing"
bash scripts/fuzz.sh "$root/build-fuzz" || status=1

if [ $status -eq 0 ]; then echo "==> all tests passed"; else echo "==> some tests FAILED"; fi
exit $status
