"""Fault injection against the server's durability: the server killed with
SIGKILL mid-upload, mid-stream and with tasks queued, then started again on
the same task storage directory; a client killed mid-run; and the server's
memory while a task prints a great deal."""

import json
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent / "fixtures" / "runner"))

from conftest import env_with_home, free_port, program, sanitized_build  # noqa: E402
from runner_kit import Runner, point_store_at  # noqa: E402
from test_server_helpers import (dechunk, get_task, multipart, open_stream, post_line, request,  # noqa: E402
                                 submit)


def kill_hard(server):
    """SIGKILL: no clean-up of any kind runs."""
    server.proc.kill()
    server.proc.wait()
    server.log.close()
    server.proc = None


def read_stream(url, task_id, timeout=20):
    status, _, body = request(url, "GET", f"/stream/{task_id}", timeout=timeout)
    return status, body


def spool_files(server):
    return sorted(p.name for p in server.tasks.iterdir() if p.name.startswith(".tmp-upload-"))


def test_queued_tasks_streams_and_the_finished_flag_survive_a_kill(server):
    store_before = server.store()
    ids = [submit(server.url, archive=b"archive %d" % n)[1]["task_id"] for n in range(4)]
    running = get_task(server.url)[1]["task"]["id"]
    finished = get_task(server.url)[1]["task"]["id"]
    assert (running, finished) == (ids[0], ids[1])
    many = "\n".join(f"line {n}" for n in range(5000))
    assert post_line(server.url, running, "first")[0] == 204
    assert post_line(server.url, running, many)[0] == 204
    for line in ["out", "[OUTPUT_DONE]", "[TASK_DONE]"]:
        assert post_line(server.url, finished, line)[0] == 204
    sock, head, rest = open_stream(server.url, running)  # a reader in the middle of the stream
    assert b" 200 " in head

    kill_hard(server)
    sock.close()
    server.start()

    assert [get_task(server.url)[1]["task"]["id"] for _ in range(2)] == ids[2:]
    assert get_task(server.url) == (200, {"task": None})
    assert read_stream(server.url, finished) == (200, b"out\n[OUTPUT_DONE]\n[TASK_DONE]\n")
    # The runner that held the task goes on posting: its lines are taken.
    assert post_line(server.url, running, "after the restart") == (204, b"")
    assert post_line(server.url, running, "[TASK_DONE]") == (204, b"")
    status, body = read_stream(server.url, running)
    assert body == ("first\n" + many + "\nafter the restart\n[TASK_DONE]\n").encode()
    assert request(server.url, "GET", f"/download/{ids[3]}")[2] == b"archive 3"
    assert server.store() == store_before


def test_a_kill_mid_upload_leaves_no_spool_file_and_no_task(server):
    queued = submit(server.url)[1]["task_id"]
    body, ctype = multipart([("token", "tok"), ("entry", "main.py")], [("archive", "p.zip", b"x" * 4_000_000)])
    sock = socket.create_connection(("127.0.0.1", server.port))
    sock.sendall((f"POST /submit HTTP/1.1\r\nHost: x\r\nContent-Type: {ctype}\r\n"
                  f"Content-Length: {len(body)}\r\n\r\n").encode())
    sent = 0
    deadline = time.monotonic() + 10
    while not spool_files(server) and time.monotonic() < deadline:  # slowly, until the file is spooled
        sock.sendall(body[sent:sent + 300_000])
        sent += 300_000
        time.sleep(0.05)
    assert spool_files(server), "the upload was never spooled"
    kill_hard(server)
    sock.close()
    assert spool_files(server)

    server.start()
    assert spool_files(server) == []
    assert get_task(server.url)[1]["task"]["id"] == queued
    assert get_task(server.url) == (200, {"task": None})


