#!/usr/bin/env bash
# Moving projects, side by side in one run: packing the 198 MB project with
# `zip -r`, `zip -0` and brenlo's packer (bench/client_pack_bench), and two
# whole tasks through `docker run` alone, rsync + `ssh docker run` + rsync
# back (cold: a fresh target directory; warm: the target already synced; a
# private sshd on 127.0.0.1) and brenlo (server, runner and `brenlo run`):
#   big:   198 MB in 2,000 files (half text, half random bytes); the program
#          writes one 10 MB file, which comes back;
#   small: 20,000 small files; the program prints one line.
# brenlo runs twice per round on the same project: "brenlo first" with the
# server's content store and the client's upload index emptied (everything
# is sent), then "brenlo" with nothing changed. A third table edits one small
# file of the 198 MB project before each run (docker run, rsync + ssh warm,
# brenlo) and counts the bytes each client sends: rsync's own count for its
# upload, a counting relay in front of brenlo's server for brenlo.
# The number of packing workers follows BRENLO_WORKERS (default: one per
# core); run once more with BRENLO_WORKERS=2 for a two-core machine's figures.
# Usage: bench/transfer_side_by_side.sh [BUILD_DIR] [REPEATS]   (REPEATS: 3)
# Needs what bench/side_by_side.sh needs, and bench/client_pack_bench built.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
repeats=${2:-3}
for exe in server/server runner/runner client/brenlo bench/client_pack_bench; do
  [ -x "$build/$exe" ] || { echo "bench/transfer_side_by_side.sh: $build/$exe missing; build it first" \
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
    echo "bench/transfer_side_by_side.sh: needs openssh-server and rsync (apt-get install openssh-server rsync, as root)" >&2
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
import os, re, select, shlex, shutil, signal, socket, statistics, subprocess, sys, tempfile, threading, time, uuid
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


MB = 1 << 20
WORKLOADS = {
    "big": "import os\nwith open('out.bin', 'wb') as f:\n    f.write(os.urandom(10 * 1024 * 1024))\nprint('hello')\n",
    "small": "print('hello')\n",
}


def timed(cmd, cwd=None, run_env=None):
    r = subprocess.run(cmd, cwd=cwd, env=run_env, capture_output=True, stdin=subprocess.DEVNULL, timeout=RUN_TIMEOUT)
    if r.returncode != 0:
        raise RuntimeError(f"{shlex.join(cmd)} exited with {r.returncode}: {r.stderr.decode(errors='replace')[-2000:]}")
    return r.stdout


def docker_args(folder):
    return ["docker", "run", "--rm", "--name", container_name(), "-v", f"{folder}:/workspace", "-w", "/workspace",
            IMAGE, "python", "main.py"]


def make_project(p, workload):
    p.mkdir(parents=True)
    (p / "main.py").write_text(WORKLOADS[workload])
    if workload == "big":
        line = b"".join(b"%06d the quick brown fox jumps over the lazy dog\n" % i for i in range(2100))
        for i in range(2000):
            d = p / f"d{i % 20}"
            d.mkdir(exist_ok=True)
            data = line[:99 * 1024] if i % 2 == 0 else os.urandom(99 * 1024)
            (d / f"f{i}.{'txt' if i % 2 == 0 else 'bin'}").write_bytes(data)
    else:
        for i in range(20000):
            d = p / f"d{i % 100}"
            d.mkdir(exist_ok=True)
            (d / f"f{i}.txt").write_text(f"small file {i}\n" * 4)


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


# ---- brenlo: server, runner, client ----
brenlo_exe = build / "client/brenlo"


def start_brenlo():
    folder = work / "srv"
    folder.mkdir()
    shutil.copy2(build / "server/server", folder / "server")  # its task folder lives beside it
    subprocess.run([str(folder / "server"), "token-add", "bench"], env=env, check=True, capture_output=True)
    port = free_port()
    server_port[0] = port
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


WAYS = ["docker run", "ssh cold", "ssh warm", "brenlo first", "brenlo"]
EDIT_WAYS = ["docker run", "ssh warm", "brenlo"]
sent = {"rsync": 0}


def folder_of(way):
    return "brenlo" if way.startswith("brenlo") else way.replace(" ", "-")


class CountingRelay:
    """Relays TCP connections to `port`, counting the bytes clients send."""

    def __init__(self, port):
        self.port, self.sent = port, 0
        self.lock = threading.Lock()
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self.listener.getsockname()[1]}"
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            upstream = socket.create_connection(("127.0.0.1", self.port))
            threading.Thread(target=self.pump, args=(conn, upstream, True), daemon=True).start()
            threading.Thread(target=self.pump, args=(upstream, conn, False), daemon=True).start()

    def pump(self, src, dst, count):
        try:
            while True:
                data = src.recv(1 << 20)
                if not data:
                    break
                if count:
                    with self.lock:
                        self.sent += len(data)
                dst.sendall(data)
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass


