"""Many idle connections, side by side: each server given is started in turn
(limited to two cores with taskset), made to hold HOLD idle connections at
once (half long-polling runners, POST /get_task with "Prefer: wait=30", half
open streams of a running task), and then, with them held, loaded with short
requests (/submit_output over kept-alive connections, CLIENTS processes at
once) for the requests per second. For each: how many connections were held
(not refused with 503 or closed), the server's RSS and threads while holding
them, and the request rate.

The holders are processes of their own, HOLDERS of them, each below this
machine's limit of open files per process (20,000, a hard limit).
Usage: connections_bench.py NAME=SERVER_BINARY... [--hold N] [--clients N] [--seconds S]
"""

import argparse
import http.client
import json
import multiprocessing
import os
import selectors
import shutil
import socket
import subprocess
import sys
import tempfile
import time

TOKEN = "bench-token"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def proc_status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            fields[name] = value.strip()
    return int(fields["VmRSS"].split()[0]) * 1024, int(fields["Threads"])


class Server:
    def __init__(self, exe, cores):
        self.home = tempfile.mkdtemp(prefix="brenlo-conn-bench-")
        self.port = free_port()
        env = dict(os.environ, HOME=self.home)
        tasks = os.path.join(self.home, "tasks")
        subprocess.run([exe, "--tasks-dir", tasks, "token-add", TOKEN], env=env, check=True,
                       stdout=subprocess.DEVNULL)
        self.proc = subprocess.Popen(["taskset", "-c", cores, exe, "server", "--host", "127.0.0.1", "--port",
                                      str(self.port), "--tasks-dir", tasks, "--quiet"],
                                     env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError(f"{exe} did not start")

    def request(self, method, path, body=None, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        conn.request(method, path, body=body, headers=headers or {})
        reply = conn.getresponse()
        data = reply.read()
        conn.close()
        return reply.status, data

    def submit(self):
        boundary = "b0undary"
        archive = b"PK\x05\x06" + b"\0" * 18
        body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\n{TOKEN}\r\n"
                f"--{boundary}\r\nContent-Disposition: form-data; name=\"entry\"\r\n\r\nmain.py\r\n"
                f"--{boundary}\r\nContent-Disposition: form-data; name=\"archive\"; filename=\"p.zip\"\r\n"
                "Content-Type: application/zip\r\n\r\n").encode() + archive + f"\r\n--{boundary}--\r\n".encode()
        status, data = self.request("POST", "/submit", body,
                                    {"Content-Type": f"multipart/form-data; boundary={boundary}"})
        assert status == 200, (status, data)
        return json.loads(data)["task_id"]

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.home, ignore_errors=True)


def hold(port, task, count, ready, results, stop):
    """Opens `count` connections (even ones long polls, odd ones streams),
    keeps them open until `stop` is set; a poll answered is sent again.
    Puts (held, refused) in `results` when asked through `ready`."""
    poll = (f"POST /get_task HTTP/1.1\r\nHost: b\r\nPrefer: wait=30\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(json.dumps({'token': TOKEN}))}\r\n\r\n{json.dumps({'token': TOKEN})}").encode()
    stream = f"GET /stream/{task} HTTP/1.1\r\nHost: b\r\n\r\n".encode()
    sel = selectors.DefaultSelector()
    open_socks = {}
    refused = 0
    for i in range(count):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect_ex(("127.0.0.1", port))
        except OSError:
            refused += 1
            s.close()
            continue
        kind = poll if i % 2 == 0 else stream
        open_socks[s.fileno()] = (s, kind)
        sel.register(s, selectors.EVENT_WRITE, kind)
        if i % 500 == 499:
            # Let the server's backlog drain.
            time.sleep(0.02)
            drain(sel, open_socks, 0)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and not ready.is_set():
        refused += drain(sel, open_socks, 0.1)
    results.put((len(open_socks), refused))
    while not stop.is_set():
        refused += drain(sel, open_socks, 0.1)
    for s, _ in list(open_socks.values()):
        s.close()


