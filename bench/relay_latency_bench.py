"""Latency of a busy server under many held connections, side by side: each
server given is started in turn (limited to two cores with taskset) and made
to hold HOLD connections: half synthetic runners long-polling /get_task
("Prefer: wait=30"), half open streams of a task no runner may take (its
label is one no runner offers). Then TASKS tasks are submitted at once, each
followed by its stream (as `brenlo run` does); the parked runners that get
them fetch the project and relay LINES lines each at full speed (one POST
/submit_output a line, on a kept-alive connection, "Brenlo-Line-Seq"
counted), then "[TASK_DONE]". Measured: the hand-out latency (from sending
/submit to the runner holding the task), the line latency (from a line's
post to its arrival on the task's stream), p50 and p99 of each; the relay's
lines per second; the server's RSS and threads at their highest; then the
submissions per second of SUBMITTERS clients (tasks no runner takes), the
connections still held.

This machine caps a process at 20,000 open files (a hard limit), the
holders' processes and the server alike: 9,500 + 9,500 held rather than
10,000 + 10,000. A server that cannot hold them refuses the rest with 503
("held" says how many it kept); a server of one thread a connection is
given fewer (NAME=SERVER:HOLD) so that the relay's own connections fit.
Usage: relay_latency_bench.py NAME=SERVER[:HOLD]... [--hold N] [--tasks N] [--lines N]
"""

import argparse
import json
import multiprocessing
import os
import selectors
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from held_connections import TOKEN, HeldConnections, Server, proc_status  # noqa: E402

IDLE_LABEL = "bench-nobody"


def form(fields, archive):
    boundary = "b0undary"
    body = b""
    for name, value in fields:
        body += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"{name}\"\r\n\r\n{value}\r\n").encode()
    body += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"archive\"; filename=\"p.zip\"\r\n"
             "Content-Type: application/zip\r\n\r\n").encode() + archive + f"\r\n--{boundary}--\r\n".encode()
    return body, f"multipart/form-data; boundary={boundary}"


EMPTY_ZIP = b"PK\x05\x06" + b"\0" * 18


class Conn:
    """One kept-alive HTTP/1.1 connection, blocking, that reads replies with
    a Content-Length body (and retries a busy 503 after its Retry-After)."""

    def __init__(self, port):
        self.port = port
        self.sock = None
        self.buf = b""

    def open(self):
        self.sock = socket.create_connection(("127.0.0.1", self.port), timeout=60)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def request(self, method, path, body=b"", headers=()):
        for attempt in range(200):
            if self.sock is None:
                self.open()
            head = f"{method} {path} HTTP/1.1\r\nHost: b\r\nContent-Length: {len(body)}\r\n"
            head += "".join(f"{k}: {v}\r\n" for k, v in headers) + "\r\n"
            try:
                self.sock.sendall(head.encode() + body)
                status, data, close = self.read_reply()
            except OSError:
                status, data, close = 0, b"", True
            if close:
                self.sock.close()
                self.sock = None
            if status not in (0, 503):
                return status, data
            time.sleep(min(1.0, 0.05 * (attempt + 1)))
        raise RuntimeError(f"{method} {path}: no answer")

    def fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise OSError("closed")
        self.buf += data

    def read_reply(self):
        while b"\r\n\r\n" not in self.buf:
            self.fill()
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        length = 0
        close = False
        for line in lines[1:]:
            name, _, value = line.partition(":")
            if name.lower() == "content-length":
                length = int(value)
            elif name.lower() == "connection" and "close" in value.lower():
                close = True
        while len(self.buf) < length:
            self.fill()
        data, self.buf = self.buf[:length], self.buf[length:]
        return status, data, close


def submit(conn, labels=None):
    fields = [("token", TOKEN), ("entry", "main.py")]
    if labels:
        fields.append(("labels", json.dumps(labels)))
    body, ctype = form(fields, EMPTY_ZIP)
    status, data = conn.request("POST", "/submit", body, [("Content-Type", ctype)])
    assert status == 200, (status, data)
    return json.loads(data)["task_id"]


# --- The held connections: parked runners and idle streams -----------------

def holder(port, idle_task, count, ready, results, stop, handed):
    """Opens `count` connections, even ones runners long-polling /get_task,
    odd ones streams of `idle_task`, and keeps them until `stop`. A poll
    answered with a task puts (task id, time) in `handed` and polls again.
    Puts (held, refused) in `results` once `ready` is set."""
    conns = HeldConnections(port, idle_task, lambda task, at: handed.put((task, at)))
    conns.open(count)
    while not ready.is_set():
        conns.drain(0.1)
    results.put((conns.held, conns.refused))
    while not stop.is_set():
        conns.drain(0.1)
    conns.close()


# --- The relay: runners that got a task, and the streams that watch it ------

