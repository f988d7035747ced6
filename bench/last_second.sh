#!/usr/bin/env bash
# How far each brenlo run is from `docker run` alone on a project already in
# place, phase by phase, side by side in one run with rsync + ssh warm:
#   big:   the 198 MB project of bench/transfer_side_by_side.sh (2,000 files,
#          half text, half random bytes), one small file edited before every
#          run; the program writes one 10 MB file, which comes back. Each
#          round: `docker run` alone, rsync + ssh warm, then brenlo "first"
#          (the server's content store, the client's upload index and the
#          runner's cache emptied), "second" and "third" each started the
#          moment the one before ended, and "apart", 10 s after the third;
#   small: 20,000 small files, the program prints one line. Each round:
#          `docker run` alone, rsync + ssh warm, brenlo "first" (stores
#          emptied) and "repeat" (nothing changed, started at once).
# The ways alternate round by round; the tables give median (min) wall
# seconds, the ratio of each median to the same round's `docker run` alone,
# and each brenlo run's phases: the client's submission (until
# "🚀 Task submitted"), the runner's phase line (fetch, unpack, run, pack,
# upload) and the rest (hand-out, the stream's end, the output's download).
# With --cores N everything runs on the first N cores: the server, the runner
# and every client under `taskset -c`, every container (the runner's through
# a `docker` on its PATH that adds it) with `--cpuset-cpus`, and the Docker
# engine's daemons (dockerd, containerd) pinned with `taskset -a -p` for the
# run and set back to all cores after it.
# Usage: bench/last_second.sh [BUILD_DIR] [REPEATS] [--cores N]  (REPEATS: 7)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cores=""
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --cores) cores=$2; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
build=$(cd "${args[0]:-$root/build}" && pwd)
repeats=${args[1]:-7}
. "$root/bench/lib/prepare.sh"
bench_prepare "$build" "$repeats" server/server runner/runner client/brenlo
bench_run_python "$root" "$build" "$repeats" "$cores" <<'PY'
import os, re, shlex, shutil, statistics, subprocess, sys, time
from pathlib import Path

from bench_kit import IMAGE, RUN_TIMEOUT, WORKLOADS, Bench, make_project, stop_on_signals

root, build, repeats = Path(sys.argv[1]), Path(sys.argv[2]), int(sys.argv[3])
cores = int(sys.argv[4]) if sys.argv[4] else 0

kit = Bench(build, "brenlo-last-")
work = kit.work
stop_on_signals()
MB = 1 << 20
ENGINE = ("dockerd", "containerd")
engine_pinned = []


def pin_engine(cpus):
    """Pins every thread of the engine's daemons to `cpus` ("0-1"); returns the pids."""
    pids = []
    for name in ENGINE:
        found = subprocess.run(["pgrep", "-x", name], capture_output=True, text=True).stdout.split()
        for pid in found:
            subprocess.run(["taskset", "-a", "-p", "-c", cpus, pid], check=True, capture_output=True)
            pids.append(pid)
    return pids


if cores:
    cpus = f"0-{cores - 1}"
    kit.pin = ["taskset", "-c", cpus]
    kit.docker_extra = ["--cpuset-cpus", cpus]
    shim = work / "docker-shim"
    shim.mkdir()
    real = shutil.which("docker")
    (shim / "docker").write_text(
        "#!/bin/sh\n"
        f'if [ "$1" = run ]; then shift; exec {real} run --cpuset-cpus {cpus} "$@"; fi\n'
        f'exec {real} "$@"\n')
    (shim / "docker").chmod(0o755)
    kit.runner_path = f"{shim}:{os.environ['PATH']}"
    engine_pinned = pin_engine(cpus)


runner_log = work / "runner.log"
log_at = 0


