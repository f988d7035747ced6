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
# server's content store, the client's upload index and the runner's content
# cache emptied, then "brenlo" with nothing changed, after untimed runs that
# let the runner's cache fill from a whole archive and its work directory be
# kept, as for a project run again and again (the runner fills its cache
# once a task has run, and the next task stops the fill); "brenlo whole"
# sends the whole archive, as to a server of the
# original protocol (a relay answers /submit_manifest and /submit_content
# with 404). A third table edits one small file of the 198 MB project before
# each run (docker run, rsync + ssh warm, brenlo; after one warm-up round
# and, for brenlo, the same untimed runs)
# and counts the bytes each client sends: rsync's own count for its upload,
# a counting relay in front of brenlo's server for brenlo.
# Every way runs the same image (python:3.11-slim): each brenlo client is
# logged in once, with that image set, before anything is timed. A table of
# paths says what each brenlo run did, from the client's standard-error
# notices and the runner's console: sent whole or by content, fetched whole
# (with the cache filled after it) or by content, and in the work directory
# the runner kept from the task before or a new one; where two brenlo columns
# took the same path, it says so.
# The number of packing workers follows BRENLO_WORKERS (default: one per
# core); run once more with BRENLO_WORKERS=2 for a two-core machine's figures.
# Usage: bench/transfer_side_by_side.sh [BUILD_DIR] [REPEATS]   (REPEATS: 3)
# Needs what bench/side_by_side.sh needs, and bench/client_pack_bench built.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
repeats=${2:-3}
. "$root/bench/lib/prepare.sh"
bench_prepare "$build" "$repeats" server/server runner/runner client/brenlo bench/client_pack_bench
bench_run_python "$root" "$build" "$repeats" <<'PY'
import collections, os, re, shlex, shutil, socket, statistics, subprocess, sys, threading, time
from pathlib import Path

from bench_kit import IMAGE, RUN_TIMEOUT, WORKLOADS, Bench, make_project, stop_on_signals

root, build, repeats = Path(sys.argv[1]), Path(sys.argv[2]), int(sys.argv[3])

kit = Bench(build, "brenlo-sbs-")
work, env = kit.work, kit.env
stop_on_signals()

MB = 1 << 20


def completed(cmd, cwd=None, run_env=None):
    r = subprocess.run(cmd, cwd=cwd, env=run_env, capture_output=True, stdin=subprocess.DEVNULL, timeout=RUN_TIMEOUT)
    if r.returncode != 0:
        raise RuntimeError(f"{shlex.join(cmd)} exited with {r.returncode}: {r.stderr.decode(errors='replace')[-2000:]}")
    return r


def timed(cmd, cwd=None, run_env=None):
    return completed(cmd, cwd, run_env).stdout


class Client:
    """A brenlo client with a HOME of its own, logged in once to `url` with the
    image every way runs; `home` may be the runner's (its content cache)."""

    def __init__(self, home, url):
        self.home, self.url = Path(home), url
        self.home.mkdir(exist_ok=True)
        self.env = dict(env, HOME=str(self.home))
        self.login(url)

    def login(self, url):
        self.url = url
        for args in (["login", "--token", "bench", "--server", url], ["config", "--docker", IMAGE]):
            completed([str(kit.brenlo_exe), *args], run_env=self.env)
        shown = completed([str(kit.brenlo_exe), "config", "--show"], run_env=self.env).stdout.decode(errors="replace")
        assert f'"docker_image": "{IMAGE}"' in shown, f"the client's image is not {IMAGE}: {shown}"


class RunnerConsole:
    """What the runner printed for each task, read from its log."""

    def __init__(self, log):
        self.log, self.at, self.last_dir = Path(log), 0, None

    def skip(self):
        self.at = self.log.stat().st_size

    def path(self):
        """The path the task since skip() took: how the runner fetched its
        project and whether it ran in the work directory the last task left."""
        text = self.log.read_bytes()[self.at:].decode(errors="replace")
        self.at += len(text.encode())
        dirs = re.findall(r"📦 Archive extracted to: (\S+)", text)
        assert len(dirs) == 1, f"not one task in the runner's console: {text[-2000:]}"
        by_content = re.search(r"📦 Fetched ([\d,]+) of ([\d,]+) files", text)
        if by_content:
            fetched = f"fetched by content ({by_content.group(1)} of {by_content.group(2)} files)"
        elif "📦 Fetched the whole archive" in text:
            fetched = "fetched whole, cache filled after"
        else:
            fetched = "fetched whole"
        if "Unpacking the project from the content cache failed" in text:
            fetched += ", unpacking from the cache failed"
        kept = "kept work dir" if dirs[0] == self.last_dir else "new work dir"
        self.last_dir = dirs[0]
        return f"{fetched}, {kept}"


def sent_path(stderr):
    found = re.search(r"📦 Sent ([\d,]+) of ([\d,]+) files", stderr.decode(errors="replace"))
    return f"sent by content ({found.group(1)} of {found.group(2)} files)" if found else "sent whole"