def test_a_runners_lines_across_a_restart_are_all_taken(server):
    task = submit(server.url)[1]["task_id"]
    assert get_task(server.url)[1]["task"]["id"] == task
    replies = []  # (time, status, line), one per answered post
    stop = threading.Event()

    def poster():
        n = 0
        deadline = time.monotonic() + 30
        while not stop.is_set() and time.monotonic() < deadline:
            try:
                status, _ = post_line(server.url, task, f"line {n}")
            except OSError:
                time.sleep(0.02)  # the server is down: the same line again, as a retrying poster would
                continue
            replies.append((time.monotonic(), status, f"line {n}"))
            n += 1

    thread = threading.Thread(target=poster)
    thread.start()
    time.sleep(0.5)
    kill_hard(server)
    time.sleep(0.3)
    server.start()
    restarted = time.monotonic()
    time.sleep(0.5)
    stop.set()
    thread.join()
    assert {status for _, status, _ in replies} == {204}
    assert any(t > restarted for t, _, _ in replies)
    assert post_line(server.url, task, "[TASK_FAILED]")[0] == 204
    lines = read_stream(server.url, task)[1].decode().splitlines()
    assert lines[-1] == "[TASK_FAILED]"
    # A line whose post the kill cut short may have been stored before its retry.
    once = [line for i, line in enumerate(lines[:-1]) if i == 0 or line != lines[i - 1]]
    assert once == [line for _, _, line in replies]


def post_lines(url, task_id, text, seq):
    """A runner's post with its Brenlo-Line-Seq header; returns the status."""
    body = json.dumps({"line": text}).encode()
    return request(url, "POST", f"/submit_output/{task_id}", body,
                   {"Content-Type": "application/json", "Brenlo-Line-Seq": str(seq)})[0]


def post_json_status(url, path, value):
    status, _, data = request(url, "POST", path, json.dumps(value).encode(), {"Content-Type": "application/json"})
    return status, json.loads(data) if data else None


def test_lines_sent_again_after_a_restart_are_stored_once(server):
    task = submit(server.url)[1]["task_id"]
    assert get_task(server.url)[1]["task"]["id"] == task
    assert post_lines(server.url, task, "a\nb", 0) == 204
    assert post_lines(server.url, task, "c", 2) == 204
    kill_hard(server)
    server.start()
    # The runner never had the reply to its last posts: it sends them again.
    assert post_lines(server.url, task, "b\nc\nd", 1) == 204
    assert post_lines(server.url, task, "[TASK_DONE]", 4) == 204
    assert read_stream(server.url, task) == (200, b"a\nb\nc\nd\n[TASK_DONE]\n")


def test_a_running_task_outlives_a_downtime_longer_than_the_runner_timeout(server):
    server.stop()
    server.start("--runner-timeout", "2")
    task = submit(server.url)[1]["task_id"]
    assert get_task(server.url)[1]["task"]["id"] == task
    beat = f"/heartbeat/{task}"
    assert post_json_status(server.url, beat, {"token": "tok"}) == (200, {"cancel": False})
    assert post_lines(server.url, task, "before", 0) == 204
    kill_hard(server)
    time.sleep(3)  # longer than the runner time-out
    server.start("--runner-timeout", "2")
    # The runner goes on as before, heartbeats and lines, through the whole
    # time-out and past it.
    for n in range(1, 5):
        assert post_json_status(server.url, beat, {"token": "tok"}) == (200, {"cancel": False}), n
        assert post_lines(server.url, task, f"line {n}", n) == 204
        time.sleep(1)
    status, life = post_json_status(server.url, f"/status/{task}", {"token": "tok"})
    assert (status, life["state"]) == (200, "running")
    assert post_lines(server.url, task, "[TASK_DONE]", 5) == 204
    assert read_stream(server.url, task) == (200, b"before\nline 1\nline 2\nline 3\nline 4\n[TASK_DONE]\n")
    assert post_json_status(server.url, f"/status/{task}", {"token": "tok"})[1]["state"] == "done"
    assert f"Task {task} lost" not in server.console()


def test_a_stream_open_across_a_restart_can_be_read_again_whole(server):
    task = submit(server.url)[1]["task_id"]
    post_line(server.url, task, "before")
    sock, head, rest = open_stream(server.url, task)
    while b"before" not in rest:
        rest += sock.recv(65536)
    kill_hard(server)
    assert sock.recv(65536) == b""  # broken off, never ended
    assert not dechunk(rest)[1]
    sock.close()
    server.start()
    post_line(server.url, task, "[TASK_DONE]")
    assert read_stream(server.url, task) == (200, b"before\n[TASK_DONE]\n")


