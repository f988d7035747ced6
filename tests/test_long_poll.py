"""Long polling of /get_task: a poll asking "Prefer: wait=N" is held until a
task arrives, each task goes to the runner that has waited longest and is
still connected; a poll without it is answered at once as it always was.
Then the runner: at once after a held poll, the 2-second pause with a
server that does not hold polls."""

import http.server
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

from conftest import QuietHandler, free_port, program, wait_until  # noqa: E402
from runner_kit import Runner, point_store_at, stream_lines  # noqa: E402
from runner_kit import submit as submit_project  # noqa: E402
from test_server_helpers import get_task, post_json, reply_json, submit  # noqa: E402


class RawPoll:
    """A /get_task on its own connection, its reply read when asked for."""

    def __init__(self, url, prefer="wait=25", token="tok"):
        port = int(url.rsplit(":", 1)[1])
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        body = json.dumps({"token": token}).encode()
        head = f"POST /get_task HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: {len(body)}\r\n"
        if prefer is not None:
            head += f"Prefer: {prefer}\r\n"
        self.sock.sendall(head.encode() + b"\r\n" + body)
        self.data = b""

    def answered_within(self, seconds):
        """True when the reply has begun to arrive within `seconds`."""
        self.sock.settimeout(seconds)
        try:
            chunk = self.sock.recv(65536)
        except socket.timeout:
            return False
        self.data += chunk
        return True

    def reply(self, timeout=30):
        """(status, headers with lower-case names, parsed body)."""
        self.sock.settimeout(timeout)
        while b"\r\n\r\n" not in self.data:
            chunk = self.sock.recv(65536)
            assert chunk, f"connection ended: {self.data!r}"
            self.data += chunk
        head, rest = self.data.split(b"\r\n\r\n", 1)
        lines = head.decode().split("\r\n")
        headers = {}
        for line in lines[1:]:
            name, value = line.split(":", 1)
            headers[name.strip().lower()] = value.strip()
        length = int(headers.get("content-length", "0"))
        while len(rest) < length:
            chunk = self.sock.recv(65536)
            assert chunk
            rest += chunk
        return int(lines[0].split()[1]), headers, json.loads(rest[:length])

    def close(self):
        self.sock.close()


def task_of(poll):
    status, headers, body = poll.reply()
    assert status == 200
    return body["task"]


def wait_held(server):
    """Gives the polls time to be taken in by the server (in their order)."""
    time.sleep(0.3)


def test_a_poll_without_the_header_is_answered_at_once_as_before(server):
    poll = RawPoll(server.url, prefer=None)
    assert poll.answered_within(5)
    status, headers, body = poll.reply()
    assert (status, body) == (200, {"task": None})
    assert "preference-applied" not in headers
    status, headers, _ = post_json(server.url, "/get_task", {"token": "tok"})
    assert status == 200 and "Preference-Applied" not in headers
    assert submit(server.url)[0] == 200
    status, headers, data = post_json(server.url, "/get_task", {"token": "tok"})
    assert reply_json(data)["task"] is not None and "Preference-Applied" not in headers


@pytest.mark.parametrize("prefer", ["wait=25", "respond-async, WAIT=25"])
def test_a_task_submitted_while_a_poll_waits_is_handed_to_it_at_once(server, prefer):
    poll = RawPoll(server.url, prefer=prefer)
    try:
        assert not poll.answered_within(0.5), "held while no task is queued"
        _, body = submit(server.url)
        submitted = time.monotonic()
        status, headers, reply = poll.reply()
        assert time.monotonic() - submitted < 10, "answered when the task came, not at the end of its wait"
        assert status == 200 and reply["task"]["id"] == body["task_id"]
        assert headers["preference-applied"] == "wait=25"
    finally:
        poll.close()


def test_the_wait_is_capped_and_a_refused_token_is_not_held(server):
    refused = RawPoll(server.url, token="wrong")
    assert refused.answered_within(5)
    assert refused.reply()[0] == 403
    poll = RawPoll(server.url, prefer="wait=100000")
    wait_held(server)
    submit(server.url)
    _, headers, body = poll.reply()
    assert body["task"] is not None and headers["preference-applied"] == "wait=30"


