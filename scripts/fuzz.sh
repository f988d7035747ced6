#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang and runs each for a
# bounded time on a copy of its seed corpus (fuzz/corpus/<target>/), so the
# repository stays as it is. A crash, a leak or a time-out fails the run;
# the input that caused it is kept under BUILD_DIR/artifacts/<target>/.
# Usage: scripts/fuzz.sh [BUILD_DIR]   (default build-fuzz/ at the root)
# BRENLO_FUZZ_SECONDS sets the time per target (default 30).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build-fuzz}
seconds=${BRENLO_FUZZ_SECONDS:-30}

cxx=$(command -v clang++-14 || command -v clang++ || true)
if [ -z "$cxx" ]; then
  echo "scripts/fuzz.sh: clang++ is missing (run scripts/setup.sh)" >&2
  exit 1
fi

echo "==> building the fuzz targets in $dir"
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" \
  -DBRENLO_FUZZ=ON -DBRENLO_TESTS=OFF >/dev/null
cmake --build "$dir" --target fuzzers -j"$(nproc)"

work=$(mktemp -d "${TMPDIR:-/tmp}/brenlo-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

status=0
mapfile -t targets <"$dir/fuzz/targets.txt"
for target in "${targets[@]}"; do
  [ -n "$target" ] || continue
  corpus="$work/$target/corpus"
  scratch="$work/$target/tmp"
  artifacts="$dir/artifacts/$target"
  mkdir -p "$corpus" "$scratch" "$artifacts"
  if [ -d "$root/fuzz/corpus/$target" ]; then cp -R "$root/fuzz/corpus/$target/." "$corpus/"; fi
  echo "==> fuzzing $target for ${seconds}s"
  rc=0
  TMPDIR="$scratch" "$dir/fuzz/$target" "$corpus" -max_total_time="$seconds" -rss_limit_mb=2048 \
    -timeout=25 -artifact_prefix="$artifacts/" -print_final_stats=1 </dev/null >"$work/$target/log" 2>&1 || rc=$?
  grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$work/$target/log" || true
  if [ $rc -ne 0 ]; then
    status=1
    tail -n 60 "$work/$target/log"
    reproducer=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$work/$target/log" | tail -n 1)
    echo "==> $target FAILED (exit status $rc); reproducer: ${reproducer:-none written}"
    [ -z "$reproducer" ] || echo "    replay with: $dir/fuzz/$target $reproducer"
  elif [ -n "$(ls -A "$scratch")" ]; then
    status=1
    echo "==> $target FAILED: it left temporary files behind:"
    ls -A "$scratch"
  fi
done

if [ $status -eq 0 ]; then echo "==> fuzzing found nothing"; else echo "==> fuzzing FAILED"; fi
exit $status
