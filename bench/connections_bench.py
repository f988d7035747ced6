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
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from held_connections import HeldConnections, Server, proc_status  # noqa: E402


def hold(port, task, count, ready, results, stop):
    """Opens `count` connections (even ones long polls, odd ones streams),
    keeps them open until `stop` is set; a poll answered is sent again.
    Puts (held, refused) in `results` when asked through `ready`."""
    conns = HeldConnections(port, task)
    conns.open(count)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and not ready.is_set():
        conns.drain(0.1)
    results.put((conns.held, conns.refused))
    while not stop.is_set():
        conns.drain(0.1)
    conns.close()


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
