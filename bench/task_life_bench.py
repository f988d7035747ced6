#!/usr/bin/python3
"""Side by side, in one run: what keeping each task's life costs the
dispatch endpoints. Two server binaries (say, one built before task lives
and one after) each get the same rounds, alternating: N submissions one
after another, then N hand-outs (/get_task plus the archive's download),
each over one kept-alive connection. Prints tasks/s per binary (median and
best of the rounds) and the ratio of the second to the first.
Usage: bench/task_life_bench.py SERVER_A SERVER_B [N] [ROUNDS]"""

import http.client
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import uuid


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(binary, folder):
    os.makedirs(folder / "home")
    env = dict(os.environ, HOME=str(folder / "home"))
    exe = folder / "server"
    shutil.copy2(binary, exe)
    subprocess.run([str(exe), "token-add", "tok"], env=env, check=True, capture_output=True)
    port = free_port()
    proc = subprocess.Popen([str(exe), "server", "--quiet", "--host", "127.0.0.1", "--port", str(port)], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return proc, port
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("server did not start")


def form(archive):
    boundary = uuid.uuid4().hex
    body = b""
    for name, value in (("token", "tok"), ("entry", "main.py")):
        body += f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n{value}\r\n'.encode()
    body += (f'--{boundary}\r\nContent-Disposition: form-data; name="archive"; filename="p.zip"\r\n'
             "Content-Type: application/zip\r\n\r\n").encode() + archive + f"\r\n--{boundary}--\r\n".encode()
    return body, f"multipart/form-data; boundary={boundary}"


def one_round(port, n):
    conn = http.client.HTTPConnection("127.0.0.1", port)
    body, kind = form(b"PK\x05\x06" + b"\0" * 18)
    start = time.monotonic()
    for _ in range(n):
        conn.request("POST", "/submit", body, {"Content-Type": kind})
        r = conn.getresponse()
        r.read()
        assert r.status == 200
    submitted = time.monotonic()
    poll = json.dumps({"token": "tok"})
    for _ in range(n):
        conn.request("POST", "/get_task", poll, {"Content-Type": "application/json"})
        task = json.loads(conn.getresponse().read())["task"]
        conn.request("GET", task["archive"])
        conn.getresponse().read()
    taken = time.monotonic()
    conn.close()
    return n / (submitted - start), n / (taken - submitted)


def main():
    a, b = sys.argv[1], sys.argv[2]
    n = int(sys.argv[3]) if len(sys.argv) > 3 else 200
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    with tempfile.TemporaryDirectory() as tmp:
        servers = [start(binary, __import__("pathlib").Path(tmp) / name) for name, binary in (("a", a), ("b", b))]
        results = {0: [], 1: []}
        try:
            for _ in range(rounds):
                for i, (_, port) in enumerate(servers):
                    results[i].append(one_round(port, n))
        finally:
            for proc, _ in servers:
                proc.terminate()
                proc.wait()
    for what, k in (("submissions/s", 0), ("hand-outs/s", 1)):
        med = [statistics.median(r[k] for r in results[i]) for i in (0, 1)]
        best = [max(r[k] for r in results[i]) for i in (0, 1)]
        print(f"{what:14} A median {med[0]:7.0f} best {best[0]:7.0f} | B median {med[1]:7.0f} best {best[1]:7.0f}"
              f" | B/A median {med[1] / med[0]:.2f}")


if __name__ == "__main__":
    main()
