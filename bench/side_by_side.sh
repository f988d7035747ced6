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
for exe in server/server runner/runner client/brenlo; do
  [ -x "$build/$exe" ] || { echo "bench/side_by_side.sh: $build/$exe missing; build it first" \
                                 "(bash scripts/build.sh $build)" >&2; exit 1; }
done

if ! docker info >/dev/null 2>&1 || ! docker image inspect python:3.11-slim >/dev/null 2>&1; then
  bash "$root/scripts/docker-setup.sh"
fi

policy_made=""
child=""
cleanup() {
  # The benchmark program stops what it started on SIGTERM as on any end.
  if [ -n "$child" ] && kill -0 "$child" 2>/dev/null; then
    kill -TERM "$child" 2>/dev/null || true
    wait "$child" 2>/dev/null || true
  fi
  if [ -n "$policy_made" ]; then rm -f /usr/sbin/policy-rc.d; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if [ ! -x /usr/sbin/sshd ] || ! command -v rsync >/dev/null 2>&1; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "bench/side_by_side.sh: needs openssh-server and rsync (apt-get install openssh-server rsync, as root)" >&2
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
fi

echo "==> build $build (runner built $(date -r "$build/runner/runner" '+%F %T')), source tree HEAD now" \
     "$(git -C "$root" log -1 --format=%h 2>/dev/null || echo unknown), $repeats repeats"
/usr/bin/python3 - "$root" "$build" "$repeats" <<'PY' &
import os, select, shlex, shutil, signal, socket, statistics, subprocess, sys, tempfile, time, uuid
from pathlib import Path

root, build, repeats = Path(sys.argv[1]), Path(sys.argv[2]), int(sys.argv[3])
sys.path.insert(0, str(root / "tests" / "fixtures" / "runner"))
from runner_kit import point_store_at  # noqa: E402

IMAGE = "python:3.11-slim"
LINES = 100_000
BURST = 1_000_000  # lines the "burst" program writes at once: the relay, not print(), sets the pace
RUN_TIMEOUT = 300
work = Path(tempfile.mkdtemp(prefix="brenlo-sbs-"))
tag = "brenlo-sbs-" + uuid.uuid4().hex[:8]  # names of the containers this run starts
home = work / "home"
home.mkdir()
env = dict(os.environ, HOME=str(home))
procs = []
ssh_master = []
runs = 0


def stop_on(signum, frame):
    raise SystemExit(128 + signum)


signal.signal(signal.SIGTERM, stop_on)
signal.signal(signal.SIGHUP, stop_on)
signal.signal(signal.SIGINT, signal.default_int_handler)  # and not ignored in what this starts


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, what):
    for _ in range(250):
        if proc.poll() is not None:
            break
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError(f"{what} did not start")


def container_name():
    global runs
    runs += 1
    return f"{tag}-{runs}"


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


def docker_args(folder):
    return ["docker", "run", "--rm", "--name", container_name(), "-v", f"{folder}:/workspace", "-w", "/workspace",
            IMAGE, "python", "main.py"]


# ---- the private sshd ----
ssh_dir = work / "ssh"
ssh_opts = []


