"""Malformed, oversized and slow requests against a real server: each gets
its refusal, the server's memory stays bounded, it writes nothing it was not
asked to keep, and it goes on answering ordinary requests."""

import json
import re
import select
import signal
import socket
import threading
import time

import pytest

from test_server_helpers import ARCHIVE, get_task, multipart, reply_json, request, submit

MiB = 1024 * 1024
RSS_BOUND = 150 * MiB


def rss(proc):
    text = open(f"/proc/{proc.pid}/status").read()
    return int(re.search(r"VmRSS:\s+(\d+) kB", text).group(1)) * 1024


def reply_complete(data):
    head, sep, body = data.partition(b"\r\n\r\n")
    if not sep:
        return False
    if head.startswith(b"HTTP/1.1 100"):
        return reply_complete(body)
    m = re.search(rb"\r\ncontent-length: *(\d+)", head, re.I)
    return m is not None and len(body) >= int(m.group(1))


def ready(sock, write, timeout):
    """(readable, writable) within `timeout` seconds; poll(2), for sockets
    beyond select's range."""
    poller = select.poll()
    poller.register(sock, select.POLLIN | (select.POLLOUT if write else 0))
    events = poller.poll(timeout * 1000)
    mask = events[0][1] if events else 0
    return bool(mask & (select.POLLIN | select.POLLHUP | select.POLLERR)), bool(mask & select.POLLOUT)