def drain(sel, open_socks, timeout):
    gone = 0
    for key, mask in sel.select(timeout):
        s = key.fileobj
        if mask & selectors.EVENT_WRITE:
            try:
                s.send(key.data)
            except OSError:
                pass
            sel.modify(s, selectors.EVENT_READ, key.data)
            continue
        try:
            data = s.recv(65536)
        except OSError:
            data = b""
        if not data or b" 503 " in data[:20]:
            sel.unregister(s)
            open_socks.pop(s.fileno(), None)
            s.close()
            gone += 1
        elif key.data.startswith(b"POST") and b"\r\n\r\n" in data:
            try:
                s.send(key.data)  # the next poll
            except OSError:
                pass
    return gone


def post_lines(port, task, seconds, counts):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    body = json.dumps({"line": "a line of output"}).encode()
    end = time.monotonic() + seconds
    done = 0
    while time.monotonic() < end:
        conn.request("POST", f"/submit_output/{task}", body=body, headers={"Content-Type": "application/json"})
        reply = conn.getresponse()
        reply.read()
        if reply.status == 204:
            done += 1
    counts.put(done)


def measure(name, exe, hold_count, holders, clients, seconds):
    server = Server(exe, "0,1")
    try:
        stream_task = server.submit()
        post_task = server.submit()
        ctx = multiprocessing.get_context("fork")
        ready, stop = ctx.Event(), ctx.Event()
        results = ctx.Queue()
        procs = [ctx.Process(target=hold, args=(server.port, stream_task, hold_count // holders, ready, results, stop))
                 for _ in range(holders)]
        start = time.monotonic()
        for p in procs:
            p.start()
        time.sleep(min(15, 2 + hold_count / 2000))
        rss, threads = proc_status(server.proc.pid)
        ready.set()
        held = refused = 0
        for _ in procs:
            h, r = results.get(timeout=60)
            held += h
            refused += r
        rss2, threads2 = proc_status(server.proc.pid)
        counts = ctx.Queue()
        posters = [ctx.Process(target=post_lines, args=(server.port, post_task, seconds, counts))
                   for _ in range(clients)]
        for p in posters:
            p.start()
        total = sum(counts.get(timeout=seconds + 60) for _ in posters)
        for p in posters:
            p.join()
        rss3, threads3 = proc_status(server.proc.pid)
        stop.set()
        for p in procs:
            p.join(timeout=30)
        return {"name": name, "asked": hold_count, "held": held, "refused": refused,
                "rss_mb": max(rss, rss2) / 2**20, "threads": max(threads, threads2),
                "rss_load_mb": rss3 / 2**20, "threads_load": threads3, "rps": total / seconds,
                "setup_s": time.monotonic() - start}
    finally:
        server.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("servers", nargs="+", help="NAME=PATH of a server binary")
    parser.add_argument("--hold", type=int, default=19000)
    parser.add_argument("--holders", type=int, default=2)
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--seconds", type=float, default=10)
    args = parser.parse_args()
    rows = []
    for spec in args.servers:
        name, _, exe = spec.partition("=")
        print(f"==> {name}: {exe}", flush=True)
        row = measure(name, exe, args.hold, args.holders, args.clients, args.seconds)
        print(f"    {row}", flush=True)
        rows.append(row)
    print()
    print(f"{'server':<22}{'asked':>7}{'held':>7}{'refused':>9}{'RSS MB':>9}{'threads':>9}"
          f"{'req/s':>9}{'RSS MB*':>9}{'threads*':>10}")
    for r in rows:
        print(f"{r['name']:<22}{r['asked']:>7}{r['held']:>7}{r['refused']:>9}{r['rss_mb']:>9.0f}{r['threads']:>9}"
              f"{r['rps']:>9.0f}{r['rss_load_mb']:>9.0f}{r['threads_load']:>10}")
    print(f"(held: idle connections open at once, half long polls, half streams; req/s: /submit_output by "
          f"{args.clients} kept-alive clients while they are held; * after that load; server on 2 cores)")


if __name__ == "__main__":
    sys.exit(main())
