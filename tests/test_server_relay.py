"""Output lines, live streams and output archives, over HTTP."""

import http.client
import json
import socket
import threading
import time

import pytest

from test_server_helpers import (dechunk, get_task, open_stream, post_json, post_line, reply_json, request,
                                 submit, upload_output)


@pytest.fixture
def task(server):
    status, body = submit(server.url)
    assert status == 200
    return body["task_id"]


def read_stream(url, task_id, timeout=30):
    """Reads a whole stream; returns (status, headers, payload, complete)."""
    sock, head, rest = open_stream(url, task_id, timeout)
    data = rest
    with sock:
        while True:
            payload, complete = dechunk(data)
            if complete:
                break
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
    status = int(head.split(b" ")[1])
    headers = dict(line.split(": ", 1) for line in head.decode().split("\r\n")[1:])
    return status, headers, payload, complete


class LiveReader(threading.Thread):
    """Follows a stream in the background, noting when each line arrived."""

    def __init__(self, url, task_id):
        super().__init__(daemon=True)
        self.sock, self.head, self.data = open_stream(url, task_id)
        self.arrivals = []
        self.complete = False

    def run(self):
        with self.sock:
            while True:
                payload, complete = dechunk(self.data)
                lines = payload.decode().split("\n")[:-1]
                now = time.monotonic()
                while len(self.arrivals) < len(lines):
                    self.arrivals.append((lines[len(self.arrivals)], now))
                if complete:
                    self.complete = True
                    return
                chunk = self.sock.recv(65536)
                if not chunk:
                    return
                self.data += chunk

    def lines(self):
        return [line for line, _ in self.arrivals]


def test_stored_lines_then_a_finished_stream(server, task):
    for line in ["first line", "", "second line", "[TASK_DONE]"]:
        assert post_line(server.url, task, line) == (204, b"")
    status, headers, payload, complete = read_stream(server.url, task)
    assert status == 200 and complete
    assert headers["Transfer-Encoding"] == "chunked"
    assert headers["Content-Type"].startswith("text/plain")
    assert payload == b"first line\nsecond line\n[TASK_DONE]\n"


def test_a_live_stream_gets_each_line_soon_and_ends_after_the_marker(server, task):
    reader = LiveReader(server.url, task)
    reader.start()
    sent = []
    for line in ["one", "[OUTPUT_DONE]", "two ünï"]:
        time.sleep(0.2)
        post_line(server.url, task, line)
        sent.append((line, time.monotonic()))
        deadline = time.monotonic() + 5
        while len(reader.arrivals) < len(sent) and time.monotonic() < deadline:
            time.sleep(0.005)
    post_line(server.url, task, "[TASK_FAILED]")
    reader.join(timeout=10)
    assert reader.complete
    assert reader.lines() == ["one", "[OUTPUT_DONE]", "two ünï", "[TASK_FAILED]"]
    for (line, at), (_, got) in zip(sent, reader.arrivals):
        assert got - at < 5, line  # while the stream is open, not at its end


def test_late_and_early_readers_get_everything_from_the_start(server, task):
    early = LiveReader(server.url, task)
    early.start()
    post_line(server.url, task, "a")
    late = LiveReader(server.url, task)
    late.start()
    post_line(server.url, task, "b")
    post_line(server.url, task, "[TASK_DONE]")
    early.join(timeout=10)
    late.join(timeout=10)
    assert early.lines() == late.lines() == ["a", "b", "[TASK_DONE]"]
    assert early.complete and late.complete


def test_lines_after_a_terminal_marker_reach_only_later_readers(server, task):
    reader = LiveReader(server.url, task)
    reader.start()
    post_line(server.url, task, "[TASK_DONE]")
    reader.join(timeout=10)
    assert reader.complete and reader.lines() == ["[TASK_DONE]"]
    for line in ["  [TASK_DONE]", "[OUTPUT_DONE]", "[TASK_FAILED]"]:
        post_line(server.url, task, line)
    _, _, payload, complete = read_stream(server.url, task)
    assert complete
    assert payload == b"[TASK_DONE]\n  [TASK_DONE]\n[OUTPUT_DONE]\n[TASK_FAILED]\n"


def test_marker_with_leading_space_does_not_end_the_stream(server, task):
    reader = LiveReader(server.url, task)
    reader.start()
    post_line(server.url, task, " [TASK_DONE]")
    time.sleep(0.5)
    assert not reader.complete and reader.is_alive()
    post_line(server.url, task, "[TASK_DONE]")
    reader.join(timeout=10)
    assert reader.lines() == [" [TASK_DONE]", "[TASK_DONE]"]