WAYS = ["docker run", "ssh cold", "ssh warm", "brenlo whole", "brenlo first", "brenlo"]
EDIT_WAYS = ["docker run", "ssh warm", "brenlo"]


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


class WholeRelay(CountingRelay):
    """A counting relay that answers /submit_manifest and /submit_content with
    404, as a server of the original protocol does: the client sends the whole
    project."""

    def accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        head = b""
        while b"\r\n\r\n" not in head:
            data = conn.recv(65536)
            if not data:
                conn.close()
                return
            head += data
        if not head.startswith((b"POST /submit_manifest", b"POST /submit_content")):
            upstream = socket.create_connection(("127.0.0.1", self.port))
            upstream.sendall(head)
            threading.Thread(target=self.pump, args=(conn, upstream, True), daemon=True).start()
            threading.Thread(target=self.pump, args=(upstream, conn, False), daemon=True).start()
            return
        headers, _, body = head.partition(b"\r\n\r\n")
        length = next((int(line.split(b":", 1)[1]) for line in headers.split(b"\r\n")
                       if line.lower().startswith(b"content-length:")), 0)
        if b"100-continue" in headers.lower():
            conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        while len(body) < length:
            data = conn.recv(65536)
            if not data:
                break
            body += data
        conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        conn.close()


def run_way(way, workload, edit=False, paths=None):
    """The run's wall time; for a brenlo way, the path it took is added to
    `paths` (a Counter)."""
    project = work / "projects" / workload / folder_of(way)
    target = work / "remote" / workload / folder_of(way)
    if way == "ssh cold" and target.exists():
        shutil.rmtree(target)
    if way == "brenlo first":
        shutil.rmtree(work / "srv" / "tasks" / "content", ignore_errors=True)
        (kit.home / ".tarnwick" / "upload_index.json").unlink(missing_ok=True)
        shutil.rmtree(kit.home / ".tarnwick" / "content-cache", ignore_errors=True)
    (project / "out.bin").unlink(missing_ok=True)
    if edit:
        with open(project / "d0" / "f0.txt", "ab") as f:
            f.write(b"one more line %d\n" % time.time_ns())
    client = whole_client if way == "brenlo whole" else main_client
    if way.startswith("brenlo"):
        runner_console.skip()
    start = time.time()
    if way == "docker run":
        out = timed(kit.docker_args(project))
    elif way.startswith("ssh"):
        out = kit.ssh_way(project, target, timed)
    else:
        r = completed([str(kit.brenlo_exe), "run", "main.py"], cwd=project, run_env=client.env)
        out = r.stdout
    wall = time.time() - start
    if way.startswith("brenlo"):
        path = sent_path(r.stderr) + "; " + runner_console.path()
        if paths is not None:
            paths[path] += 1
    assert b"hello" in out, out[-500:]
    if workload == "big":
        assert (project / "out.bin").stat().st_size == 10 * MB, "the new file did not come back"
    return wall


def cache_entries():
    root = kit.home / ".tarnwick" / "content-cache"
    return sum(1 for p in root.rglob("*") if re.fullmatch(r"[0-9a-f]{64}", p.name)) if root.exists() else 0


def wait_cache_settled():
    """Returns once the runner's cache has not grown for 2 s (its fill is done)."""
    last, since, deadline = -1, time.time(), time.time() + RUN_TIMEOUT
    while time.time() < deadline:
        n = cache_entries()
        if n != last:
            last, since = n, time.time()
        elif time.time() - since >= 2:
            return
        time.sleep(0.2)


def settle(workload, edit=False):
    """Untimed brenlo runs until one is fetched by content (its work directory
    kept for the next), each after the cache fill the last one started; none
    more once a run is sent whole (such a project always is)."""
    for _ in range(3):
        took = collections.Counter()
        run_way("brenlo", workload, edit=edit, paths=took)
        path = next(iter(took))
        if path.startswith("sent whole") or "fetched by content" in path:
            return
        wait_cache_settled()


def seconds(cmd, cwd=None):
    start = time.time()
    subprocess.run(cmd, cwd=cwd, check=True, capture_output=True, stdin=subprocess.DEVNULL, timeout=RUN_TIMEOUT)
    return time.time() - start


def fmt(values):
    return f"{statistics.median(values):.2f} ({min(values):.2f})"


