#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang and runs each for a
# bounded time on a copy of its seed corpus (fuzz/corpus/<target>/), so the
# repository stays as it is. A crash, a leak or a time-out fails the run;
# the input that caused it is kept under BUILD_DIR/artifacts/<target>/.
# Usage: scripts/fuzz.sh [--build-all] [--build-only | --no-build] [BUILD_DIR]
# (default build-fuzz/ at the root). --build-all builds every library,
# program and test binary there as well: the clang build, whose
# thread-safety analysis (-Wthread-safety, see common/thread_annotations.h)
# fails on a breach. --build-only stops after the build; --no-build runs
# the targets an earlier build left in BUILD_DIR.
# The targets run side by side, up to BRENLO_FUZZ_JOBS at once (default:
# half the processors, at most 4), and share a budget of wall-clock time,
# BRENLO_FUZZ_BUDGET seconds (default 210): each runs for the budget over
# the number of rounds the jobs need, between 10 and 60 seconds, so that a
# new target shortens the others' turn instead of lengthening the run.
# BRENLO_FUZZ_SECONDS sets the time per target instead.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_all=0 build=1 run=1
while [ $# -gt 0 ]; do
  case $1 in
    --build-all) build_all=1 ;;
    --build-only) run=0 ;;
    --no-build) build=0 ;;
    -*) echo "scripts/fuzz.sh: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
  shift
done
dir=${1:-$root/build-fuzz}

if [ $build -eq 1 ]; then
  cxx=$(command -v clang++-14 || command -v clang++ || true)
  if [ -z "$cxx" ]; then
    echo "scripts/fuzz.sh: clang++ is missing (run scripts/setup.sh)" >&2
    exit 1
  fi

  echo "==> building the fuzz targets$([ $build_all -eq 1 ] && echo " and everything else") in $dir"
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" \
    -DBRENLO_FUZZ=ON >/dev/null
  if [ $build_all -eq 1 ]; then
    cmake --build "$dir" -j"$(nproc)"
  else
    cmake --build "$dir" --target fuzzers -j"$(nproc)"
  fi
fi
[ $run -eq 1 ] || exit 0

work=$(mktemp -d "${TMPDIR:-/tmp}/brenlo-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

mapfile -t listed <"$dir/fuzz/targets.txt"
targets=()
for target in "${listed[@]}"; do [ -n "$target" ] && targets+=("$target"); done
cpus=$(nproc)
jobs=${BRENLO_FUZZ_JOBS:-$(( cpus / 2 > 4 ? 4 : (cpus / 2 < 1 ? 1 : cpus / 2) ))}
rounds=$(( (${#targets[@]} + jobs - 1) / jobs ))
budget=${BRENLO_FUZZ_BUDGET:-210}
seconds=$(( budget / (rounds > 0 ? rounds : 1) ))
seconds=$(( seconds < 10 ? 10 : (seconds > 60 ? 60 : seconds) ))
seconds=${BRENLO_FUZZ_SECONDS:-$seconds}

# Runs one target; its log and exit status go to $work/<target>/.
fuzz_one() {
  local target=$1
  local corpus="$work/$target/corpus" scratch="$work/$target/tmp" artifacts="$dir/artifacts/$target"
  mkdir -p "$corpus" "$scratch" "$artifacts"
  if [ -d "$root/fuzz/corpus/$target" ]; then cp -R "$root/fuzz/corpus/$target/." "$corpus/"; fi
  local rc=0
  TMPDIR="$scratch" "$dir/fuzz/$target" "$corpus" -max_total_time="$seconds" -rss_limit_mb=2048 \
    -timeout=25 -artifact_prefix="$artifacts/" -print_final_stats=1 </dev/null >"$work/$target/log" 2>&1 || rc=$?
  echo "$rc" >"$work/$target/rc"
}

echo "==> fuzzing ${#targets[@]} targets for ${seconds}s each, $jobs at once"
running=0
for target in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  fuzz_one "$target" &
  running=$((running + 1))
done
wait

status=0
for target in "${targets[@]}"; do
  echo "==> $target"
  log="$work/$target/log"
  rc=$(cat "$work/$target/rc" 2>/dev/null || echo 1)
  grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$log" || true
  if [ "$rc" -ne 0 ]; then
    status=1
    tail -n 60 "$log"
    reproducer=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -n 1)
    echo "==> $target FAILED (exit status $rc); reproducer: ${reproducer:-none written}"
    [ -z "$reproducer" ] || echo "    replay with: $dir/fuzz/$target $reproducer"
  elif [ -n "$(ls -A "$work/$target/tmp")" ]; then
    status=1
    echo "==> $target FAILED: it left temporary files behind:"
    ls -A "$work/$target/tmp"
  fi
done

if [ $status -eq 0 ]; then echo "==> fuzzing found nothing"; else echo "==> fuzzing FAILED"; fi
exit $status
