"""What the benchmarks of many held connections share (bench/connections_bench.py,
bench/relay_latency_bench.py): a server started on some cores in a home of its
own with the benchmark's token, its RSS and threads read from /proc, and the
held connections themselves: half synthetic runners long-polling /get_task
("Prefer: wait=30"), half open streams of one task, opened without blocking
and kept by one selector. A poll answered is sent again at once; a
connection the server refuses (503, or closed) is counted and dropped.

Used from one thread of one process at a time (each holder process makes its
own HeldConnections)."""

import http.client
import json
import os
import selectors
import shutil
import socket
import subprocess
import tempfile
import time

TOKEN = "bench-token"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def proc_status(pid):
    """(RSS in bytes, threads) of process `pid`."""
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            fields[name] = value.strip()
    return int(fields["VmRSS"].split()[0]) * 1024, int(fields["Threads"])


class Server:
    """A server on `cores` (taskset -c), its tasks folder in a home of its own,
    TOKEN accepted; stop() ends it and removes the home."""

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


class HeldConnections:
    """Connections to the server on `port`: even ones long polls of a runner,
    odd ones streams of `stream_task`. `on_task(task, at)` is called for a
    poll answered with a task (`at`: time.monotonic() when it came)."""

    def __init__(self, port, stream_task, on_task=None):
        self.port = port
        self.on_task = on_task
        body = json.dumps({"token": TOKEN}).encode()
        self.poll = (b"POST /get_task HTTP/1.1\r\nHost: b\r\nPrefer: wait=30\r\nContent-Type: application/json\r\n"
                     b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
        self.stream = f"GET /stream/{stream_task} HTTP/1.1\r\nHost: b\r\n\r\n".encode()
        self.sel = selectors.DefaultSelector()
        self.socks = {}  # socket -> {"request": bytes, "buf": bytes}
        self.refused = 0

    @property
    def held(self):
        return len(self.socks)

    def open(self, count):
        """Opens `count` more, pausing every 500 for the server's backlog to drain."""
        for i in range(count):
            s = socket.socket()
            s.setblocking(False)
            try:
                s.connect_ex(("127.0.0.1", self.port))
            except OSError:
                self.refused += 1
                s.close()
                continue
            self.socks[s] = {"request": self.poll if i % 2 == 0 else self.stream, "buf": b""}
            self.sel.register(s, selectors.EVENT_WRITE)
            if i % 500 == 499:
                time.sleep(0.02)
                self.drain(0)

    def drain(self, timeout):
        """Serves what is ready within `timeout` seconds."""
        for key, mask in self.sel.select(timeout):
            s = key.fileobj
            state = self.socks.get(s)
            if state is None:
                continue
            if mask & selectors.EVENT_WRITE:
                try:
                    s.send(state["request"])
                except OSError:
                    self._gone(s)
                    continue
                self.sel.modify(s, selectors.EVENT_READ)
                continue
            try:
                data = s.recv(65536)
            except OSError:
                data = b""
            if not data or (not state["buf"] and data.startswith(b"HTTP/1.1 503")):
                self._gone(s)
                continue
            if state["request"] is self.stream:
                continue  # an idle stream: its head, nothing more
            state["buf"] += data
            self._replies(s, state)

    def close(self):
        for s in list(self.socks):
            self.sel.unregister(s)
            s.close()
        self.socks.clear()

    def _gone(self, s):
        self.sel.unregister(s)
        self.socks.pop(s, None)
        s.close()
        self.refused += 1

    def _replies(self, s, state):
        """Each whole reply to a poll (a Content-Length body) is told and the poll sent again."""
        while b"\r\n\r\n" in state["buf"]:
            head, _, rest = state["buf"].partition(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n")[1:]:
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":")[1])
            if len(rest) < length:
                return
            body, state["buf"] = rest[:length], rest[length:]
            now = time.monotonic()
            if self.on_task:
                try:
                    task = json.loads(body).get("task")
                except ValueError:
                    task = None
                if task:
                    self.on_task(task["id"], now)
            try:
                s.send(self.poll)
            except OSError:
                self._gone(s)
                return