def start_sshd():
    ssh_dir.mkdir(mode=0o700)
    for name in ("host_key", "user_key"):
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(ssh_dir / name)], check=True)
    shutil.copy(ssh_dir / "user_key.pub", ssh_dir / "authorized_keys")
    (ssh_dir / "authorized_keys").chmod(0o600)
    port = free_port()
    user = subprocess.run(["id", "-un"], capture_output=True, text=True, check=True).stdout.strip()
    # StrictModes off: the key files sit under the world-writable /tmp.
    (ssh_dir / "sshd_config").write_text(f"""Port {port}
ListenAddress 127.0.0.1
HostKey {ssh_dir / 'host_key'}
AuthorizedKeysFile {ssh_dir / 'authorized_keys'}
PidFile {ssh_dir / 'sshd.pid'}
AllowUsers {user}
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
StrictModes no
UsePAM no
X11Forwarding no
AllowTcpForwarding no
PrintMotd no
LogLevel ERROR
""")
    if os.geteuid() == 0:
        Path("/run/sshd").mkdir(mode=0o755, exist_ok=True)  # its privilege separation directory
    log = open(ssh_dir / "sshd.log", "wb")
    p = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", str(ssh_dir / "sshd_config")],
                         stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    procs.append(p)
    wait_port(port, p, "sshd")
    ssh_opts[:] = ["-F", "/dev/null", "-p", str(port), "-i", str(ssh_dir / "user_key"), "-o", "IdentitiesOnly=yes",
                   "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                   "-o", "LogLevel=ERROR"]


SHARED = ["-o", "ControlMaster=auto", "-o", "ControlPersist=600", "-o", "ControlPath=" + str(work / "cm-%C")]


def ssh_way(project, target, shared):
    """rsync up, ssh docker run, rsync back: returns the chunks of ssh's stdout."""
    opts = ssh_opts + (SHARED if shared else [])
    rsh = shlex.join(["ssh", *opts])
    subprocess.run(["rsync", "-a", "-e", rsh, f"{project}/", f"127.0.0.1:{target}/"], check=True,
                   timeout=RUN_TIMEOUT, stdin=subprocess.DEVNULL)
    remote = shlex.join(docker_args(target))
    if os.environ.get("DOCKER_HOST"):
        remote = "DOCKER_HOST=" + shlex.quote(os.environ["DOCKER_HOST"]) + " " + remote
    chunks = timed(["ssh", *opts, "127.0.0.1", remote])
    subprocess.run(["rsync", "-a", "-e", rsh, f"127.0.0.1:{target}/", f"{project}/"], check=True,
                   timeout=RUN_TIMEOUT, stdin=subprocess.DEVNULL)
    return chunks


# ---- brenlo: server, runner, client ----
brenlo_exe = build / "client/brenlo"


def start_brenlo():
    folder = work / "srv"
    folder.mkdir()
    shutil.copy2(build / "server/server", folder / "server")  # its task folder lives beside it
    subprocess.run([str(folder / "server"), "token-add", "bench"], env=env, check=True, capture_output=True)
    port = free_port()
    url = f"http://127.0.0.1:{port}"
    p = subprocess.Popen([str(folder / "server"), "server", "--host", "127.0.0.1", "--port", str(port)],
                         env=env, stdout=open(work / "server.log", "wb"), stderr=subprocess.STDOUT,
                         stdin=subprocess.DEVNULL)
    procs.append(p)
    wait_port(port, p, "server")
    point_store_at(home, url)
    tmp = work / "runner-tmp"
    tmp.mkdir()
    p = subprocess.Popen([str(build / "runner/runner"), "--token", "bench"], env=dict(env, TMPDIR=str(tmp)),
                         stdout=open(work / "runner.log", "wb"), stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    procs.append(p)
    subprocess.run([str(brenlo_exe), "login", "--token", "bench", "--server", url], env=env, check=True,
                   capture_output=True)
    subprocess.run([str(brenlo_exe), "config", "--docker", IMAGE], env=env, check=True, capture_output=True)


WAYS = ["docker run", "ssh cold", "ssh warm", "ssh shared", "brenlo"]


def run_way(way, workload, rep):
    """One measurement: (wall seconds, program lines with arrival times)."""
    project = work / "projects" / workload / way.replace(" ", "-")
    target = work / "remote" / workload / way.replace(" ", "-")
    if way == "ssh cold" and target.exists():
        shutil.rmtree(target)
    start = time.time()
    if way == "docker run":
        chunks = timed(docker_args(project))
    elif way == "ssh cold":
        chunks = ssh_way(project, target, shared=False)
    elif way == "ssh warm":
        chunks = ssh_way(project, target, shared=False)
    elif way == "ssh shared":
        chunks = ssh_way(project, target, shared=True)
    else:
        chunks = timed([str(brenlo_exe), "run", "main.py"], cwd=project, run_env=env)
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


def stop_all():
    if ssh_master:
        subprocess.run(["ssh", *ssh_opts, *SHARED, "-O", "exit", "127.0.0.1"], capture_output=True, timeout=30)
    for p in reversed(procs):
        if p.poll() is None:
            p.send_signal(signal.SIGINT if p.args[0] != "/usr/sbin/sshd" else signal.SIGTERM)
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
    left = subprocess.run(["docker", "ps", "-aq", "--filter", f"name={tag}"], capture_output=True, text=True).stdout
    if left.split():
        subprocess.run(["docker", "rm", "-f", *left.split()], capture_output=True)


def fmt(values, scale=1.0, digits=2):
    if not values:
        return "—"
    return f"{statistics.median(values) * scale:.{digits}f} ({min(values) * scale:.{digits}f})"


try:
    start_sshd()
    # The shared connection, opened once; the "ssh shared" way's steps all go through it.
    subprocess.run(["ssh", *ssh_opts, *SHARED, "-fN", "127.0.0.1"], check=True,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
    ssh_master.append(True)
    start_brenlo()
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
    stop_all()
    shutil.rmtree(work, ignore_errors=True)
PY
child=$!
set +e
wait "$child"
rc=$?
child=""
exit "$rc"
