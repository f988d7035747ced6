#!/usr/bin/env bash
# Side by side, in one run, the same workloads through
#  1. `docker run` alone (python:3.11-slim, the project mounted at /workspace,
#     `python main.py`);
#  2. what a user does without brenlo: rsync of the project to a private
#     directory, `ssh 127.0.0.1 docker run ...`, rsync back, through a private
#     sshd on 127.0.0.1: cold (fresh target directory, a new ssh connection for
#     each step), warm (target already synced, new connections) and warm with
#     one shared ssh connection (ControlMaster);
#  3. brenlo: a server and a runner of the given build, `brenlo run main.py`
#     timed as a whole command.
# Workloads: a program printing one line; one printing 100,000 short lines as
# fast as it can (wall time, and relay throughput: lines over the time from the
# first to the last line's arrival on the receiving side's standard output);
# one writing 1,000,000 lines at once, for the relay rate itself (a program
# run with `python -u` prints no faster than about 100,000 lines/s with
# print(), so the 100,000-line figure measures Python); one printing 100 lines 50 ms apart, each carrying its print time, for line
# latency p50/p99 (container and host share a clock). Each measurement is
# repeated, alternating the ways; the table shows median and min, then the
# ratios to `docker run` alone and the targets, met or not met.
# Usage: bench/side_by_side.sh [BUILD_DIR] [REPEATS]
#   BUILD_DIR (default build/) must hold server/server, runner/runner and
#   client/brenlo already built (bash scripts/build.sh BUILD_DIR); nothing is
#   built here. REPEATS defaults to 5. Needs a Docker engine (started by
#   scripts/docker-setup.sh when `docker info` fails), and openssh-server and
#   rsync (installed with apt-get when missing and run as root).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
repeats=${2:-5}
. "$root/bench/lib/prepare.sh"
bench_prepare "$build" "$repeats" server/server runner/runner client/brenlo
bench_run_python "$root" "$build" "$repeats" <<'PY'
import os, select, shlex, shutil, statistics, subprocess, sys, time
from pathlib import Path

from bench_kit import RUN_TIMEOUT, Bench, stop_on_signals

root, build, repeats = Path(sys.argv[1]), Path(sys.argv[2]), int(sys.argv[3])

LINES = 100_000
BURST = 1_000_000  # lines the "burst" program writes at once: the relay, not print(), sets the pace
kit = Bench(build, "brenlo-sbs-")
work = kit.work
stop_on_signals()

WORKLOADS = {
    "one": "print('hello')\n",
    "many": f"for i in range({LINES}):\n    print('line', i)\n",
    "burst": f"import sys\nsys.stdout.write(''.join(f'line {{i}}\\n' for i in range({BURST})))\n",
    "latency": "import time\nfor i in range(100):\n    print('LAT', repr(time.time()), flush=True)\n"
               "    time.sleep(0.05)\n",
}


def program_lines(chunks):
    """(arrival time, line) for every line of the program in the chunks read,
    a line's arrival being that of the chunk that completed it."""
    out, rest = [], b""
    for t, data in chunks:
        parts = (rest + data).split(b"\n")
        rest = parts.pop()
        out.extend((t, p.decode(errors="replace").strip()) for p in parts)
    if rest:
        out.append((chunks[-1][0], rest.decode(errors="replace").strip()))
    return out


def timed(cmd, cwd=None, run_env=None):
    """Runs cmd, noting each chunk of its standard output as it arrives.
    Returns the chunks with their arrival times."""
    proc = subprocess.Popen(cmd, cwd=cwd, env=run_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            stdin=subprocess.DEVNULL)
    fd, chunks, err = proc.stdout.fileno(), [], []
    open_fds = {fd, proc.stderr.fileno()}
    deadline = time.monotonic() + RUN_TIMEOUT
    try:
        while open_fds:
            left = deadline - time.monotonic()
            if left <= 0:
                raise RuntimeError(f"{cmd[0]} ran longer than {RUN_TIMEOUT} s")
            ready, _, _ = select.select(list(open_fds), [], [], left)
            for r in ready:
                data = os.read(r, 1 << 16)
                now = time.time()
                if not data:
                    open_fds.discard(r)
                elif r == fd:
                    chunks.append((now, data))
                else:
                    err.append(data)
        rc = proc.wait(timeout=max(1, deadline - time.monotonic()))
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdout.close()
        proc.stderr.close()
    if rc != 0:
        raise RuntimeError(f"{shlex.join(cmd)} exited with {rc}: {b''.join(err).decode(errors='replace')[-2000:]}")
    return chunks


WAYS = ["docker run", "ssh cold", "ssh warm", "ssh shared", "brenlo"]


def run_way(way, workload, rep):
    """One measurement: (wall seconds, program lines with arrival times)."""
    project = work / "projects" / workload / way.replace(" ", "-")
    target = work / "remote" / workload / way.replace(" ", "-")
    if way == "ssh cold" and target.exists():
        shutil.rmtree(target)
    start = time.time()
    if way == "docker run":
        chunks = timed(kit.docker_args(project))
    elif way.startswith("ssh"):
        chunks = kit.ssh_way(project, target, timed, shared=way == "ssh shared")
    else:
        chunks = timed([str(kit.brenlo_exe), "run", "main.py"], cwd=project, run_env=kit.env)
    wall = time.time() - start
    lines = [(t, l) for t, l in program_lines(chunks) if l == "hello" or l.startswith(("line ", "LAT "))]
    return wall, lines


