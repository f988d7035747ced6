#!/usr/bin/env bash
# Runner benchmarks, in one run against one server:
#  1. server only: runner_line_poster posts 100,000 lines over one kept-alive
#     connection, one request after the other (the runner's way of relaying);
#  2. end to end: a program printing 100,000 lines, relayed by the runner to
#     the same server, in lines per second (the docker run time of the
#     program, less that of a trivial program in the same container setup);
#  3. the time the runner adds to a task beyond `docker run` itself, for a
#     small project: the gap between the end of one task's `docker run` and
#     the start of the next one's (poll, archive download, unpacking,
#     inventory, output archive, upload, markers, clean-up).
# Each end-to-end figure is measured with the stand-in docker of the tests
# (the program runs on the host) and, when an engine answers, with the real
# docker and python:3.11-slim.
# Usage: bench/runner_bench.sh [BUILD_DIR]   (default: build/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
cmake --build "$build" -j"$(nproc)" --target server runner runner_line_poster >/dev/null
# The server's own benchmark, for its line rate in the same run, if it is there.
cmake --build "$build" -j"$(nproc)" --target server_bench >/dev/null 2>&1 || true
exec /usr/bin/python3 - "$root" "$build" <<'PY'
import json, os, shutil, signal, statistics, subprocess, sys, urllib.request
from pathlib import Path

root, build = Path(sys.argv[1]), Path(sys.argv[2])
sys.path.insert(0, str(root / "bench" / "lib"))
sys.path.insert(0, str(root / "tests" / "fixtures" / "runner"))
from bench_kit import Bench  # noqa: E402
from runner_kit import point_store_at, stream_lines, submit, standin_bin  # noqa: E402

LINES = 100_000
SMALL_TASKS = 10
kit = Bench(build, "brenlo-runner-bench-")
work, home, env = kit.work, kit.home, kit.env


def server_only(url):
    task_id = submit(url, {"main.py": "pass"})
    # Take it off the queue: no runner is to run it.
    req = urllib.request.Request(f"{url}/get_task", data=json.dumps({"token": "tok"}).encode(),
                                 headers={"Content-Type": "application/json"}, method="POST")
    assert json.loads(urllib.request.urlopen(req, timeout=10).read())["task"]["id"] == task_id
    out = subprocess.run([str(build / "bench/runner_line_poster"), f"{url}/submit_output/{task_id}", str(LINES)],
                         check=True, capture_output=True, text=True)
    return float(out.stdout)


def timing_docker(folder, real_docker):
    """A `docker` first on PATH that notes when each run starts and ends."""
    folder.mkdir(parents=True)
    log = folder / "times.log"
    script = folder / "docker"
    script.write_text(f"""#!/bin/sh
echo "start $(date +%s.%N)" >> {log}
{real_docker} "$@"
rc=$?
echo "end $(date +%s.%N)" >> {log}
exit $rc
""")
    script.chmod(0o755)
    return log


def end_to_end(url, kind):
    folder = work / kind
    if kind == "standin":
        real = standin_bin(folder / "standin") / "docker"
        path = f"{folder / 'standin'}{os.pathsep}{os.environ['PATH']}"
    else:
        real = shutil.which("docker")
        path = os.environ["PATH"]
    log = timing_docker(folder / "wrap", real)
    small = {"main.py": "print('hello')\n", "data/input.txt": "x" * 2000, "README.md": "small project\n"}
    small_ids = [submit(url, small) for _ in range(SMALL_TASKS)]
    big = submit(url, {"main.py": f"for i in range({LINES}):\n    print('line', i)\n"})
    tmp = folder / "tmp"
    tmp.mkdir()
    point_store_at(home, url)
    runner_log = open(folder / "runner.log", "wb")
    runner = subprocess.Popen([str(build / "runner/runner"), "--token", "tok"], stdout=runner_log,
                              stderr=subprocess.STDOUT,
                              env=dict(env, TMPDIR=str(tmp), PATH=f"{folder / 'wrap'}{os.pathsep}{path}"))
    kit.procs.append(runner)
    lines = stream_lines(url, big, timeout=900)
    assert lines[-1] == "[TASK_DONE]" and len(lines) == LINES + 2, (len(lines), lines[-3:])
    for task_id in small_ids:
        assert stream_lines(url, task_id)[-1] == "[TASK_DONE]"
    runner.send_signal(signal.SIGINT)
    runner.wait(timeout=60)
    stamps = [line.split() for line in log.read_text().splitlines()]
    starts = [float(t) for k, t in stamps if k == "start"]
    ends = [float(t) for k, t in stamps if k == "end"]
    runs = [e - s for s, e in zip(starts, ends)]
    assert len(runs) == SMALL_TASKS + 1, runs
    gaps = [starts[i + 1] - ends[i] for i in range(len(ends) - 1)]
    trivial = statistics.median(runs[:SMALL_TASKS])
    relay = runs[SMALL_TASKS] - trivial
    return {"lines_per_s": LINES / relay, "big_run_s": runs[SMALL_TASKS], "trivial_run_s": trivial,
            "added_ms_median": 1000 * statistics.median(gaps), "added_ms_max": 1000 * max(gaps)}


def server_bench_rate():
    exe = build / "bench/server_bench"
    if not exe.exists():
        return None
    out = subprocess.run([str(exe), str(build / "server/server"), "--rate-only"], capture_output=True, text=True,
                         timeout=600)
    return next((line for line in out.stdout.splitlines() if line.startswith("lines/s")), None)


try:
    server_figure = server_bench_rate()
    url = kit.start_server("tok")
    kinds = ["standin"]
    if shutil.which("docker") and subprocess.run(["docker", "info"], capture_output=True).returncode == 0:
        kinds.append("real")
    base = server_only(url)
    results = {kind: end_to_end(url, kind) for kind in kinds}
    again = server_only(url)
    if server_figure:
        print(f"server benchmark (bench/server_bench --rate-only): {server_figure}")
    print(f"server only (runner_line_poster, one kept-alive connection, {LINES} lines): {base:,.0f} lines/s "
          f"(again after the runs: {again:,.0f})")
    for kind, r in results.items():
        name = "stand-in docker (host python)" if kind == "standin" else "real docker, python:3.11-slim"
        print(f"{name}:")
        print(f"  relay, runner to server: {r['lines_per_s']:,.0f} lines/s = {100 * r['lines_per_s'] / base:.0f}% "
              f"of server only  (docker run {r['big_run_s']:.2f} s, of which {r['trivial_run_s']:.2f} s "
              "for a trivial program)")
        print(f"  time the runner adds per small task: median {r['added_ms_median']:.1f} ms, "
              f"max {r['added_ms_max']:.1f} ms  ({SMALL_TASKS} tasks)")
finally:
    kit.stop_all()
PY