def exchange(port, head, body=b"", more=(), timeout=15):
    """Sends `head` and `body`, then the pieces of `more` for as long as no
    reply has come and the server reads. Returns (status, JSON body or None,
    bytes of `more` sent, whether the server closed the connection)."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    sock.setblocking(False)
    out = head + body
    pieces = iter(more)
    sent_more = 0
    reply = b""
    closed = False
    deadline = time.monotonic() + timeout
    writing = True
    while time.monotonic() < deadline:
        if writing and not out:
            out = next(pieces, b"")
            sent_more += len(out)
            writing = bool(out)
        readable, writable = ready(sock, writing, 0.2)
        if readable:
            try:
                data = sock.recv(65536)
            except ConnectionResetError:
                data = b""
            if not data:
                closed = True
                break
            reply += data
            if reply_complete(reply):
                break
        if writable and out:
            try:
                out = out[sock.send(out):]
            except (BrokenPipeError, ConnectionResetError):
                writing, out = False, b""
    if not closed and reply_complete(reply):
        # Does the server end the connection after this reply?
        sock.setblocking(True)
        sock.settimeout(3)
        try:
            while sock.recv(65536):
                pass
            closed = True
        except socket.timeout:
            closed = False
        except ConnectionResetError:
            closed = True
    sock.close()
    head_part, _, body_part = reply.partition(b"\r\n\r\n")
    if head_part.startswith(b"HTTP/1.1 100"):
        head_part, _, body_part = body_part.partition(b"\r\n\r\n")
    if not head_part.startswith(b"HTTP/1.1 "):
        return None, None, sent_more, closed
    status = int(head_part.split()[1])
    try:
        payload = json.loads(body_part.decode())
    except ValueError:
        payload = body_part
    return status, payload, sent_more, closed


def post_head(path, length=None, extra=""):
    head = f"POST {path} HTTP/1.1\r\nHost: x\r\n{extra}"
    if length is not None:
        head += f"Content-Length: {length}\r\n"
    return (head + "\r\n").encode()


def filler(total, piece=MiB):
    while total > 0:
        yield b"x" * min(piece, total)
        total -= piece


def many_fields(count, size, boundary="b0undary"):
    for i in range(count):
        yield (f"--{boundary}\r\nContent-Disposition: form-data; name=\"f{i}\"\r\n\r\n").encode()
        yield from filler(size)
        yield b"\r\n"
    yield f"--{boundary}--\r\n".encode()


def form_head(path, length, boundary="b0undary"):
    return post_head(path, length, f"Content-Type: multipart/form-data; boundary={boundary}\r\n")


def bad_token_upload(size):
    """A /submit whose token part (first, as the client sends it) is refused,
    followed by an archive of `size` bytes: (head, first part, rest)."""
    prefix = ("--b0undary\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\nwrong\r\n"
              "--b0undary\r\nContent-Disposition: form-data; name=\"entry\"\r\n\r\nmain.py\r\n"
              "--b0undary\r\nContent-Disposition: form-data; name=\"archive\"; filename=\"p.zip\"\r\n"
              "Content-Type: application/zip\r\n\r\n").encode()
    suffix = b"\r\n--b0undary--\r\n"
    rest = (piece for part in (filler(size), [suffix]) for piece in part)
    return form_head("/submit", len(prefix) + size + len(suffix)), prefix, rest


JSON = "Content-Type: application/json\r\n"
TOKEN_BODY = b'{"token": "tok"}'
BAD_TOKEN_UPLOAD = bad_token_upload(154 * MiB)
SMALL_FIELDS = b"".join(many_fields(1000, 10))

# name, head, body, more, expected status, expected error (None: any), most of `more` that may be read
CASES = [
    ("duplicate Content-Length", post_head("/get_task", 16, JSON + "Content-Length: 16\r\n"), TOKEN_BODY, (),
     400, "Conflicting Content-Length", 0),
    ("conflicting Content-Length", post_head("/get_task", 16, JSON + "Content-Length: 3\r\n"), TOKEN_BODY, (),
     400, "Conflicting Content-Length", 0),
    ("Content-Length that is not a number", post_head("/get_task", None, "Content-Length: 1e3\r\n"), b"", (),
     400, "Invalid Content-Length", 0),
    ("Content-Length with chunked", post_head("/get_task", 5, "Transfer-Encoding: chunked\r\n"), b"0\r\n\r\n", (),
     400, "Content-Length with Transfer-Encoding", 0),
    ("NUL in a header", post_head("/get_task", 16, JSON + "X-Note: a\x00b\r\n"), TOKEN_BODY, (),
     400, "Malformed request header", 0),
    ("escape byte in a header", post_head("/get_task", 16, JSON + "X-Note: \x1b[2J\r\n"), TOKEN_BODY, (),
     400, "Malformed request header", 0),
    ("header line without a colon", post_head("/get_task", 16, JSON + "Content-Length 99\r\n"), TOKEN_BODY, (),
     400, "Malformed request header", 0),
    ("header line folded onto the next", post_head("/get_task", 16, JSON + "X-Note: a\r\n b\r\n"), TOKEN_BODY, (),
     400, "Malformed request header", 0),
    ("space before a header's colon", post_head("/get_task", None, "Content-Length : 0\r\n"), b"", (),
     400, "Malformed request header", 0),
    ("header line ending in a bare LF", post_head("/get_task", 16, JSON + "X-Note: a\n"), TOKEN_BODY, (),
     400, "Malformed request header", 0),
    ("NUL in the request line", b"GET /download/\x00 HTTP/1.1\r\nHost: x\r\n\r\n", b"", (),
     400, "Malformed request header", 0),
    ("request line of 100 KiB", b"GET /" + b"a" * 100 * 1024 + b" HTTP/1.1\r\n\r\n", b"", (),
     431, "Request header too large", 0),
    ("header of 100 KiB", post_head("/get_task", 0, "X-Big: " + "a" * 100 * 1024 + "\r\n"), b"", (),
     431, "Request header too large", 0),
    ("500 header lines", post_head("/get_task", 0, "".join(f"X-{i}: v\r\n" for i in range(500))), b"", (),
     431, "Request header too large", 0),
    ("300 MB to /get_task", post_head("/get_task", 300 * MiB, JSON), b"", filler(300 * MiB),
     413, "Request body too large", 8 * MiB),
    ("300 MB to /get_task, chunked", post_head("/get_task", None, JSON + "Transfer-Encoding: chunked\r\n"), b"",
     (b"100000\r\n" + b"x" * MiB + b"\r\n" for _ in range(300)), 413, "Request body too large", 8 * MiB),
    ("300 MB announced, waiting for 100-continue",
     post_head("/get_task", 300 * MiB, JSON + "Expect: 100-continue\r\n"), b"", (), 413, "Request body too large", 0),
    ("50 MB line post", post_head("/submit_output/00000000-0000-4000-8000-000000000000", 50 * MiB, JSON), b"",
     filler(50 * MiB), 413, "Request body too large", 12 * MiB),
    ("200 form fields of 1 MiB", form_head("/submit", 200 * (MiB + 100)), b"", many_fields(200, MiB),
     413, "Form fields too large", 16 * MiB),
    ("1000 small form fields", form_head("/submit", len(SMALL_FIELDS)), SMALL_FIELDS, (),
     413, "Too many form fields", 0),
    ("154 MB upload with a wrong token", BAD_TOKEN_UPLOAD[0], BAD_TOKEN_UPLOAD[1], BAD_TOKEN_UPLOAD[2],
     403, "Unauthorized", 16 * MiB),
    ("other method with a big body", b"PUT /get_task HTTP/1.1\r\nHost: x\r\nContent-Length: 104857600\r\n\r\n", b"",
     filler(100 * MiB), 413, "Request body too large", 8 * MiB),
]


@pytest.mark.parametrize("name, head, body, more, status, error, most_read", CASES, ids=[c[0] for c in CASES])
def test_hostile_requests_are_refused_and_the_server_goes_on(server, name, head, body, more, status, error,
                                                             most_read):
    got_status, payload, sent, closed = exchange(server.port, head, body, more)
    assert (got_status, payload) == (status, {"error": error})
    # Refused before the rest was read (or spooled: nothing of it is on disk).
    assert sent <= most_read + MiB
    assert closed or sent == 0
    assert list(server.tasks.glob(".tmp-upload-*")) == []
    assert get_task(server.url) == (200, {"task": None})
    assert rss(server.proc) < RSS_BOUND


def test_several_form_field_limits(server):
    body, ctype = multipart([("token", "tok"), ("entry", "main.py")] + [(f"f{i}", "v") for i in range(70)],
                            [("archive", "p.zip", ARCHIVE)])
    status, _, data = request(server.url, "POST", "/submit", body, {"Content-Type": ctype})
    assert (status, reply_json(data)) == (413, {"error": "Too many form fields"})
    body, ctype = multipart([("token", "tok"), ("entry", "x" * (65 * 1024))], [("archive", "p.zip", ARCHIVE)])
    status, _, data = request(server.url, "POST", "/submit", body, {"Content-Type": ctype})
    assert (status, reply_json(data)) == (413, {"error": "Form fields too large"})
    assert get_task(server.url) == (200, {"task": None})


@pytest.mark.parametrize("ranges", ["bytes=999999-9999999", "bytes=0-1", "bytes=-5",
                                    "bytes=" + ",".join(f"{i}-{i}" for i in range(1000))],
                         ids=["beyond the end", "first bytes", "last bytes", "1000 ranges"])
def test_ranges_are_ignored_and_the_whole_file_is_sent(server, ranges):
    _, sent = submit(server.url)
    status, headers, data = request(server.url, "GET", f"/download/{sent['task_id']}", headers={"Range": ranges})
    assert (status, data, headers.get("Content-Length")) == (200, ARCHIVE, str(len(ARCHIVE)))
    assert "Content-Range" not in headers


def test_requests_on_a_kept_alive_connection_still_work(server):
    sock = socket.create_connection(("127.0.0.1", server.port), timeout=10)
    head = post_head("/get_task", len(TOKEN_BODY), JSON)
    sock.sendall((head + TOKEN_BODY) * 3)
    data = b""
    while data.count(b'{"task":null}') < 3:
        chunk = sock.recv(65536)
        assert chunk
        data += chunk
    assert data.count(b"HTTP/1.1 200") == 3
    sock.close()


def test_connections_beyond_the_limit_get_a_fast_503(server):
    server.stop()
    server.start("--max-connections", "1024")
    idle = []
    try:
        for _ in range(1024):
            # Each one answered once, so that the server surely holds it.
            sock = socket.create_connection(("127.0.0.1", server.port), timeout=10)
            idle.append(sock)
            sock.sendall(post_head("/get_task", len(TOKEN_BODY), JSON) + TOKEN_BODY)
            data = b""
            while not reply_complete(data):
                data += sock.recv(65536)
            assert data.startswith(b"HTTP/1.1 200")
        deadline = time.monotonic() + 10
        status = payload = None
        while time.monotonic() < deadline:
            status, payload, _, closed = exchange(server.port, post_head("/get_task", len(TOKEN_BODY), JSON),
                                                  TOKEN_BODY, timeout=5)
            if status == 503:
                break
            time.sleep(0.1)
        assert (status, payload, closed) == (503, {"error": "Server busy"}, True)
    finally:
        for sock in idle:
            sock.close()
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if exchange(server.port, post_head("/get_task", len(TOKEN_BODY), JSON), TOKEN_BODY)[0] == 200:
            break
        time.sleep(0.1)
    assert get_task(server.url) == (200, {"task": None})


def test_a_request_head_that_trickles_in_is_cut_at_its_deadline(server):
    # One byte every second, as a slow client holding threads would send.
    sock = socket.create_connection(("127.0.0.1", server.port), timeout=60)
    started = time.monotonic()
    text = b"POST /get_task HTTP/1.1\r\nHost: x\r\n" + b"X-Slow: " + b"a" * 100
    cut = None
    for byte in text:
        try:
            sock.send(bytes([byte]))
        except OSError:
            cut = time.monotonic() - started
            break
        readable, _ = ready(sock, False, 1.0)
        if readable:
            reply = sock.recv(65536)
            cut = time.monotonic() - started
            assert reply == b"" or b" 408 " in reply.split(b"\r\n")[0]
            break
        assert get_task(server.url, token="tok")[0] == 200
    sock.close()
    assert cut is not None and 25 < cut < 45


@pytest.mark.parametrize("store_text, status", [('{"valid_tokens": "tok"}', 403), ('{"valid_tokens": ["tok"', 500)])
def test_a_broken_token_store_while_runners_poll(server, store_text, status):
    """Error reports meet the request log from many threads: every request is
    answered and the server still stops on SIGTERM."""
    (server.home / ".tarnwick" / "serverconfig.json").write_text(store_text)
    answered = []
    failures = []

    def poll():
        # A runner on one kept-alive connection.
        sock = socket.create_connection(("127.0.0.1", server.port), timeout=10)
        head = post_head("/get_task", len(TOKEN_BODY), JSON)
        try:
            for _ in range(60):
                sock.sendall(head + TOKEN_BODY)
                data = b""
                while not reply_complete(data):
                    chunk = sock.recv(65536)
                    if not chunk:
                        raise AssertionError("connection closed")
                    data += chunk
                answered.append(int(data.split()[1]))
                if b"Connection: close" in data:
                    sock.close()
                    sock = socket.create_connection(("127.0.0.1", server.port), timeout=10)
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(repr(e))
        finally:
            sock.close()

    pollers = [threading.Thread(target=poll) for _ in range(8)]
    for t in pollers:
        t.start()
    for t in pollers:
        t.join(timeout=60)
    assert failures == []
    assert len(answered) == 8 * 60 and set(answered) == {status}
    assert "❌" in server.console()
    server.proc.send_signal(signal.SIGTERM)
    server.proc.wait(timeout=5)
