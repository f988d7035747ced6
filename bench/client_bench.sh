#!/usr/bin/env bash
# Client benchmarks against plain `docker run` on this machine, in one run:
#  1. the time `brenlo run` adds for a small project (the runner's poll pause
#     taken out), against `docker run` of the same program;
#  2. packing a 200 MB project of 2,000 files (half text, half random bytes),
#     side by side with `zip -r` on the same files, and the time until the
#     submission is answered;
#  3. the delay from a line printed in the container to the line on brenlo's
#     standard output, p50 and p99.
# Usage: bench/client_bench.sh [BUILD_DIR]   (default: build/; needs Docker)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
cmake --build "$build" -j"$(nproc)" --target brenlo server runner client_pack_bench >/dev/null
exec /usr/bin/python3 - "$root" "$build" <<'PY'
import os, random, statistics, subprocess, sys, threading, time
from pathlib import Path

root, build = Path(sys.argv[1]), Path(sys.argv[2])
sys.path.insert(0, str(root / "bench" / "lib"))
from bench_kit import IMAGE as image, Bench, point_store_at  # noqa: E402

kit = Bench(build, "brenlo-bench-")
work, home, env = kit.work, kit.home, kit.env


class Lines:
    """Reads a process's stdout on a thread, noting each line's arrival time."""

    def __init__(self, proc):
        self.proc, self.lines, self.cond = proc, [], threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in iter(self.proc.stdout.readline, b""):
            with self.cond:
                self.lines.append((time.time(), line.decode(errors="replace").rstrip("\n")))
                self.cond.notify_all()

    def wait_for(self, predicate, timeout=600):
        deadline = time.time() + timeout
        with self.cond:
            while True:
                for t, line in self.lines:
                    if predicate(line):
                        return t
                if not self.cond.wait(max(0, deadline - time.time())):
                    raise RuntimeError("line not seen")


def run_brenlo(project):
    """One `brenlo run`: (start, line times, end) with wall-clock times."""
    start = time.time()
    proc = subprocess.Popen([str(build / "client/brenlo"), "run", "main.py"], cwd=project, env=env,
                            stdout=subprocess.PIPE, bufsize=0)
    lines = Lines(proc)
    if proc.wait(timeout=900) != 0:
        raise RuntimeError(f"brenlo run failed in {project}")
    end = time.time()
    time.sleep(0.05)
    return start, lines.lines, end


def docker_run(project):
    start = time.time()
    subprocess.run(["docker", "run", "--rm", "-v", f"{project}:/workspace", "-w", "/workspace", image,
                    "python", "-u", "/workspace/main.py"], check=True, stdout=subprocess.DEVNULL)
    return time.time() - start


def project_with(name, main):
    p = work / name
    p.mkdir()
    (p / "main.py").write_text(main)
    return p


try:
    # The system: a server in its own folder, a runner, a logged-in client.
    url = kit.start_server("bench")
    point_store_at(home, url)
    runner = subprocess.Popen([str(build / "runner/runner"), "--token", "bench"], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, bufsize=0)
    kit.procs.append(runner)
    runner_lines = Lines(runner)
    kit.brenlo("login", "--token", "bench", "--server", url)
    kit.brenlo("config", "--docker", image)

    def picked_up(task_id):
        return runner_lines.wait_for(lambda line: "Running Task" in line and task_id in line)

    def task_id_of(lines):
        return next(l.split(": ", 1)[1] for _, l in lines if l.startswith("🚀 Task submitted: "))

    # 1. Overhead for a small project.
    small = project_with("small", "print('hello from the container')\n")
    docker_run(small)  # warm the image cache
    docker_times = [docker_run(small) for _ in range(5)]
    added = []
    for _ in range(5):
        start, lines, end = run_brenlo(small)
        submitted = next(t for t, l in lines if l.startswith("🚀 Task submitted: "))
        poll_pause = picked_up(task_id_of(lines)) - submitted
        added.append((end - start) - poll_pause)
    docker_median = statistics.median(docker_times)
    brenlo_median = statistics.median(added)
    print(f"small project: docker run {docker_median * 1000:.0f} ms, brenlo run without poll pause "
          f"{brenlo_median * 1000:.0f} ms, added {(brenlo_median - docker_median) * 1000:.0f} ms (target < 200 ms)")

    # 2. A 200 MB project of 2,000 files, half text, half random bytes.
    big = project_with("big", "print('packed')\n")
    rng = random.Random(1)
    words = [("".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 10))))
             for _ in range(5000)]
    for i in range(2000):
        d = big / f"dir{i % 20:02d}"
        d.mkdir(exist_ok=True)
        if i % 2:
            (d / f"random{i}.bin").write_bytes(os.urandom(100_000))
        else:
            text = " ".join(rng.choice(words) for _ in range(20_000)).encode()[:100_000]
            (d / f"text{i}.txt").write_bytes(text)
    size_mb = sum(f.stat().st_size for f in big.rglob("*") if f.is_file()) / 1e6
    zip_times, pack_times = [], []
    for _ in range(3):
        out = work / "zip-r.zip"
        start = time.time()
        subprocess.run(["zip", "-r", "-q", str(out), "."], cwd=big, check=True)
        zip_times.append(time.time() - start)
        out.unlink()
        r = subprocess.run([str(build / "bench/client_pack_bench"), str(big / "main.py")], check=True,
                           capture_output=True, text=True)
        pack_times.append(float(r.stdout.split()[0]))
    zt, pt = statistics.median(zip_times), statistics.median(pack_times)
    print(f"packing {size_mb:.0f} MB in 2,001 files: zip -r {zt:.2f} s ({size_mb / zt:.1f} MB/s), "
          f"brenlo {pt:.2f} s ({size_mb / pt:.1f} MB/s)")
    start, lines, end = run_brenlo(big)
    submitted = next(t for t, l in lines if l.startswith("🚀 Task submitted: "))
    print(f"packed and submitted (brenlo run until the task id): {submitted - start:.2f} s; "
          f"whole run {end - start:.2f} s")

    # 3. Line delay from the container to brenlo's standard output.
    latency = project_with("latency", "import time\nfor i in range(400):\n"
                                      "    print('LAT', repr(time.time()), flush=True)\n    time.sleep(0.01)\n")
    start, lines, end = run_brenlo(latency)
    delays = sorted((t - float(l.split()[1])) * 1000 for t, l in lines if l.startswith("LAT "))
    p50 = delays[len(delays) // 2]
    p99 = delays[min(len(delays) - 1, int(len(delays) * 0.99))]
    print(f"line delay over {len(delays)} lines: p50 {p50:.1f} ms, p99 {p99:.1f} ms, max {delays[-1]:.1f} ms "
          f"(target p99 < 50 ms)")
finally:
    kit.stop_all()
PY