def runner_phases():
    """The phase figures of the one task the runner ended since the last call."""
    global log_at
    deadline = time.time() + 30
    while True:
        text = runner_log.read_bytes()[log_at:].decode(errors="replace")
        found = re.search(r"⏱️ Task \S+: (.*)\n", text)
        if found or time.time() > deadline:
            break
        time.sleep(0.01)  # the phase line follows the task's last post
    assert found, f"no phase line in the runner's console: {text[-2000:]}"
    log_at += len(text[:found.end()].encode())
    phases = {name: float(secs) for name, secs in re.findall(r"(\w+) ([\d.]+) s", found.group(1))}
    fetched = "by content" if re.search(r"📦 Fetched [\d,]+ of", text) else "whole"
    phases["path"] = fetched + (", kept dir" if phases_kept(text) else ", new dir")
    return phases


last_dir = [None]


def phases_kept(text):
    dirs = re.findall(r"📦 Archive extracted to: (\S+)", text)
    kept = bool(dirs) and dirs[0] == last_dir[0]
    if dirs:
        last_dir[0] = dirs[0]
    return kept


def edit(project):
    with open(project / "d0" / "f0.txt", "ab") as f:
        f.write(b"one more line %d\n" % time.time_ns())


def empty_stores():
    shutil.rmtree(work / "srv" / "tasks" / "content", ignore_errors=True)
    (kit.home / ".tarnwick" / "upload_index.json").unlink(missing_ok=True)
    shutil.rmtree(kit.home / ".tarnwick" / "content-cache", ignore_errors=True)