server_port = [0]


def run_way(way, workload, edit=False):
    project = work / "projects" / workload / folder_of(way)
    target = work / "remote" / workload / folder_of(way)
    if way == "ssh cold" and target.exists():
        shutil.rmtree(target)
    if way == "brenlo first":
        shutil.rmtree(work / "srv" / "tasks" / "content", ignore_errors=True)
        (home / ".tarnwick" / "upload_index.json").unlink(missing_ok=True)
    (project / "out.bin").unlink(missing_ok=True)
    if edit:
        with open(project / "d0" / "f0.txt", "ab") as f:
            f.write(b"one more line %d\n" % time.time_ns())
    start = time.time()
    if way == "docker run":
        out = timed(docker_args(project))
    elif way.startswith("ssh"):
        out = ssh_way(project, target)
    else:
        out = timed([str(brenlo_exe), "run", "main.py"], cwd=project, run_env=env)
    wall = time.time() - start
    assert b"hello" in out, out[-500:]
    if workload == "big":
        assert (project / "out.bin").stat().st_size == 10 * MB, "the new file did not come back"
    return wall


def ssh_way(project, target):
    rsh = shlex.join(["ssh", *ssh_opts])
    up = subprocess.run(["rsync", "-a", "--stats", "-e", rsh, f"{project}/", f"127.0.0.1:{target}/"], check=True,
                        timeout=RUN_TIMEOUT, stdin=subprocess.DEVNULL, capture_output=True, text=True).stdout
    found = re.search(r"Total bytes sent: ([\d,.]+)", up)
    sent["rsync"] = int(re.sub(r"[,.]", "", found.group(1))) if found else 0
    remote = shlex.join(docker_args(target))
    if os.environ.get("DOCKER_HOST"):
        remote = "DOCKER_HOST=" + shlex.quote(os.environ["DOCKER_HOST"]) + " " + remote
    out = timed(["ssh", *ssh_opts, "127.0.0.1", remote])
    subprocess.run(["rsync", "-a", "-e", rsh, f"127.0.0.1:{target}/", f"{project}/"], check=True,
                   timeout=RUN_TIMEOUT, stdin=subprocess.DEVNULL)
    return out


def stop_all():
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


def seconds(cmd, cwd=None):
    start = time.time()
    subprocess.run(cmd, cwd=cwd, check=True, capture_output=True, stdin=subprocess.DEVNULL, timeout=RUN_TIMEOUT)
    return time.time() - start


def fmt(values):
    return f"{statistics.median(values):.2f} ({min(values):.2f})"