def relayer(port, jobs, lines, done):
    """Takes (task id, handed at) from `jobs` (None: the end), fetches the
    project, posts `lines` lines and "[TASK_DONE]"; puts the count posted
    and the time taken in `done`. Several tasks at once, a thread each."""
    def relay():
        conn = Conn(port)
        while True:
            job = jobs.get()
            if job is None:
                return
            task, _ = job
            conn.request("GET", f"/download/{task}")
            began = time.monotonic()
            for seq in range(lines):
                line = json.dumps({"line": f"{seq} {time.monotonic_ns()}"}).encode()
                status, _ = conn.request("POST", f"/submit_output/{task}", line,
                                         [("Content-Type", "application/json"), ("Brenlo-Line-Seq", str(seq))])
                assert status == 204, status
            conn.request("POST", f"/submit_output/{task}", json.dumps({"line": "[TASK_DONE]"}).encode(),
                         [("Content-Type", "application/json"), ("Brenlo-Line-Seq", str(lines))])
            done.put((lines, began, time.monotonic()))
    threads = [threading.Thread(target=relay) for _ in range(5)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def watcher(port, tasks, submitted_at, latencies):
    """Submits its tasks, each followed by its stream, and reads the streams
    to their end; puts (submit times, line latencies in ms) in
    `latencies`."""
    sent = {}
    rtts = []
    conn = Conn(port)
    sel = selectors.DefaultSelector()
    for _ in range(tasks):
        began = time.monotonic()
        task = submit(conn)
        sent[task] = began
        rtts.append((time.monotonic() - began) * 1000)
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(f"GET /stream/{task} HTTP/1.1\r\nHost: b\r\n\r\n".encode())
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ, {"task": task, "buf": b"", "head": False, "rest": b""})
    submitted_at.put((sent, rtts))
    lat = []
    open_streams = tasks
    deadline = time.monotonic() + 600
    while open_streams and time.monotonic() < deadline:
        for key, _ in sel.select(1):
            state = key.data
            try:
                data = key.fileobj.recv(262144)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            now = time.monotonic_ns()
            if not data:
                sel.unregister(key.fileobj)
                key.fileobj.close()
                open_streams -= 1
                continue
            state["buf"] += data
            if not state["head"]:
                if b"\r\n\r\n" not in state["buf"]:
                    continue
                state["buf"] = state["buf"].split(b"\r\n\r\n", 1)[1]
                state["head"] = True
            # Chunked: the lines are what lies between the chunks' frames.
            buf = state["buf"]
            ended = False
            while True:
                eol = buf.find(b"\r\n")
                if eol < 0:
                    break
                size = int(buf[:eol], 16)
                if size == 0:
                    ended = True
                    break
                if len(buf) < eol + 2 + size + 2:
                    break
                text = state["rest"] + buf[eol + 2:eol + 2 + size]
                buf = buf[eol + 4 + size:]
                *whole, state["rest"] = text.split(b"\n")
                for line in whole:
                    parts = line.split()
                    if len(parts) == 2 and parts[0].isdigit():
                        lat.append((now - int(parts[1])) / 1e6)
            state["buf"] = buf
            if ended:
                sel.unregister(key.fileobj)
                key.fileobj.close()
                open_streams -= 1
    latencies.put(lat)


def submitter(port, seconds, counts):
    conn = Conn(port)
    end = time.monotonic() + seconds
    done = 0
    while time.monotonic() < end:
        submit(conn, [IDLE_LABEL])
        done += 1
    counts.put(done)


def percentile(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p / 100))]


