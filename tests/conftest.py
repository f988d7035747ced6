"""Shared fixtures for the black-box tests: the built programs, a private
HOME, free ports, a running server in its own folder, the Docker check, a
bounded wait and the base of the tests' stand-in HTTP servers."""

import http.server
import json
import os
import shutil
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
BUILD = Path(os.environ.get("BRENLO_BUILD_DIR", ROOT / "build")).resolve()
IN_CI = os.environ.get("CI", "").lower() == "true"


def program(name):
    """Path of a built program: server/server, runner/runner, client/brenlo."""
    path = BUILD / name
    if not path.exists():
        pytest.fail(f"{path} is not built (set BRENLO_BUILD_DIR)")
    return path


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, proc=None, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"process ended early with status {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError(f"nothing listens on port {port}")


def wait_until(check, what, timeout=10):
    """Polls `check` until it is true; fails after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if check():
            return
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting until {what}")


class QuietHandler(http.server.BaseHTTPRequestHandler):
    """The base of the tests' stand-in servers: HTTP/1.1 with kept-alive
    connections, no request log, replies with their length."""
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _body(self):
        return self.rfile.read(int(self.headers.get("Content-Length", 0) or 0))

    def _reply(self, status, body=b"", content_type="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class LoopbackServer:
    """The base of the tests' stand-in servers that run in the test's own
    process: a threaded HTTP server on 127.0.0.1 whose handler class comes
    from the subclass's `_handler()`."""

    def _serve(self, port):
        self.port = port
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", port), self._handler())

    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def start(self):
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()
        return self

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def sanitized_build():
    """True when the programs were built with AddressSanitizer, whose allocator keeps freed
    memory in quarantine: memory bounds are measured on the plain build only."""
    return b"__asan_init" in program("server/server").read_bytes()


def need_docker():
    """Skips a test without a Docker engine; with CI=true that is a failure. Tests of the
    real engine run against the plain build only: under the sanitizers they would test
    Docker again, not brenlo (scripts/test.sh sets BRENLO_ENGINE_TESTS=0 there)."""
    if os.environ.get("BRENLO_ENGINE_TESTS") == "0":
        pytest.skip("tests of the real engine run against the plain build only")
    ok = shutil.which("docker") and subprocess.run(
        ["docker", "info"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL
    ).returncode == 0
    if not ok:
        if IN_CI:
            pytest.fail("no Docker engine answers (scripts/docker-setup.sh starts one)")
        pytest.skip("no Docker engine answers")


@pytest.fixture
def home(tmp_path):
    """A private HOME directory; returns its path."""
    h = tmp_path / "home"
    h.mkdir()
    return h


def env_with_home(home, **extra):
    env = dict(os.environ)
    env["HOME"] = str(home)
    env.update(extra)
    return env


def place_program(source, target):
    """Puts the program at `target`: a hard link where the file system allows
    one (a sanitizer build is some 70 MB, and every test folder has its own
    server), a copy otherwise."""
    try:
        os.link(source, target)
    except OSError:
        shutil.copy2(source, target)


class Server:
    """A `server` process in its own folder, so that its "tasks" directory
    lives there. Talks to it with plain HTTP from the test."""

    def __init__(self, folder, home):
        self.folder = Path(folder)
        self.home = Path(home)
        self.folder.mkdir(parents=True, exist_ok=True)
        self.exe = self.folder / "server"
        place_program(program("server/server"), self.exe)
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.tasks = self.folder / "tasks"
        self.proc = None
        self.log_path = self.folder / "server.log"
        self._fresh_port = self.port  # may be swapped until the first start succeeds

    def run(self, *args, **kw):
        """Runs a token command; returns the CompletedProcess."""
        return subprocess.run([str(self.exe), *args], env=env_with_home(self.home), capture_output=True,
                              text=True, timeout=30, **kw)

    def start(self, *args):
        """Starts `server` on its port (the same one again after a stop), with
        `args` after the address options."""
        for attempt in range(3):
            self.port = self.port or free_port()
            self.log = open(self.log_path, "ab")
            self.proc = subprocess.Popen(
                [str(self.exe), "server", "--host", "127.0.0.1", "--port", str(self.port), *map(str, args)],
                env=env_with_home(self.home), stdout=self.log, stderr=subprocess.STDOUT)
            try:
                wait_for_port(self.port, self.proc)
            except RuntimeError:
                # The free port this object picked was taken by another
                # process before the server bound it: another one, once.
                if (attempt == 2 or self.port != self._fresh_port or self.proc.poll() is None
                        or "cannot listen on" not in self.console()):
                    raise
                self.log.close()
                self.port = self._fresh_port = free_port()
                self.url = f"http://127.0.0.1:{self.port}"
                continue
            self._fresh_port = None
            return self

    def stop(self):
        """Interrupts the server as Ctrl-C does; returns its exit status (None if
        it was not running)."""
        status = None
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(2)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc:
            status = self.proc.returncode
            self.log.close()
        self.proc = None
        return status

    def add_token(self, token):
        r = self.run("token-add", token)
        assert r.returncode == 0, r.stderr
        return r

    def store(self):
        return json.loads((self.home / ".tarnwick" / "serverconfig.json").read_text())

    def console(self):
        return self.log_path.read_text(errors="replace") if self.log_path.exists() else ""


@pytest.fixture
def server(tmp_path, home):
    """A started server with the token "tok" accepted."""
    s = Server(tmp_path / "srv", home)
    s.add_token("tok")
    s.start()
    yield s
    s.stop()


@pytest.fixture
def make_server(tmp_path, home):
    """Factory for servers that a test starts and stops itself."""
    made = []

    def make(folder="srv2", start=True):
        s = Server(tmp_path / folder, home)
        made.append(s)
        return s.start() if start else s

    yield make
    for s in made:
        s.stop()