@pytest.mark.parametrize("raw, ctype", [
    (b'{"line": 5}', "application/json"),
    (b'{"line": null}', "application/json"),
    (b'{"other": "x"}', "application/json"),
    (b"line=x", "application/x-www-form-urlencoded"),
    (b"{", "application/json"),
    (b'["x"]', "application/json"),
])
def test_bodies_without_a_string_line_store_nothing(server, task, raw, ctype):
    status, _, data = post_json(server.url, f"/submit_output/{task}", None, raw=raw, content_type=ctype)
    assert (status, data) == (204, b"")
    post_line(server.url, task, "[TASK_DONE]")
    assert read_stream(server.url, task)[2] == b"[TASK_DONE]\n"


def test_a_line_with_breaks_reaches_readers_as_several(server, task):
    post_line(server.url, task, "a\nb")
    post_line(server.url, task, "[TASK_DONE]")
    assert read_stream(server.url, task)[2] == b"a\nb\n[TASK_DONE]\n"


def test_unknown_tasks(server):
    unknown = "00000000-0000-4000-8000-000000000000"
    status, data = post_line(server.url, unknown, "x")
    assert (status, reply_json(data)) == (404, {"error": "Unknown task"})
    status, headers, payload, complete = read_stream(server.url, unknown, timeout=5)
    assert (status, payload, complete) == (200, b"", True)


def test_output_archive_upload_and_download(server, task):
    status, headers, data = request(server.url, "GET", f"/download_output/{task}")
    assert (status, reply_json(data)) == (404, {"error": "Output not found"})
    assert upload_output(server.url, task, b"first") == (204, b"")
    assert upload_output(server.url, task, b"second") == (204, b"")
    status, headers, data = request(server.url, "GET", f"/download_output/{task}")
    assert (status, data) == (200, b"second")
    assert headers["Content-Disposition"] == 'attachment; filename="output.zip"'
    assert headers["Content-Type"] == "application/zip"
    assert (server.tasks / task / "output.zip").read_bytes() == b"second"


def test_output_archive_for_a_task_from_before_a_restart(server):
    old = "12345678-aaaa-4bbb-8ccc-1234567890ab"
    assert upload_output(server.url, old, b"zz") == (204, b"")
    assert request(server.url, "GET", f"/download_output/{old}")[2] == b"zz"


@pytest.mark.parametrize("task_id, kwargs, status, error", [
    ("..", {}, 404, "Unknown task"),
    ("not-a-task", {}, 404, "Unknown task"),
    ("..", {"filename": ""}, 400, "No file uploaded"),
    ("12345678-aaaa-4bbb-8ccc-1234567890ab", {"filename": ""}, 400, "No file uploaded"),
    ("12345678-aaaa-4bbb-8ccc-1234567890ab", {"name": "file"}, 400, "No file uploaded"),
])
def test_refused_output_uploads_write_nothing(server, task_id, kwargs, status, error):
    before = sorted(p.name for p in server.tasks.iterdir())
    got_status, data = upload_output(server.url, task_id, b"data", **kwargs)
    assert (got_status, reply_json(data)) == (status, {"error": error})
    assert sorted(p.name for p in server.tasks.iterdir()) == before
    assert not (server.tasks.parent / "output.zip").exists()


def test_download_output_of_odd_identifiers(server):
    for task_id in ["..", "%2e%2e", "abc"]:
        status, _, data = request(server.url, "GET", f"/download_output/{task_id}")
        assert (status, reply_json(data)) == (404, {"error": "Output not found"})


def test_a_stream_whose_reader_has_gone_ends(server, task):
    sock, head, _ = open_stream(server.url, task)
    assert head.startswith(b"HTTP/1.1 200")
    sock.close()
    deadline = time.monotonic() + 5
    logged = f"GET /stream/{task[:8]} "  # the log shows a task id's prefix alone
    while logged not in server.console() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert logged in server.console()