class Sampler(threading.Thread):
    """The server's highest RSS and thread count while it runs."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.rss, self.threads, self.stopped = pid, 0, 0, False

    def run(self):
        while not self.stopped:
            try:
                rss, threads = proc_status(self.pid)
            except OSError:
                return
            self.rss, self.threads = max(self.rss, rss), max(self.threads, threads)
            time.sleep(0.2)


def measure(name, exe, hold_count, args):
    server = Server(exe, "0,1")
    ctx = multiprocessing.get_context("fork")
    procs = []
    try:
        sampler = Sampler(server.proc.pid)
        sampler.start()
        setup = Conn(server.port)
        idle_task = submit(setup, [IDLE_LABEL])
        ready, stop = ctx.Event(), ctx.Event()
        results, handed = ctx.Queue(), ctx.Queue()
        holders = [ctx.Process(target=holder, args=(server.port, idle_task, hold_count // args.holders, ready,
                                                     results, stop, handed))
                   for _ in range(args.holders)]
        procs += holders
        for p in holders:
            p.start()
        time.sleep(min(20, 3 + hold_count / 1500))
        ready.set()
        held = refused = 0
        for _ in holders:
            h, r = results.get(timeout=120)
            held += h
            refused += r
        idle_rss, idle_threads = proc_status(server.proc.pid)

        # The relay: the tasks, their streams, the runners that got them.
        jobs, done, submitted_at, latencies = ctx.Queue(), ctx.Queue(), ctx.Queue(), ctx.Queue()
        relayers = [ctx.Process(target=relayer, args=(server.port, jobs, args.lines, done))
                    for _ in range((args.tasks + 4) // 5)]
        watchers = [ctx.Process(target=watcher, args=(server.port, args.tasks // args.watchers, submitted_at,
                                                      latencies))
                    for _ in range(args.watchers)]
        procs += relayers + watchers
        for p in relayers:
            p.start()
        relay_began = time.monotonic()
        for p in watchers:
            p.start()
        tasks = (args.tasks // args.watchers) * args.watchers
        sent = {}
        rtts = []
        for _ in watchers:
            when, took = submitted_at.get(timeout=300)
            sent.update(when)
            rtts += took
        handout = []
        for _ in range(tasks):
            task, at = handed.get(timeout=300)
            jobs.put((task, at))
            if task in sent:
                handout.append((at - sent[task]) * 1000)
        for _ in relayers * 5:
            jobs.put(None)
        posted, first, last = 0, None, None
        for _ in range(tasks):
            n, began, ended = done.get(timeout=900)
            posted += n
            first = began if first is None else min(first, began)
            last = ended if last is None else max(last, ended)
        lines_lat = []
        for _ in watchers:
            lines_lat += latencies.get(timeout=300)
        relay_s = time.monotonic() - relay_began
        for p in relayers + watchers:
            p.join(timeout=60)

        # Submissions per second, the connections still held.
        counts = ctx.Queue()
        submitters = [ctx.Process(target=submitter, args=(server.port, args.seconds, counts))
                      for _ in range(args.submitters)]
        procs += submitters
        for p in submitters:
            p.start()
        submitted = sum(counts.get(timeout=args.seconds + 120) for _ in submitters)
        sampler.stopped = True
        stop.set()
        return {"name": name, "asked": hold_count, "held": held, "refused": refused,
                "idle_rss_mb": idle_rss / 2**20, "idle_threads": idle_threads,
                "rss_mb": sampler.rss / 2**20, "threads": sampler.threads,
                "submit_p50": percentile(rtts, 50), "submit_p99": percentile(rtts, 99), "handout_p50": percentile(handout, 50), "handout_p99": percentile(handout, 99),
                "line_p50": percentile(lines_lat, 50), "line_p99": percentile(lines_lat, 99),
                "lines": len(lines_lat), "lines_per_s": posted / max(1e-9, last - first),
                "relay_s": relay_s, "submits_per_s": submitted / args.seconds}
    finally:
        for p in procs:
            if p.is_alive():
                p.terminate()
        for p in procs:
            p.join(timeout=10)
        server.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("servers", nargs="+", help="NAME=PATH[:HOLD] of a server binary")
    parser.add_argument("--hold", type=int, default=19000)
    parser.add_argument("--holders", type=int, default=4)
    parser.add_argument("--tasks", type=int, default=100)
    parser.add_argument("--watchers", type=int, default=4)
    parser.add_argument("--lines", type=int, default=1000)
    parser.add_argument("--submitters", type=int, default=8)
    parser.add_argument("--seconds", type=float, default=10)
    args = parser.parse_args()
    print(f"This machine caps a process at {os.sysconf('SC_OPEN_MAX')} open files (hard limit "
          f"{__import__('resource').getrlimit(__import__('resource').RLIMIT_NOFILE)[1]}): "
          f"{args.hold // 2} long-polling runners + {args.hold // 2} open streams rather than 10,000 + 10,000.",
          flush=True)
    rows = []
    for spec in args.servers:
        name, _, rest = spec.partition("=")
        exe, _, hold = rest.partition(":")
        hold_count = int(hold) if hold else args.hold
        print(f"==> {name}: {exe}, {hold_count} held", flush=True)
        row = measure(name, exe, hold_count, args)
        print(f"    {row}", flush=True)
        rows.append(row)
    print()
    print(f"{'server':<14}{'asked':>7}{'held':>7}{'RSS MB':>8}{'thr':>6}{'subm p50':>10}{'subm p99':>10}{'hand p50':>10}{'hand p99':>10}"
          f"{'line p50':>10}{'line p99':>10}{'lines/s':>9}{'subm/s':>8}{'RSS idle':>9}{'thr idle':>9}")
    for r in rows:
        print(f"{r['name']:<14}{r['asked']:>7}{r['held']:>7}{r['rss_mb']:>8.0f}{r['threads']:>6}"
              f"{r['submit_p50']:>10.1f}{r['submit_p99']:>10.1f}{r['handout_p50']:>10.1f}{r['handout_p99']:>10.1f}{r['line_p50']:>10.1f}{r['line_p99']:>10.1f}"
              f"{r['lines_per_s']:>9.0f}{r['submits_per_s']:>8.1f}{r['idle_rss_mb']:>9.0f}{r['idle_threads']:>9}")
    print(f"(held: connections open at once, half long-polling runners, half idle streams; subm: ms a /submit "
          f"took (its task stored, synced); hand: ms from sending /submit to the runner holding the task; line: ms from a line's post to its arrival on the stream; "
          f"{args.tasks} tasks of {args.lines} lines relayed at once; RSS and threads at their highest; "
          f"subm/s: /submit by {args.submitters} clients, the connections held; server on 2 cores)")


if __name__ == "__main__":
    sys.exit(main())
