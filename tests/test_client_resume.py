"""`brenlo run` and `attach` against a stand-in server that drops the stream,
restarts, is busy or full: standard output holds exactly the original lines
(every notice of the extensions goes to standard error), each program line
is printed once across reconnects, a busy server is asked again, and output
files that cannot be written locally end the command with status 1 and no
file cut short."""

import email.parser
import email.policy
import io
import json
import resource
import signal
import socket
import subprocess
import threading
import time
import zipfile
from http.server import ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse

import pytest

from conftest import QuietHandler, env_with_home, free_port, program

TASK_ID = "5c3f0d52-8a41-4c5e-9b1e-3d0f6a7b2c10"
HEADER = [f"🚀 Task submitted: {TASK_ID}", "📡 Waiting for Live-Output...", ""]
LOST = "🔌 Lost the connection to the server, reconnecting..."
HINT = f"ℹ️ Follow the task again with: brenlo attach {TASK_ID}"
# Program lines; "b\rc" is one stored line the client prints as two.
LINES = ["one", "two", "b\rc", "three", "four", "[OUTPUT_DONE]", "five", "[TASK_DONE]"]
PRINTED = ["one", "two", "b", "c", "three", "four", "📦 Output ZIP uploaded by Runner, downloading...",
           "📦 Output ZIP contains:", " - made.txt", "✅ New/changed files downloaded from Runner.", "five",
           "✅ Task finished successfully"]


def parts_of(handler, body):
    raw = b"Content-Type: " + handler.headers["Content-Type"].encode() + b"\r\n\r\n" + body
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(raw)
    return {part.get_param("name", header="content-disposition"): part.get_payload(decode=True)
            for part in message.iter_parts()}


def output_zip(files):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in files:
            z.writestr(name, data)
    return buf.getvalue()