try:
    kit.start_sshd()
    server_url = kit.start_brenlo()
    whole = WholeRelay(kit.server_port)
    # Logged in once each, outside any timed region; the main client shares
    # the runner's HOME (its content cache, emptied for "brenlo first").
    main_client = Client(kit.home, server_url)
    whole_client = Client(work / "home-whole", whole.url)
    runner_console = RunnerConsole(work / "runner.log")
    for workload in WORKLOADS:
        for folder in dict.fromkeys([folder_of(way) for way in WAYS] + ["pack"]):
            make_project(work / "projects" / workload / folder, workload)
        (work / "remote" / workload).mkdir(parents=True)
    for way in WAYS:  # warm-up: page cache, warm targets synced, the runner through a first task
        for workload in WORKLOADS:
            if way not in ("ssh cold", "brenlo first", "brenlo whole"):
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
    paths = {(w, way): collections.Counter() for w in WORKLOADS for way in WAYS}
    for workload in WORKLOADS:
        for rep in range(repeats):
            for way in WAYS:
                if way == "brenlo":
                    settle(workload)
                results[workload, way].append(run_way(way, workload, paths=paths[workload, way]))
        print(f"    {workload}: done", file=sys.stderr, flush=True)
    # One small file edited before each run; brenlo's client through the counting relay.
    relay = CountingRelay(kit.server_port)
    main_client.login(relay.url)
    edited = {way: [] for way in EDIT_WAYS}
    edited_bytes = {way: [] for way in EDIT_WAYS}
    # The small table's first runs emptied the server's content store, the
    # client's upload index and the runner's cache: a first run and the one
    # after it (which syncs what the first left unsynced) go before, so that
    # every run measured is a run after an edit.
    for way in EDIT_WAYS + ["brenlo"]:
        run_way(way, "big", edit=True)
    settle("big", edit=True)
    edited_paths = collections.Counter()
    for rep in range(repeats):
        for way in EDIT_WAYS:
            relay.sent = 0
            edited[way].append(run_way(way, "big", edit=True, paths=edited_paths if way == "brenlo" else None))
            edited_bytes[way].append(kit.rsync_sent if way == "ssh warm" else relay.sent if way == "brenlo" else 0)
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
    print()
    print("| path each brenlo run took (runs) | workload | way |")
    print("|---|---|---|")
    names = {"big": "198 MB in 2,000 files", "small": "20,000 small files"}
    for workload in WORKLOADS:
        for way in WAYS:
            for path, n in paths.get((workload, way), {}).items():
                print(f"| {path} ({n}) | {names[workload]} | {way} |")
    for path, n in edited_paths.items():
        print(f"| {path} ({n}) | 198 MB, one small file edited | brenlo |")
    for w in WORKLOADS:
        for a, b in (("brenlo whole", "brenlo first"), ("brenlo first", "brenlo")):
            if paths[w, a].keys() == paths[w, b].keys():
                print(f"  {names[w]}: \"{a}\" and \"{b}\" took the same path: their columns measure the same thing")
    took = lambda w, way: " / ".join(paths[w, way])  # noqa: E731
    first_path = {w: took(w, "brenlo first") for w in WORKLOADS}
    med = lambda values: statistics.median(values)  # noqa: E731
    met = lambda ok: "met" if ok else "NOT met"  # noqa: E731
    bp, zp = med(packing["brenlo"]), med(packing["zip -0"])
    bb, bc, bw = med(results["big", "brenlo"]), med(results["big", "ssh cold"]), med(results["big", "ssh warm"])
    sb, sw = med(results["small", "brenlo"]), med(results["small", "ssh warm"])
    bf, sf = med(results["big", "brenlo first"]), med(results["small", "brenlo first"])
    bwh = med(results["big", "brenlo whole"])
    eb, ew, ed = med(edited["brenlo"]), med(edited["ssh warm"]), med(edited["docker run"])
    ebytes = med(edited_bytes["brenlo"])
    print()
    print("targets:")
    print(f"  packing at least as fast as zip -0, still compressing: {bp / zp:.2f}x, "
          f"{sizes['brenlo'] / sizes['zip -0']:.2f} of zip -0's size -> {met(bp <= zp and sizes['brenlo'] < sizes['zip -0'])}")
    print(f"  (brenlo, 198 MB: {took('big', 'brenlo')}; 20,000 files: {took('small', 'brenlo')})")
    print(f"  198 MB task faster than rsync + ssh cold: {bb:.2f} s vs {bc:.2f} s -> {met(bb < bc)}")
    print(f"  198 MB task within 1.2x rsync + ssh warm: {bb / bw:.2f}x -> {met(bb <= 1.2 * bw)}")
    print(f"  20,000-file task faster than rsync + ssh warm: {sb:.2f} s vs {sw:.2f} s -> {met(sb < sw)}")
    print(f"  first runs (stores emptied): 198 MB {bf:.2f} s ({first_path['big']}), "
          f"20,000 files {sf:.2f} s ({first_path['small']}); unchanged repeats above")
    print(f"  first 198 MB run ({first_path['big']}) no slower than brenlo whole ({took('big', 'brenlo whole')}): "
          f"{bf:.2f} s vs {bwh:.2f} s -> {met(bf <= bwh)}")
    print(f"  first 20,000-file run faster than rsync + ssh warm: {sf:.2f} s vs {sw:.2f} s -> {met(sf < sw)}")
    print(f"  one file edited: brenlo sends under 1 MB: {ebytes:,.0f} bytes -> {met(ebytes < 1e6)}")
    print(f"  one file edited: within 0.5 s of docker run alone: {eb:.2f} s vs {ed:.2f} s -> {met(eb <= ed + 0.5)}")
    print(f"  one file edited: faster than rsync + ssh warm: {eb:.2f} s vs {ew:.2f} s -> {met(eb < ew)}")
finally:
    kit.stop_all()
PY
