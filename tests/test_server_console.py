"""The server's console under a service manager: time stamps on the request log when it
is no terminal, none on a terminal, and --quiet."""

import datetime
import os
import pty
import re
import select
import subprocess
import time

from conftest import env_with_home, wait_for_port
from test_server_helpers import get_task, request

STAMP = re.compile(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3})Z ")
# After the status: the bytes sent for the reply and the time it took.
LOG_LINE = re.compile(r'127\.0\.0\.1 - - \[[^]]+\] "POST /get_task HTTP/1\.1" 200 [1-9][0-9]* [0-9]+\.[0-9]{3}s')


def start(srv, *options, **kw):
    """Starts the server of `srv` with its console on `kw` (stdout/stderr)."""
    proc = subprocess.Popen([str(srv.exe), "server", "--host", "127.0.0.1", "--port", str(srv.port), *options],
                            env=env_with_home(srv.home, TZ="Asia/Kathmandu"), **kw)
    wait_for_port(srv.port, proc)
    return proc


def stop(proc):
    proc.send_signal(2)
    proc.wait(timeout=10)


def wait_for(read, pattern, limit=5):
    deadline = time.monotonic() + limit
    while not re.search(pattern, read()) and time.monotonic() < deadline:
        time.sleep(0.02)
    return read()


def test_request_log_lines_carry_the_utc_time_through_a_pipe(make_server):
    srv = make_server(start=False)
    srv.add_token("tok")
    proc = start(srv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    before = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
    get_task(srv.url)
    after = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
    time.sleep(0.2)
    stop(proc)
    lines = proc.stdout.read().decode().splitlines()
    assert "🚀 Starting Brenlo Server..." in lines  # messages as they are
    (logged,) = [line for line in lines if "/get_task" in line]
    match = STAMP.match(logged)
    assert match, logged
    assert LOG_LINE.fullmatch(logged[match.end():]), logged
    when = datetime.datetime.strptime(match.group(1), "%Y-%m-%dT%H:%M:%S.%f")
    # UTC, whatever the server's time zone (here 5 h 45 min off).
    assert before - datetime.timedelta(seconds=1) <= when <= after + datetime.timedelta(seconds=1)


def test_quiet_leaves_out_the_request_log_but_not_error_reports(make_server, tmp_path):
    srv = make_server(start=False)
    srv.add_token("tok")
    out, err = open(tmp_path / "out", "wb"), open(tmp_path / "err", "wb")
    proc = start(srv, "--quiet", stdout=out, stderr=err)
    assert get_task(srv.url)[0] == 200
    assert request(srv.url, "GET", "/nothing")[0] == 404
    (srv.home / ".tarnwick" / "serverconfig.json").write_text('{"valid_tokens": "tok"}')
    get_task(srv.url)
    wait_for(lambda: (tmp_path / "err").read_text(), "is not a list")
    stop(proc)
    out.close()
    err.close()
    console = (tmp_path / "out").read_text() + (tmp_path / "err").read_text()
    assert "is not a list" in console and "❌" in console
    assert "HTTP/1.1" not in console and "/get_task" not in console


def test_no_time_stamp_on_a_terminal(make_server):
    srv = make_server(start=False)
    srv.add_token("tok")
    master, slave = pty.openpty()
    proc = start(srv, stdout=slave, stderr=slave)
    os.close(slave)
    seen = b""

    def read():
        nonlocal seen
        while select.select([master], [], [], 0.05)[0]:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                break
            if not chunk:
                break
            seen += chunk
        return seen.decode(errors="replace")

    try:
        get_task(srv.url)
        text = wait_for(read, "/get_task")
    finally:
        stop(proc)
        os.close(master)
    (logged,) = [line for line in text.splitlines() if "/get_task" in line]
    assert LOG_LINE.fullmatch(logged.rstrip("\r")), logged


def test_request_lines_carry_the_bytes_sent_and_only_a_prefix_of_task_ids(make_server, tmp_path):
    srv = make_server(start=False)
    srv.add_token("tok")
    out = open(tmp_path / "out", "wb")
    proc = start(srv, stdout=out, stderr=subprocess.DEVNULL)
    task_id = "71d5e6f1-2b3c-4d5e-8f90-a1b2c3d4e5f6"
    status, headers, body = request(srv.url, "GET", f"/stream/{task_id}?from=2")  # an unknown task's stream ends at once
    time.sleep(0.3)
    stop(proc)
    out.close()
    text = (tmp_path / "out").read_text()
    assert task_id not in text
    (logged,) = [line for line in text.splitlines() if "/stream/" in line]
    match = re.search(rf'"GET /stream/71d5e6f1\?from=2 HTTP/1\.1" {status} (\d+) \d+\.\d{{3}}s$', logged)
    assert match, logged
    head = len(f"HTTP/1.1 {status} OK\r\n")  # at least the status line, and the body
    assert int(match.group(1)) >= head + len(body)