class StandIn:
    """A server of this round's protocol, or of the original one, scripted per test.

    by_content: /submit_manifest and /submit_content answered (else 404: send whole).
    queued: how many /status questions are answered "queued, 2 ahead" before "running".
    busy: how many requests get the busy 503 (Retry-After: 1) before being served.
    submit_status/submit_body: the reply to the completing submission.
    drops: per stream connection, the number of records sent before the connection
      is cut (with half of the next record); None: the stream to its end.
    honour_from: answer ?from=N with Brenlo-Stream-From: N and the stream from N.
    restart_seconds: after a cut, refuse connections for this long.
    """

    def __init__(self, by_content=True, queued=0, busy=0, submit_status=200, submit_body=None, drops=(),
                 honour_from=True, restart_seconds=0, output=None, first_line_delay=0.0):
        self.by_content = by_content
        self.queued = queued
        self.busy = busy
        self.submit_status = submit_status
        self.submit_body = submit_body or json.dumps({"task_id": TASK_ID}).encode()
        self.drops = list(drops)
        self.honour_from = honour_from
        self.restart_seconds = restart_seconds
        self.output = output if output is not None else output_zip([("made.txt", "made")])
        self.first_line_delay = first_line_delay
        self.lines = list(LINES)
        self.streams = []          # the query of each stream request
        self.busy_replies = 0
        self.manifests = 0
        self.lock = threading.Lock()
        self.port = free_port()
        self._serve()

    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def _serve(self):
        self.httpd = ThreadingHTTPServer(("127.0.0.1", self.port), self._handler())
        self.httpd.daemon_threads = True
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()

    def _restart(self):
        """Stops listening for a while, as a server that restarts."""
        self.close()
        time.sleep(self.restart_seconds)
        self._serve()

    def _handler(self):
        fake = self

        class Handler(QuietHandler):
            def _busy(self):
                with fake.lock:
                    if fake.busy_replies >= fake.busy:
                        return False
                    fake.busy_replies += 1
                body = b'{"error": "Server busy"}'
                self.send_response(503)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Retry-After", "1")
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(body)
                self.close_connection = True
                return True

            def do_POST(self):
                body = self._body()
                path = urlparse(self.path).path
                if path.startswith("/status/"):
                    with fake.lock:
                        fake.queued -= 1
                        queued = fake.queued >= 0
                    reply = {"state": "queued", "ahead": 2} if queued else {"state": "running"}
                    self._reply(200, json.dumps(reply).encode())
                    return
                if self._busy():
                    return
                if path == "/submit_manifest" and fake.by_content:
                    fake.manifests += 1
                    if fake.manifests == 1:
                        manifest = json.loads(parts_of(self, body)["manifest"])
                        missing = sorted({m["sha256"] for m in manifest["members"]})
                        self._reply(200, json.dumps({"missing": missing}).encode())
                        return
                    self._reply(fake.submit_status, fake.submit_body)
                    return
                if path == "/submit_content" and fake.by_content:
                    self._reply(200, b"{}")
                    return
                if path == "/submit":
                    self._reply(fake.submit_status, fake.submit_body)
                    return
                self._reply(404, b'{"error": "Not found"}')

            def do_GET(self):
                url = urlparse(self.path)
                if url.path.startswith("/download_output/"):
                    self._reply(200, fake.output, "application/zip")
                    return
                if not url.path.startswith("/stream/"):
                    self._reply(404, b'{"error": "Not found"}')
                    return
                query = parse_qs(url.query)
                with fake.lock:
                    fake.streams.append(url.query)
                    drop = fake.drops.pop(0) if fake.drops else None
                start = int(query["from"][0]) if fake.honour_from and "from" in query else 0
                self.send_response(200)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Transfer-Encoding", "chunked")
                if fake.honour_from and "from" in query:
                    self.send_header("Brenlo-Stream-From", str(start))
                self.end_headers()
                if len(fake.streams) == 1:
                    time.sleep(fake.first_line_delay)
                try:
                    for index in range(start, len(fake.lines)):
                        data = (fake.lines[index] + "\n").encode()
                        if drop is not None and index >= drop:
                            half = data[:len(data) // 2]
                            self.wfile.write(b"%x\r\n%s\r\n" % (len(half), half))
                            self.wfile.flush()
                            self.connection.shutdown(socket.SHUT_RDWR)
                            self.close_connection = True
                            if fake.restart_seconds:
                                threading.Thread(target=fake._restart, daemon=True).start()
                            return
                        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                        self.wfile.flush()
                    self.wfile.write(b"0\r\n\r\n")
                except (BrokenPipeError, ConnectionResetError):
                    pass

        return Handler


@pytest.fixture
def project(tmp_path):
    p = tmp_path / "project"
    p.mkdir()
    (p / "main.py").write_text("print('hi')\n")
    (p / "data.txt").write_text("data")
    return p


def login(home, url):
    r = subprocess.run([str(program("client/brenlo")), "login", "--token", "tok", "--server", url],
                       env=env_with_home(home), capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr


def brenlo(home, *args, cwd, timeout=60, preexec_fn=None):
    return subprocess.run([str(program("client/brenlo")), *args], cwd=cwd, env=env_with_home(home),
                          capture_output=True, text=True, timeout=timeout, preexec_fn=preexec_fn)


@pytest.fixture
def standin():
    made = []

    def make(**kw):
        made.append(StandIn(**kw))
        return made[-1]

    yield make
    for s in made:
        s.close()


def test_standard_output_is_exactly_the_original_lines_with_every_extension_on(home, project, standin):
    server = standin(queued=2, first_line_delay=2.5)
    login(home, server.url())
    r = brenlo(home, "run", "main.py", cwd=project)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split("\n") == HEADER + PRINTED + [""]
    notices = r.stderr.splitlines()
    # The server had nothing: no word of "the rest".
    assert notices[0] == "📦 Sent 2 of 2 files (16 B of 16 B).", notices
    assert "⏳ Queued: 2 tasks ahead" in notices
    assert server.manifests == 2 and (project / "made.txt").read_text() == "made"


@pytest.mark.parametrize("honour_from", [True, False])
@pytest.mark.parametrize("command", ["run", "attach"])
def test_a_dropped_stream_is_followed_again_and_every_line_printed_once(home, project, standin, honour_from,
                                                                        command):
    # Cut after "two" (half of "b\rc" sent), then after "four" (half of "[OUTPUT_DONE]" sent).
    server = standin(drops=[2, 5], honour_from=honour_from)
    login(home, server.url())
    r = brenlo(home, *(["run", "main.py"] if command == "run" else ["attach", TASK_ID]), cwd=project)
    assert r.returncode == 0, r.stderr
    header = HEADER if command == "run" else [f"🔗 Attached to task: {TASK_ID}"] + HEADER[1:]
    assert r.stdout.split("\n") == header + PRINTED + [""]
    assert r.stderr.splitlines().count(LOST) == 1, r.stderr
    assert server.streams == ["", "from=2", "from=5"]


def test_a_server_that_restarts_is_waited_for(home, project, standin):
    server = standin(drops=[3], restart_seconds=4)
    login(home, server.url())
    r = brenlo(home, "run", "main.py", cwd=project)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split("\n") == HEADER + PRINTED + [""]
    assert LOST in r.stderr.splitlines()
    assert server.streams[0] == "" and server.streams[-1] == "from=3"


def test_a_busy_server_is_asked_again_until_it_serves(home, project, standin):
    server = standin(busy=3)
    login(home, server.url())
    r = brenlo(home, "run", "main.py", cwd=project)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split("\n") == HEADER + PRINTED + [""]
    assert r.stderr.splitlines().count("⏳ Server busy, retrying...") == 1, r.stderr
    assert server.busy_replies == 3


@pytest.mark.parametrize("by_content", [True, False])
def test_a_server_out_of_space_is_explained_on_standard_error(home, project, standin, by_content):
    body = b'{"error": "Server out of space"}'
    server = standin(by_content=by_content, submit_status=507, submit_body=body)
    login(home, server.url())
    r = brenlo(home, "run", "main.py", cwd=project)
    assert r.returncode == 1
    assert r.stdout == '❌ Error while submitting:\n{"error": "Server out of space"}\n'
    assert "ℹ️ The server has run out of disk space; ask its operator to free some." in r.stderr.splitlines()


def limit_file_size():
    # Files of the client may grow to 256 KiB; a larger write fails (EFBIG) as on a full disk.
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (256 << 10, resource.RLIM_INFINITY))


@pytest.mark.parametrize("command", ["run", "attach"])
def test_output_files_that_cannot_be_written_fail_the_command_and_leave_no_file_cut_short(home, project, standin,
                                                                                         command):
    big = b"\0" * (900 << 10)  # compresses well: the archive is small, the file is not
    server = standin(output=output_zip([("first.txt", "1"), ("results/big.bin", big), ("later.txt", "2")]))
    (project / "results").mkdir()
    (project / "results" / "big.bin").write_bytes(b"old")
    (project / "results" / "big.bin").chmod(0o640)
    login(home, server.url())
    r = brenlo(home, *(["run", "main.py"] if command == "run" else ["attach", TASK_ID]), cwd=project,
               preexec_fn=limit_file_size)
    assert r.returncode == 1, r.stdout + r.stderr
    lines = r.stdout.split("\n")
    at = lines.index("📦 Output ZIP uploaded by Runner, downloading...")
    assert lines[at + 1:at + 5] == ["📦 Output ZIP contains:", " - first.txt", " - results/big.bin",
                                    "❌ Error downloading output ZIP: cannot write results/big.bin: File too large"]
    assert lines[-2:] == ["✅ Task finished successfully", ""]
    assert "⚠️ Output files not written into the project: results/big.bin, later.txt" in r.stderr.splitlines()
    assert (project / "results" / "big.bin").read_bytes() == b"old"
    assert (project / "results" / "big.bin").stat().st_mode & 0o777 == 0o640
    assert sorted(p.name for p in (project / "results").iterdir()) == ["big.bin"]
    assert not (project / "later.txt").exists()


def test_an_interrupt_while_reconnecting_says_how_to_follow_the_task_again(home, project, standin):
    # Every connection is cut at once. (Giving up after minutes is in client/tests/stream_resume_test.cpp.)
    server = standin(drops=[0] * 1000)
    login(home, server.url())
    proc = subprocess.Popen([str(program("client/brenlo")), "attach", TASK_ID], cwd=project,
                            env=env_with_home(home), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 20
        while len(server.streams) < 2 and time.monotonic() < deadline:
            time.sleep(0.1)
        assert len(server.streams) >= 2
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=20)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 1
    assert err.splitlines()[0] == LOST and HINT in err.splitlines()
    assert out.split("\n") == [f"🔗 Attached to task: {TASK_ID}"] + HEADER[1:] + [""]