def test_a_half_written_line_and_journal_entry_are_cut_on_start(server):
    task = submit(server.url)[1]["task_id"]
    post_line(server.url, task, "whole")
    kill_hard(server)
    with open(server.tasks / task / "lines", "ab") as f:
        f.write(b"half a li")
    with open(server.tasks / "queue.log", "ab") as f:
        f.write(b"push 12345678-aa")
    server.start()
    assert post_line(server.url, task, "[TASK_DONE]")[0] == 204
    assert read_stream(server.url, task) == (200, b"whole\n[TASK_DONE]\n")
    assert get_task(server.url)[1]["task"]["id"] == task
    assert get_task(server.url) == (200, {"task": None})


def test_a_second_server_on_the_same_directory_is_refused(server):
    r = subprocess.run([str(server.exe), "server", "--host", "127.0.0.1", "--port", str(free_port())],
                       env=env_with_home(server.home), capture_output=True, text=True, timeout=30)
    assert r.returncode == 1
    assert "in use by another server" in r.stderr


PROGRAM = """
import sys, time
for n in range(3):
    print(f"tick {n}", flush=True)
    time.sleep(0.4)
print("last", flush=True)
"""


def test_a_client_killed_mid_run_leaves_a_task_that_finishes(server, home, tmp_path):
    project = tmp_path / "project"
    project.mkdir()
    (project / "main.py").write_text(PROGRAM)
    point_store_at(home, server.url)
    subprocess.run([str(program("client/brenlo")), "login", "--token", "tok", "--server", server.url],
                   env=env_with_home(home), check=True, capture_output=True, timeout=30)
    runner = Runner(program("runner/runner"), home, tmp_path / "runner")
    try:
        client = subprocess.Popen([str(program("client/brenlo")), "run", "main.py"], cwd=project,
                                  env=env_with_home(home), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  text=True)
        try:
            while "tick 0" not in client.stdout.readline():
                assert client.poll() is None
        finally:
            client.send_signal(signal.SIGKILL)
            client.wait()
        task = next(p.name for p in server.tasks.iterdir() if (p / "task.json").exists())
        status, body = read_stream(server.url, task, timeout=60)
        lines = body.decode().splitlines()
        assert lines[:4] == ["tick 0", "tick 1", "tick 2", "last"]
        assert lines[-2:] == ["[OUTPUT_DONE]", "[TASK_DONE]"]
    finally:
        runner.stop()


def vm_rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError("no VmRSS")


def test_memory_stays_bounded_whatever_a_task_prints(server):
    task = submit(server.url)[1]["task_id"]
    post_line(server.url, task, "warm up")
    before = vm_rss_kib(server.proc.pid)
    conn_lines = 1000
    batch = "\n".join(f"output line number {n:07d}" for n in range(conn_lines))
    for _ in range(1000):  # 1,000,000 lines
        assert post_line(server.url, task, batch)[0] == 204
    big = "y" * (10 << 20)
    # One line longer than a post may carry: sent as the runner cuts it.
    for at in range(0, len(big), 1 << 20):
        assert post_line(server.url, task, big[at:at + (1 << 20)])[0] == 204
    assert post_line(server.url, task, "[TASK_DONE]")[0] == 204
    grown = vm_rss_kib(server.proc.pid) - before
    # Holding the output in memory grows it by about 60 MiB; the request buffers of the longest
    # post, which the allocator may keep, by up to about 20 MiB.
    if not sanitized_build():
        assert grown < 40 * 1024, f"the server grew by {grown} KiB"
    # And all of it is there to read.
    status, _, body = request(server.url, "GET", f"/stream/{task}", timeout=60)
    assert body.startswith(b"warm up\noutput line number 0000000\n") and body.endswith(b"y\n[TASK_DONE]\n")
    assert body.count(b"output line number") == 1000 * conn_lines
    assert body.count(b"y") == len(big)