def figures(workload, wall, lines):
    f = {"wall": wall}
    if workload == "one":
        assert [l for _, l in lines] == ["hello"], lines
    elif workload == "many":
        assert [l for _, l in lines] == [f"line {i}" for i in range(LINES)], "lines lost, doubled or reordered"
        span = lines[-1][0] - lines[0][0]
        f["rate"] = LINES / span if span > 0 else float("inf")
    elif workload == "burst":
        assert [l for _, l in lines] == [f"line {i}" for i in range(BURST)], "lines lost, doubled or reordered"
        span = lines[-1][0] - lines[0][0]
        f["rate"] = BURST / span if span > 0 else float("inf")
    else:
        assert len(lines) == 100, len(lines)
        delays = sorted((t - float(l.split()[1])) * 1000 for t, l in lines)
        f["p50"] = delays[49]
        f["p99"] = delays[98]
    return f


def prepare():
    for workload, text in WORKLOADS.items():
        for way in WAYS:
            p = work / "projects" / workload / way.replace(" ", "-")
            p.mkdir(parents=True)
            (p / "main.py").write_text(text)
            (p / "data.txt").write_text("x" * 2000 + "\n")  # a small project: a start file and a data file
        (work / "remote" / workload).mkdir(parents=True)  # the private directory the targets go in
    # Warm-up, not measured: the image in the page cache, the warm targets synced, the shared connection open,
    # the runner through its first task.
    for way in WAYS:
        for workload in WORKLOADS:
            if way != "ssh cold" and (workload == "one" or way.startswith("ssh")):
                run_way(way, workload, -1)


def fmt(values, scale=1.0, digits=2):
    if not values:
        return "—"
    return f"{statistics.median(values) * scale:.{digits}f} ({min(values) * scale:.{digits}f})"


try:
    kit.start_sshd()
    # The shared connection, opened once; the "ssh shared" way's steps all go through it.
    kit.open_shared_connection()
    kit.start_brenlo()
    prepare()
    results = {(w, way): [] for w in WORKLOADS for way in WAYS}
    for workload in WORKLOADS:
        for rep in range(repeats):
            for way in WAYS:
                wall, lines = run_way(way, workload, rep)
                results[workload, way].append(figures(workload, wall, lines))
        print(f"    {workload}: done", file=sys.stderr, flush=True)

    def col(workload, way, key):
        return [f[key] for f in results[workload, way]]

    rows = [("one line, wall s", "one", "wall", 1, 2),
            (f"{LINES:,} lines, wall s", "many", "wall", 1, 2),
            (f"relay of {LINES:,} print() calls, thousand lines/s", "many", "rate", 1e-3, 0),
            (f"relay of a {BURST:,}-line burst, thousand lines/s", "burst", "rate", 1e-3, 0),
            ("100 lines 50 ms apart, p50 ms", "latency", "p50", 1, 1),
            ("100 lines 50 ms apart, p99 ms", "latency", "p99", 1, 1)]
    print()
    print(f"median (min) of {repeats} runs each, ways alternating; python:3.11-slim, {os.cpu_count()} cores")
    print("| workload | " + " | ".join(WAYS) + " |")
    print("|---|" + "---|" * len(WAYS))
    for name, workload, key, scale, digits in rows:
        print(f"| {name} | " + " | ".join(fmt(col(workload, way, key), scale, digits) for way in WAYS) + " |")

    med = lambda workload, way, key: statistics.median(col(workload, way, key))  # noqa: E731
    d1, b1, s1 = med("one", "docker run", "wall"), med("one", "brenlo", "wall"), med("one", "ssh shared", "wall")
    dn, bn = med("many", "docker run", "wall"), med("many", "brenlo", "wall")
    best_ssh = min(("ssh cold", "ssh warm", "ssh shared"), key=lambda w: med("many", w, "wall"))
    sn = med("many", best_ssh, "wall")
    p99, rate = med("latency", "brenlo", "p99"), med("burst", "brenlo", "rate")
    print()
    print("ratios to `docker run` alone (medians):")
    for way in WAYS[1:]:
        print(f"  {way:10}  one line {med('one', way, 'wall') / d1:5.2f}x ({med('one', way, 'wall') - d1:+.2f} s)"
              f"   {LINES:,} lines {med('many', way, 'wall') / dn:5.2f}x")
    met = lambda ok: "met" if ok else "NOT met"  # noqa: E731
    print()
    print("targets:")
    print(f"  one line within 0.15 s of docker run alone: {b1 - d1:+.2f} s -> {met(b1 - d1 <= 0.15)}")
    print(f"  one line at least as fast as rsync + ssh, shared connection: {b1:.2f} s vs {s1:.2f} s -> "
          f"{met(b1 <= s1)}")
    print(f"  {LINES:,} lines at most twice docker run alone: {bn / dn:.2f}x -> {met(bn <= 2 * dn)}")
    print(f"  {LINES:,} lines faster than rsync + ssh (fastest: {best_ssh}): {bn:.2f} s vs {sn:.2f} s -> "
          f"{met(bn < sn)}")
    print(f"  line latency p99 under 5 ms: {p99:.1f} ms -> {met(p99 < 5)}")
    print(f"  relay at least 150,000 lines/s: {rate:,.0f} lines/s -> {met(rate >= 150_000)}")
finally:
    kit.stop_all()
PY