def run(way, workload, edited=False):
    """Wall seconds of one run, and for brenlo its phases."""
    project = work / "projects" / workload / ("brenlo" if way == "brenlo" else way.replace(" ", "-"))
    (project / "out.bin").unlink(missing_ok=True)
    if edited:
        edit(project)
    start = time.time()
    phases = None
    if way == "docker run":
        out = subprocess.run(kit.pin + kit.docker_args(project), capture_output=True, check=True,
                             timeout=RUN_TIMEOUT, stdin=subprocess.DEVNULL).stdout
    elif way == "ssh warm":
        out = kit.ssh_way(project, work / "remote" / workload,
                          lambda cmd: subprocess.run(kit.pin + cmd, capture_output=True, check=True,
                                                     timeout=RUN_TIMEOUT, stdin=subprocess.DEVNULL).stdout)
    else:
        proc = subprocess.Popen(kit.pin + [str(kit.brenlo_exe), "run", "main.py"], cwd=project, env=kit.env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        first = proc.stdout.readline()
        submitted = time.time() - start
        rest, err = proc.communicate(timeout=RUN_TIMEOUT)
        if proc.returncode != 0:
            raise RuntimeError(f"brenlo run exited with {proc.returncode}: {err.decode(errors='replace')[-2000:]}")
        out = first + rest
        phases = runner_phases()
        phases["submit"] = submitted
    wall = time.time() - start
    assert b"hello" in out, out[-500:]
    if workload == "big":
        assert (project / "out.bin").stat().st_size == 10 * MB, "the new file did not come back"
    if phases is not None:
        known = sum(v for k, v in phases.items() if k not in ("path",))
        phases["rest"] = wall - known
    return wall, phases


def med(values):
    return statistics.median(values) if values else float("nan")


try:
    kit.start_sshd()
    kit.start_brenlo()
    for workload in WORKLOADS:
        for way in ("docker-run", "ssh-warm", "brenlo"):
            make_project(work / "projects" / workload / way, workload)
        (work / "remote").mkdir(exist_ok=True)
    # Warm-up, not measured: page cache, the ssh targets synced, the runner through its first tasks.
    for workload in WORKLOADS:
        for way in ("docker run", "ssh warm", "brenlo", "brenlo"):
            run(way, workload, edited=workload == "big")
    COLUMNS = {"big": ["first", "second", "third", "apart"], "small": ["first", "repeat"]}
    walls = {(w, c): [] for w in WORKLOADS for c in ["docker run", "ssh warm"] + COLUMNS[w]}
    ratios = {(w, c): [] for w in WORKLOADS for c in COLUMNS[w] + ["ssh warm"]}
    phases = {(w, c): [] for w in WORKLOADS for c in COLUMNS[w]}
    for rep in range(repeats):
        for workload in WORKLOADS:
            edited = workload == "big"
            floor, _ = run("docker run", workload, edited)
            walls[workload, "docker run"].append(floor)
            ssh, _ = run("ssh warm", workload, edited)
            walls[workload, "ssh warm"].append(ssh)
            ratios[workload, "ssh warm"].append(ssh / floor)
            for col in COLUMNS[workload]:
                if col == "first":
                    empty_stores()
                if col == "apart":
                    time.sleep(10)
                wall, p = run("brenlo", workload, edited)
                walls[workload, col].append(wall)
                ratios[workload, col].append(wall / floor)
                phases[workload, col].append(p)
        print(f"    round {rep + 1} of {repeats} done", file=sys.stderr, flush=True)

    where = f"{cores} of {os.cpu_count()} cores (taskset, --cpuset-cpus, engine pinned)" if cores \
        else f"all {os.cpu_count()} cores"
    print()
    print(f"median (min) wall s of {repeats} rounds, ways alternating; {IMAGE}; {where}")
    names = {"big": "198 MB, one file edited", "small": "20,000 small files"}
    for workload in WORKLOADS:
        cols = ["docker run", "ssh warm"] + COLUMNS[workload]
        print()
        print(f"| {names[workload]} | " + " | ".join(cols) + " |")
        print("|---|" + "---|" * len(cols))
        print("| wall s | " + " | ".join(f"{med(walls[workload, c]):.2f} ({min(walls[workload, c]):.2f})"
                                         for c in cols) + " |")
        print("| × docker run (median of the rounds' ratios) | 1.00 | " +
              " | ".join(f"{med(ratios[workload, c]):.2f}" for c in cols[1:]) + " |")
        print("| − docker run, s | 0.00 | " +
              " | ".join(f"{med(walls[workload, c]) - med(walls[workload, 'docker run']):+.2f}"
                         for c in cols[1:]) + " |")
        keys = ["submit", "fetch", "unpack", "run", "pack", "upload", "rest"]
        print()
        print(f"| {names[workload]}: brenlo phases, median s | " + " | ".join(keys) + " | path |")
        print("|---|" + "---|" * (len(keys) + 1))
        for c in COLUMNS[workload]:
            ps = phases[workload, c]
            paths = sorted({p["path"] for p in ps})
            print(f"| {c} | " + " | ".join(f"{med([p.get(k, 0.0) for p in ps]):.2f}" for k in keys) +
                  f" | {' / '.join(paths)} |")
    fb = med(walls["big", "docker run"])
    fs_ = med(walls["small", "docker run"])
    met = lambda ok: "met" if ok else "NOT met"  # noqa: E731
    print()
    print("targets:")
    for c, bound in (("second", 0.5), ("third", 0.5), ("apart", 0.25)):
        b = med(walls["big", c])
        print(f"  198 MB edited, {c}: {b:.2f} s vs docker run {fb:.2f} s + {bound} -> {met(b <= fb + bound)}")
    for c in COLUMNS["small"]:
        s = med(walls["small", c])
        print(f"  20,000 files, {c}: {s / fs_:.2f}x docker run -> {met(s <= 1.5 * fs_)}")
    for w in WORKLOADS:
        sw = med(walls[w, "ssh warm"])
        worst = max(COLUMNS[w][1:], key=lambda c: med(walls[w, c]))
        print(f"  {names[w]}: slowest repeat ({worst}) {med(walls[w, worst]):.2f} s vs rsync + ssh warm "
              f"{sw:.2f} s -> {met(med(walls[w, worst]) < sw)}")
finally:
    # The engine is shared: back on every core first (removing the work
    # folder may take a while).
    for pid in engine_pinned:
        subprocess.run(["taskset", "-a", "-p", "-c", f"0-{os.cpu_count() - 1}", pid], capture_output=True)
    kit.stop_all()
PY
