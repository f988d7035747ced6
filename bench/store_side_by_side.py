#!/usr/bin/python3
"""Side by side, in one run: one server on the file store, one on the
PostgreSQL store (a cluster of this script's own, as in the tests), and two
servers on one database. Each gets the same rounds, alternating:
  - submissions per second (one kept-alive connection, one after another);
  - /get_task latency p50/p99 (each taking a queued task);
  - relayed lines per second (posts of 100 lines each, one after another;
    then RUNNERS runners at once, each posting to a task of its own);
  - stream-line latency p50/p99: a line posted, then the time until a live
    stream has it (on the same server; for the pair, posted on one and
    streamed from the other).
Prints the median of the rounds and the database store's ratio to the files.
Then one server against two on one database behind haproxy (leastconn), each
server capped at CAP connections (--max-connections, standing in for what one
machine holds): HOLD connections a server opened through haproxy, half long-polling
runners (POST /get_task, "Prefer: wait=60"), half streams of a running task;
how many are held (not refused "Server busy"), and with them held how many
short requests through haproxy (posts of one line) are served and their
p50/p99. (A line posted on one server until a stream on the other has it
is the "postgres x2" column above.)
The cluster runs with PostgreSQL's defaults for durability (fsync on,
synchronous_commit on); the database store commits runner lines without
waiting for the disk, as the file store syncs them in batches.
Usage: bench/store_side_by_side.py [BUILD_DIR] [ROUNDS] [--no-pair]"""

import glob
import http.client
import json
import os
import pwd
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import uuid
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
ARGS = [a for a in sys.argv[1:] if not a.startswith("--")]
BUILD = Path(ARGS[0] if ARGS else ROOT / "build").resolve()
ROUNDS = int(ARGS[1]) if len(ARGS) > 1 else 3
PAIR = "--no-pair" not in sys.argv
CAP = 300
HOLD = CAP - 40  # a server's share
N_SUBMIT = 300
N_POSTS = 200
LINES_PER_POST = 100
N_LATENCY = 100
RUNNERS = 8


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Cluster:
    def __init__(self, work):
        found = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"))
        if not found:
            sys.exit("PostgreSQL is not installed (scripts/setup.sh installs it)")
        self.bin = os.path.dirname(found[-1])
        # Its own directory: the `postgres` user cannot enter the bench's.
        self.dir = tempfile.mkdtemp(prefix="brenlo-bench-pg-")
        self.as_user = []
        if os.geteuid() == 0:
            account = pwd.getpwnam("postgres")
            os.chown(self.dir, account.pw_uid, account.pw_gid)
            self.as_user = ["runuser", "-u", "postgres", "--"]
        data = os.path.join(self.dir, "data")
        self.run("initdb", "-D", data, "-A", "trust", "-U", "postgres", "-E", "UTF8", "--no-sync")
        self.run("pg_ctl", "-D", data, "-l", os.path.join(self.dir, "log"), "-w", "-o",
                 f"-c listen_addresses='' -k {self.dir} -p 5432 -c max_connections=300", "start")
        self.data = data
        self.count = 0

    def run(self, tool, *args):
        subprocess.run([*self.as_user, f"{self.bin}/{tool}", *args], check=True, capture_output=True)

    def database(self):
        self.count += 1
        name = f"bench_{self.count}"
        self.run("psql", "-h", self.dir, "-U", "postgres", "-d", "postgres", "-c", f"CREATE DATABASE {name}")
        return f"postgresql:///{name}?host={self.dir}&port=5432&user=postgres"

    def settings(self):
        out = subprocess.run([*self.as_user, f"{self.bin}/psql", "-h", self.dir, "-U", "postgres", "-d", "postgres",
                              "-At", "-c", "SELECT version()", "-c", "SHOW fsync", "-c", "SHOW synchronous_commit"],
                             check=True, capture_output=True, text=True).stdout.split("\n")
        return f"{out[0].split(' on ')[0]}, fsync={out[1]}, synchronous_commit={out[2]}"

    def stop(self):
        self.run("pg_ctl", "-D", self.data, "-m", "fast", "-w", "stop")
        shutil.rmtree(self.dir, ignore_errors=True)