def test_a_thousand_open_streams_do_not_stop_other_requests(server, task):
    streams = []
    try:
        for _ in range(1000):
            sock = socket.create_connection(("127.0.0.1", server.port), timeout=30)
            sock.sendall(f"GET /stream/{task} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            streams.append(sock)
        for sock in streams:
            assert sock.recv(4096).startswith(b"HTTP/1.1 200")
        status, sent = submit(server.url)
        assert status == 200
        assert get_task(server.url)[1]["task"]["id"] == task
        assert get_task(server.url)[1]["task"]["id"] == sent["task_id"]
        post_line(server.url, task, "[TASK_DONE]")
        for sock in streams[:20]:
            data = b""
            while not dechunk(data.partition(b"\r\n\r\n")[2] if b"\r\n\r\n" in data else data)[1]:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                data += chunk
            assert b"[TASK_DONE]\n" in data
    finally:
        for sock in streams:
            sock.close()


def post_lines(url, task_id, text, seq=None):
    """A runner's post of lines joined by "\\n", with its Brenlo-Line-Seq header
    when `seq` is given; returns (status, body)."""
    headers = {"Content-Type": "application/json"}
    if seq is not None:
        headers["Brenlo-Line-Seq"] = str(seq)
    status, _, data = request(url, "POST", f"/submit_output/{task_id}", json.dumps({"line": text}).encode(), headers)
    return status, data


def test_repeats_of_a_post_with_its_sequence_are_stored_once(server, task):
    posts = [
        ("a\nb", 0, "a\nb\n"),
        ("a\nb", 0, ""),  # sent again: the reply to the first was lost
        ("b\nc\nd", 1, "c\nd\n"),
        ("g", 6, "g\n"),  # lines 4 and 5 were dropped by the runner
        ("f\ng\nh", 5, "h\n"),
        ("unnumbered", None, "unnumbered\n"),  # a post as the original protocol sends it
        ("i", 9, "i\n"),
        ("i", "nine", "i\n"),  # no count: stored as without the header
        ("[TASK_DONE]", 11, "[TASK_DONE]\n"),
    ]
    expected = b""
    for text, seq, stored in posts:
        assert post_lines(server.url, task, text, seq) == (204, b""), text
        expected += stored.encode()
        assert (server.tasks / task / "lines").read_bytes() == expected, text
    _, _, payload, complete = read_stream(server.url, task)
    assert complete and payload == expected


def open_stream_from(url, task_id, start, extra=""):
    """A raw connection that asked for the stream from line `start`; returns
    (socket, head, rest) as open_stream does."""
    port = int(url.rsplit(":", 1)[1])
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    sock.sendall(f"GET /stream/{task_id}?from={start} HTTP/1.1\r\nHost: x\r\n{extra}\r\n".encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        assert chunk, data
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    return sock, head, rest


def read_payload(sock, data, until):
    """Reads the chunked body on (`data`: what was read of it) until its
    payload holds `until` (None: until the body ends) or the body ends;
    returns (payload, complete, data)."""
    while True:
        payload, complete = dechunk(data)
        if complete or (until is not None and until in payload):
            return payload, complete, data
        chunk = sock.recv(65536)
        if not chunk:
            return payload, complete, data
        data += chunk


@pytest.mark.parametrize("start", [0, 2, 3, 5])
def test_a_stream_asked_for_from_a_line_starts_there_and_says_so(server, task, start):
    post_lines(server.url, task, "l0\nl1\nl2")
    whole = [f"l{n}\n".encode() for n in range(6)] + [b"[TASK_DONE]\n"]
    sock, head, rest = open_stream_from(server.url, task, start)
    with sock:
        assert head.startswith(b"HTTP/1.1 200")
        assert f"\r\nBrenlo-Stream-From: {start}\r\n".encode() in head + b"\r\n"
        # Lines beyond the end are waited for, as any stream waits.
        post_lines(server.url, task, "l3\nl4")
        post_lines(server.url, task, "l5")
        payload, complete, rest = read_payload(sock, rest, b"l5\n")
        assert payload == b"".join(whole[start:-1]) and not complete
        post_lines(server.url, task, "[TASK_DONE]")
        # The marker's chunk and the body's last chunk may come apart.
        payload, complete, rest = read_payload(sock, rest, None)
        assert complete and payload == b"".join(whole[start:])


def test_a_stream_asked_for_with_compression_sends_each_line_as_it_comes(server, task):
    post_line(server.url, task, "first line")
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    try:
        conn.request("GET", f"/stream/{task}", headers={"Accept-Encoding": "gzip, br"})
        reply = conn.getresponse()
        assert reply.status == 200 and reply.getheader("Content-Encoding") is None
        # The task is still open: each line comes as it is posted.
        assert reply.readline() == b"first line\n"
        post_line(server.url, task, "second line")
        assert reply.readline() == b"second line\n"
        post_line(server.url, task, "[TASK_DONE]")
        assert reply.read() == b"[TASK_DONE]\n"
    finally:
        conn.close()