def test_two_waiting_polls_one_task_the_longer_waiting_gets_it(server):
    first = RawPoll(server.url)
    wait_held(server)
    second = RawPoll(server.url)
    wait_held(server)
    try:
        _, one = submit(server.url)
        assert task_of(first)["id"] == one["task_id"]
        assert not second.answered_within(0.5), "the other keeps waiting"
        _, two = submit(server.url)
        assert task_of(second)["id"] == two["task_id"]
    finally:
        first.close()
        second.close()


WAITING_RUNNER = r"""
import json, socket, sys, time
sock = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
body = json.dumps({"token": "tok"}).encode()
sock.sendall(b"POST /get_task HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nPrefer: wait=25\r\n"
             b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
print("sent", flush=True)
time.sleep(60)
"""


def test_a_waiting_runner_killed_before_a_submission_does_not_lose_the_task(server):
    runner = subprocess.Popen([sys.executable, "-c", WAITING_RUNNER, str(server.port)], stdout=subprocess.PIPE,
                              text=True)
    try:
        assert runner.stdout.readline() == "sent\n"
        wait_held(server)
        runner.send_signal(signal.SIGKILL)
        runner.wait(timeout=10)
        _, body = submit(server.url)
        next_poll = RawPoll(server.url)
        assert task_of(next_poll)["id"] == body["task_id"]
    finally:
        if runner.poll() is None:
            runner.kill()
            runner.wait()
        runner.stdout.close()


def test_the_server_stops_promptly_with_polls_waiting(server):
    polls = [RawPoll(server.url) for _ in range(3)]
    wait_held(server)
    started = time.monotonic()
    server.proc.send_signal(signal.SIGTERM)
    server.proc.wait(timeout=20)
    assert time.monotonic() - started < 10, "the polls' 25-second waits held up the stop"
    for poll in polls:
        poll.sock.settimeout(5)
        rest = poll.sock.recv(65536)  # the connection ended (or got its reply)
        assert rest == b"" or rest.startswith(b"HTTP/1.1 ")
        poll.close()


# The runner.

def test_the_runner_takes_a_task_at_once_from_a_server_that_holds_its_poll(server, home, tmp_path):
    point_store_at(home, server.url)
    runner = Runner(program("runner/runner"), home, tmp_path / "r")
    try:
        runner.wait_for("🚀 Runner connected to")
        # The runner's first poll is being held now; without holding, it
        # would be in its 2-second pause.
        time.sleep(0.5)
        task_id = submit_project(server.url, {"main.py": "print('quick')"})
        assert stream_lines(server.url, task_id) == ["quick", "[OUTPUT_DONE]", "[TASK_DONE]"]
        # The held poll took the task: a runner that did not ask for the hold
        # would have been answered at once and taken it with the next poll,
        # after its pause. (The poll after the task is held, so not logged yet.)
        wait_until(lambda: "POST /get_task" in server.console(), "the poll is logged")
        assert server.console().count("POST /get_task") == 1, server.console()
    finally:
        runner.stop()


class OriginalProtocolServer(QuietHandler):
    """Has no task for anyone and answers every poll at once, knowing no
    "Prefer"; notes when each poll came, with its body and headers."""
    polls = []

    def do_POST(self):
        body = self._body()
        self.polls.append((time.monotonic(), self.path, body, dict(self.headers)))
        self._reply(200, json.dumps({"task": None}).encode())


def test_the_runner_keeps_its_pause_with_a_server_that_does_not_hold_polls(home, tmp_path):
    port = free_port()
    OriginalProtocolServer.polls = []
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", port), OriginalProtocolServer)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    point_store_at(home, f"http://127.0.0.1:{port}")
    runner = Runner(program("runner/runner"), home, tmp_path / "r")
    try:
        deadline = time.monotonic() + 15
        while len(OriginalProtocolServer.polls) < 3 and time.monotonic() < deadline:
            time.sleep(0.05)
    finally:
        runner.stop()
        httpd.shutdown()
    polls = OriginalProtocolServer.polls
    assert len(polls) >= 3
    times = [p[0] for p in polls]
    assert all(later - earlier >= 1.9 for earlier, later in zip(times, times[1:]))
    for _, path, body, headers in polls:
        assert path == "/get_task"
        # The token, and what this runner understands (keys such a server ignores).
        sent = json.loads(body)
        assert sent["token"] == "tok"
        assert set(sent) <= {"token", "name", "labels", "understands"}
        assert headers.get("Prefer") == "wait=25"