class Servers:
    """One or two servers on one store (files, or a database) and one task directory."""

    def __init__(self, work, name, store=None, count=1, extra=()):
        self.folder = work / name
        home = self.folder / "home"
        os.makedirs(home)
        self.env = dict(os.environ, HOME=str(home))
        exe = str(BUILD / "server" / "server")
        store_args = ["--store", store] if store else []
        subprocess.run([exe, "token-add", "tok", *store_args], env=self.env, check=True, capture_output=True)
        self.procs, self.ports = [], []
        for _ in range(count):
            port = free_port()
            self.procs.append(subprocess.Popen(
                [exe, "server", "--quiet", "--host", "127.0.0.1", "--port", str(port),
                 "--tasks-dir", str(self.folder / "tasks"), *store_args, *extra],
                env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            self.ports.append(port)
        for port in self.ports:
            for _ in range(200):
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                    break
                except OSError:
                    time.sleep(0.05)

    def stop(self):
        for p in self.procs:
            p.terminate()
            p.wait()


def form():
    boundary = uuid.uuid4().hex
    body = b""
    for name, value in (("token", "tok"), ("entry", "main.py")):
        body += f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n{value}\r\n'.encode()
    body += (f'--{boundary}\r\nContent-Disposition: form-data; name="archive"; filename="p.zip"\r\n'
             "Content-Type: application/zip\r\n\r\n").encode() + b"PK\x05\x06" + b"\0" * 18 + \
        f"\r\n--{boundary}--\r\n".encode()
    return body, f"multipart/form-data; boundary={boundary}"


def post(conn, path, body, headers):
    conn.request("POST", path, body, headers)
    r = conn.getresponse()
    data = r.read()
    return r.status, data


def submit(conn):
    body, kind = form()
    status, data = post(conn, "/submit", body, {"Content-Type": kind})
    assert status == 200, data
    return json.loads(data)["task_id"]


POLL = json.dumps({"token": "tok"})


def one_round(servers):
    a = http.client.HTTPConnection("127.0.0.1", servers.ports[0])
    b = http.client.HTTPConnection("127.0.0.1", servers.ports[-1])
    start = time.monotonic()
    ids = [submit(a) for _ in range(N_SUBMIT)]
    submits = N_SUBMIT / (time.monotonic() - start)
    takes = []
    for _ in ids:
        t = time.monotonic()
        status, data = post(b, "/get_task", POLL, {"Content-Type": "application/json"})
        takes.append(time.monotonic() - t)
        assert json.loads(data)["task"], data
    task = ids[0]
    text = "\n".join(f"line {i} of a post" for i in range(LINES_PER_POST))
    start = time.monotonic()
    for i in range(N_POSTS):
        status, _ = post(a, f"/submit_output/{task}", json.dumps({"line": text}),
                         {"Content-Type": "application/json", "Brenlo-Line-Seq": str(i * LINES_PER_POST)})
        assert status == 204
    lines = N_POSTS * LINES_PER_POST / (time.monotonic() - start)
    # Several runners at once, each its own connection and task.
    def runner(task, out):
        c = http.client.HTTPConnection("127.0.0.1", servers.ports[0])
        for i in range(N_POSTS // RUNNERS):
            status, _ = post(c, f"/submit_output/{task}", json.dumps({"line": text}),
                             {"Content-Type": "application/json", "Brenlo-Line-Seq": str(i * LINES_PER_POST)})
            out.append(status)
        c.close()
    statuses = []
    threads = [threading.Thread(target=runner, args=(t, statuses)) for t in ids[2:2 + RUNNERS]]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    many = len(statuses) * LINES_PER_POST / (time.monotonic() - start)
    assert statuses == [204] * (N_POSTS // RUNNERS * RUNNERS), statuses
    # Latency: posts on a, a stream on b (the same server when there is one).
    task = ids[1]
    sock = socket.create_connection(("127.0.0.1", servers.ports[-1]))
    sock.sendall(f"GET /stream/{task} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    sock.settimeout(30)
    seen = bytearray()
    lat = []
    for i in range(N_LATENCY):
        marker = f"mark-{i}-{uuid.uuid4().hex}".encode()
        t = time.monotonic()
        post(a, f"/submit_output/{task}", json.dumps({"line": marker.decode()}),
             {"Content-Type": "application/json", "Brenlo-Line-Seq": str(i)})
        while marker not in seen:
            seen += sock.recv(65536)
        lat.append(time.monotonic() - t)
        del seen[:]
    sock.close()
    a.close()
    b.close()
    q = lambda xs, p: sorted(xs)[min(len(xs) - 1, int(len(xs) * p))] * 1000
    return {"submissions/s": submits, "get_task p50 ms": q(takes, 0.5), "get_task p99 ms": q(takes, 0.99),
            "lines/s": lines, f"lines/s, {RUNNERS} runners": many, "stream line p50 ms": q(lat, 0.5), "stream line p99 ms": q(lat, 0.99)}


class Haproxy:
    def __init__(self, folder, ports):
        self.port = free_port()
        config = folder / "haproxy.cfg"
        backends = "".join(f"    server s{i} 127.0.0.1:{p} check inter 1s\n" for i, p in enumerate(ports))
        config.write_text(f"""global
    maxconn 8000
defaults
    mode http
    timeout connect 5s
    timeout client 120s
    timeout server 120s
    timeout tunnel 1d
frontend brenlo
    bind 127.0.0.1:{self.port}
    default_backend servers
backend servers
    balance leastconn
    option httpchk GET /healthz
{backends}""")
        self.proc = subprocess.Popen(["haproxy", "-f", str(config), "-db"], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        for _ in range(200):
            try:
                c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=2)
                c.request("GET", "/healthz")
                if c.getresponse().status == 200:
                    break
            except OSError:
                pass
            time.sleep(0.1)

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def held_round(servers):
    """HOLD connections a server through haproxy, then short requests with them held."""
    proxy = Haproxy(servers.folder, servers.ports)
    try:
        c = http.client.HTTPConnection("127.0.0.1", proxy.port)
        task = submit(c)
        status, data = post(c, "/get_task", POLL, {"Content-Type": "application/json"})
        assert json.loads(data)["task"]["id"] == task, data
        socks = []
        poll = POLL.encode()
        for i in range(HOLD * len(servers.ports)):
            s = socket.create_connection(("127.0.0.1", proxy.port))
            if i % 2:
                s.sendall(f"GET /stream/{task} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            else:
                s.sendall(b"POST /get_task HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                          b"Prefer: wait=60\r\nContent-Length: " + str(len(poll)).encode() + b"\r\n\r\n" + poll)
            socks.append(s)
        time.sleep(3)
        held = 0
        for s in socks:
            s.setblocking(False)
            try:
                got = s.recv(65536)
            except BlockingIOError:
                got = None
            # A stream answers at once (200, chunked, nothing yet); a poll not at all.
            if got is None or (got.startswith(b"HTTP/1.1 200") and b"Server busy" not in got):
                held += 1
        lat = []
        for i in range(N_LATENCY):
            t = time.monotonic()
            try:
                status, _ = post(c, f"/submit_output/{task}", json.dumps({"line": f"held {i}"}),
                                 {"Content-Type": "application/json", "Brenlo-Line-Seq": str(i)})
            except (OSError, http.client.HTTPException):
                c.close()
                status = None
            if status == 204:
                lat.append(time.monotonic() - t)
        for s in socks:
            s.close()
        c.close()
    finally:
        proxy.stop()
    q = lambda xs, p: sorted(xs)[min(len(xs) - 1, int(len(xs) * p))] * 1000
    nan = float("nan")
    return {"held": held, f"posts served of {N_LATENCY}": len(lat), "post p50 ms": q(lat, 0.5) if lat else nan,
            "post p99 ms": q(lat, 0.99) if lat else nan}


def main():
    work = Path(tempfile.mkdtemp(prefix="brenlo-store-bench-"))
    cluster = Cluster(work)
    kinds = {"files": lambda n: Servers(work, f"files{n}"),
             "postgres": lambda n: Servers(work, f"pg{n}", cluster.database()),
             "postgres x2": lambda n: Servers(work, f"pair{n}", cluster.database(), count=2)}
    held_kinds = {"1 server": 1, "2 servers": 2} if PAIR and shutil.which("haproxy") else {}
    results = {k: [] for k in kinds}
    held = {k: [] for k in held_kinds}
    settings = cluster.settings()
    try:
        for r in range(ROUNDS):
            for kind, make in kinds.items():
                servers = make(r)
                try:
                    results[kind].append(one_round(servers))
                finally:
                    servers.stop()
            for kind, count in held_kinds.items():
                servers = Servers(work, f"held{count}-{r}", cluster.database(), count=count,
                                  extra=["--max-connections", str(CAP)])
                try:
                    held[kind].append(held_round(servers))
                finally:
                    servers.stop()
    finally:
        cluster.stop()
        shutil.rmtree(work, ignore_errors=True)
    print(f"database: {settings}")
    keys = list(results["files"][0])
    print(f"{'median of ' + str(ROUNDS) + ' rounds':<22}" + "".join(f"{k:>14}" for k in kinds) + f"{'pg/files':>10}")
    for key in keys:
        med = {k: statistics.median(r[key] for r in results[k]) for k in kinds}
        ratio = med["postgres"] / med["files"] if med["files"] else float("nan")
        print(f"{key:<22}" + "".join(f"{med[k]:>14.1f}" for k in kinds) + f"{ratio:>10.2f}")
    if held_kinds:
        print(f"\nbehind haproxy, {HOLD} connections a server tried, each server --max-connections {CAP}")
        print(f"{'median of ' + str(ROUNDS) + ' rounds':<22}" + "".join(f"{k:>14}" for k in held_kinds))
        for key in held["1 server"][0]:
            med = {k: statistics.median(r[key] for r in held[k]) for k in held_kinds}
            print(f"{key:<22}" + "".join(f"{med[k]:>14.1f}" for k in held_kinds))


if __name__ == "__main__":
    main()