try:
    start_sshd()
    start_brenlo()
    for workload in WORKLOADS:
        for folder in dict.fromkeys([folder_of(way) for way in WAYS] + ["pack"]):
            make_project(work / "projects" / workload / folder, workload)
        (work / "remote" / workload).mkdir(parents=True)
    for way in WAYS:  # warm-up: page cache, warm targets synced, the runner through a first task
        for workload in WORKLOADS:
            if way not in ("ssh cold", "brenlo first"):
                run_way(way, workload)
    workers = os.environ.get("BRENLO_WORKERS", f"{os.cpu_count()} (one per core)")
    pack = work / "projects" / "big" / "pack"
    zips = work / "zips"
    zips.mkdir()
    packing = {"zip -r": [], "zip -0": [], "brenlo": [], "unzip of zip -r's archive": []}
    sizes = {}
    for rep in range(repeats):
        for name, cmd in (("zip -r", ["zip", "-qr", str(zips / "r.zip"), "."]),
                          ("zip -0", ["zip", "-qr0", str(zips / "0.zip"), "."])):
            (zips / ("r.zip" if name == "zip -r" else "0.zip")).unlink(missing_ok=True)
            packing[name].append(seconds(cmd, cwd=pack))
        out = subprocess.run([str(build / "bench/client_pack_bench"), str(pack / "main.py")], capture_output=True,
                             text=True, check=True, env=env).stdout.split()
        packing["brenlo"].append(float(out[0]))
        sizes["brenlo"] = int(out[1])
    sizes["zip -r"] = (zips / "r.zip").stat().st_size
    sizes["zip -0"] = (zips / "0.zip").stat().st_size
    for rep in range(repeats):
        shutil.rmtree(zips / "x", ignore_errors=True)
        packing["unzip of zip -r's archive"].append(seconds(["unzip", "-qo", str(zips / "r.zip"), "-d", str(zips / "x")]))
    results = {(w, way): [] for w in WORKLOADS for way in WAYS}
    for workload in WORKLOADS:
        for rep in range(repeats):
            for way in WAYS:
                results[workload, way].append(run_way(way, workload))
        print(f"    {workload}: done", file=sys.stderr, flush=True)
    # One small file edited before each run; brenlo's client through the counting relay.
    relay = CountingRelay(server_port[0])
    subprocess.run([str(brenlo_exe), "login", "--token", "bench", "--server", relay.url], env=env, check=True,
                   capture_output=True)
    subprocess.run([str(brenlo_exe), "config", "--docker", IMAGE], env=env, check=True, capture_output=True)
    edited = {way: [] for way in EDIT_WAYS}
    edited_bytes = {way: [] for way in EDIT_WAYS}
    for rep in range(repeats):
        for way in EDIT_WAYS:
            relay.sent = 0
            edited[way].append(run_way(way, "big", edit=True))
            edited_bytes[way].append(sent["rsync"] if way == "ssh warm" else relay.sent if way == "brenlo" else 0)
    print("    edited: done", file=sys.stderr, flush=True)
    print()
    print(f"median (min) of {repeats} runs; {os.cpu_count()} cores, packing workers: {workers}")
    print("| packing the 198 MB project | wall s | archive MB |")
    print("|---|---|---|")
    for name, values in packing.items():
        size = sizes.get(name)
        print(f"| {name} | {fmt(values)} | {size / MB:.0f} |" if size else f"| {name} | {fmt(values)} | |")
    print()
    print("| workload | " + " | ".join(WAYS) + " |")
    print("|---|" + "---|" * len(WAYS))
    print("| 198 MB in 2,000 files, writes 10 MB, wall s | " +
          " | ".join(fmt(results["big", w]) for w in WAYS) + " |")
    print("| 20,000 small files, wall s | " + " | ".join(fmt(results["small", w]) for w in WAYS) + " |")
    print()
    print("| 198 MB project, one small file edited before each run | " + " | ".join(EDIT_WAYS) + " |")
    print("|---|" + "---|" * len(EDIT_WAYS))
    print("| wall s | " + " | ".join(fmt(edited[w]) for w in EDIT_WAYS) + " |")
    print("| bytes the client sends | – | " +
          " | ".join(f"{statistics.median(edited_bytes[w]):,.0f}" for w in EDIT_WAYS[1:]) + " |")
    med = lambda values: statistics.median(values)  # noqa: E731
    met = lambda ok: "met" if ok else "NOT met"  # noqa: E731
    bp, zp = med(packing["brenlo"]), med(packing["zip -0"])
    bb, bc, bw = med(results["big", "brenlo"]), med(results["big", "ssh cold"]), med(results["big", "ssh warm"])
    sb, sw = med(results["small", "brenlo"]), med(results["small", "ssh warm"])
    bf = med(results["big", "brenlo first"])
    eb, ew, ed = med(edited["brenlo"]), med(edited["ssh warm"]), med(edited["docker run"])
    ebytes = med(edited_bytes["brenlo"])
    print()
    print("targets:")
    print(f"  packing at least as fast as zip -0, still compressing: {bp / zp:.2f}x, "
          f"{sizes['brenlo'] / sizes['zip -0']:.2f} of zip -0's size -> {met(bp <= zp and sizes['brenlo'] < sizes['zip -0'])}")
    print(f"  198 MB task faster than rsync + ssh cold: {bb:.2f} s vs {bc:.2f} s -> {met(bb < bc)}")
    print(f"  198 MB task within 1.2x rsync + ssh warm: {bb / bw:.2f}x -> {met(bb <= 1.2 * bw)}")
    print(f"  20,000-file task faster than rsync + ssh warm: {sb:.2f} s vs {sw:.2f} s -> {met(sb < sw)}")
    print(f"  first run of the 198 MB task (all content sent): {bf:.2f} s; unchanged repeat {bb:.2f} s")
    print(f"  one file edited: brenlo sends under 1 MB: {ebytes:,.0f} bytes -> {met(ebytes < 1e6)}")
    print(f"  one file edited: within 0.5 s of docker run alone: {eb:.2f} s vs {ed:.2f} s -> {met(eb <= ed + 0.5)}")
    print(f"  one file edited: faster than rsync + ssh warm: {eb:.2f} s vs {ew:.2f} s -> {met(eb < ew)}")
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
