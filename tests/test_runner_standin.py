"""The runner end to end against a real server, with a stand-in `docker`
first on PATH that records its argument vector and runs the command on the
host (see tests/fixtures/runner/docker)."""

import http.server
import json
import os
import signal
import ssl
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent / "fixtures" / "runner"))

from conftest import QuietHandler, Server, free_port, program, wait_until  # noqa: E402
from runner_kit import (Runner, make_zip, output_archive, plain_task, point_store_at, post_line,  # noqa: E402
                        stream_lines, submit)

ENV_PART = ["-e", "PYTHONUTF8=1", "-e", "PYTHONDONTWRITEBYTECODE=1", "-e", "PYTHONUSERBASE=/workspace/.local"]


@pytest.fixture
def start_runner(server, home, tmp_path):
    """Starts a runner (stand-in docker) polling the test's server."""
    made = []

    def start(**kw):
        point_store_at(home, kw.pop("url", server.url))
        r = Runner(program("runner/runner"), home, tmp_path / f"runner{len(made)}", **kw)
        made.append(r)
        return r

    yield start
    for r in made:
        r.stop()


def user_part():
    return ["--user", f"{os.getuid()}:{os.getgid()}"]


def workdir_of(call):
    return call[call.index("-v") + 1].rsplit(":", 1)[0]


PRINTING = r"""
import os, sys
print("hello")
print("   indented stays, trailing goes \t\u3000")
print()
sys.stdout.buffer.write(b"bad bytes \xff\xfe here\n")
sys.stdout.flush()
print("to stderr", file=sys.stderr, flush=True)
sys.stdout.write("crlf line\r\n\r10%\r20%\r30%\n")
print("[OUTPUT_DONE]")
os.makedirs("results/deep")
with open("results/deep/new.txt", "w") as f:
    f.write("new file")
with open("data.txt", "a") as f:
    f.write("changed")
os.symlink("/etc/hostname", "link-to-host-file")
sys.stdout.write("last line without end")
"""


def test_a_task_relays_every_line_and_sends_back_only_new_files(server, start_runner):
    task_id = submit(server.url, {"main.py": PRINTING, "data.txt": "old", "sub/keep.txt": "x"})
    runner = start_runner()
    lines = stream_lines(server.url, task_id)
    assert lines == ["hello", "   indented stays, trailing goes", "bad bytes \ufffd\ufffd here", "to stderr",
                     "crlf line", "10%", "20%", "30%", "[OUTPUT_DONE]", "last line without end",
                     "[OUTPUT_DONE]", "[TASK_DONE]"]
    assert output_archive(server.url, task_id) == {"results/deep/new.txt": b"new file"}

    runner.wait_for("📦 Archive extracted to: ")
    (call,) = runner.docker_calls()
    workdir = workdir_of(call)
    assert call == ["docker", "run", "--rm", "-v", f"{workdir}:/workspace", "-w", "/workspace", *ENV_PART,
                    *user_part(), "python:3.11-slim", "python", "-u", "/workspace/main.py"]
    assert Path(workdir).parent == runner.tmp
    console = runner.console()
    assert f"⚡ Running Task {task_id} using image python:3.11-slim" in console
    assert f"📦 Archive extracted to: {workdir}" in console
    assert "hello" not in console  # program output goes to the server only
    assert runner.wait_clean() == []


def test_limits_image_and_auto_install_form_with_a_quoted_start_file(server, start_runner):
    task_id = submit(server.url, {"my prog's $x.py": "print('ran')\nopen('made.txt','w').write('m')\n",
                                  "requirements.txt": "nothing\n"},
                     entry="my prog's $x.py", docker_image="python:3.11", auto_install="true", ram="8g", cpu="4",
                     shm_size="", gpu="")
    runner = start_runner()
    lines = stream_lines(server.url, task_id)
    (call,) = runner.docker_calls()
    workdir = workdir_of(call)
    assert call[:13] == ["docker", "run", "--rm", "-v", f"{workdir}:/workspace", "-w", "/workspace", *ENV_PART]
    assert call[13:] == [*user_part(), "--cpus", "4", "--memory", "8g", "python:3.11", "sh", "-c",
                         "pip install -r /workspace/requirements.txt && "
                         "python -u '/workspace/my prog'\\''s $x.py'"]
    assert lines == ["stand-in pip install -r " + workdir + "/requirements.txt", "ran", "[OUTPUT_DONE]",
                     "[TASK_DONE]"]
    assert output_archive(server.url, task_id) == {"made.txt": b"m"}


def test_auto_install_without_requirements_uses_the_plain_form(server, start_runner):
    task_id = submit(server.url, {"main.py": "print('plain')"}, auto_install="true", gpu="all", shm_size="1g")
    runner = start_runner()
    assert stream_lines(server.url, task_id) == ["plain", "[OUTPUT_DONE]", "[TASK_DONE]"]
    (call,) = runner.docker_calls()
    assert call[13:] == [*user_part(), "--shm-size", "1g", "--gpus", "all", "python:3.11-slim", "python", "-u",
                         "/workspace/main.py"]


def test_a_failing_program_still_sends_its_new_files(server, start_runner):
    task_id = submit(server.url, {"main.py": "open('partial.txt','w').write('p')\nprint('oops')\nraise SystemExit(3)"})
    start_runner()
    assert stream_lines(server.url, task_id) == ["oops", "[OUTPUT_DONE]", "[TASK_FAILED]"]
    assert output_archive(server.url, task_id) == {"partial.txt": b"p"}


def test_docker_failures_arrive_as_output_lines(server, start_runner):
    task_id = submit(server.url, {"main.py": "print(1)"}, docker_image="missing-image")
    start_runner()
    assert stream_lines(server.url, task_id) == ["Unable to find image 'missing-image:latest' locally",
                                                 "[OUTPUT_DONE]", "[TASK_FAILED]"]


def test_missing_start_file_starts_no_container_and_the_next_poll_follows_at_once(server, start_runner):
    missing = submit(server.url, {"other.py": "print(1)"}, entry="nope.py")
    outside = submit(server.url, {"main.py": "print(1)"}, entry="../main.py")
    good = submit(server.url, {"main.py": "print('next')"})
    runner = start_runner()
    assert stream_lines(server.url, missing) == ["[RUNNER ERROR] Startfile nope.py not found", "[TASK_FAILED]"]
    assert stream_lines(server.url, outside) == ["[RUNNER ERROR] Startfile ../main.py not found", "[TASK_FAILED]"]
    started = time.monotonic()
    assert stream_lines(server.url, good) == ["next", "[OUTPUT_DONE]", "[TASK_DONE]"]
    # No 2-second pause after a task, whatever its end.
    assert time.monotonic() - started < 1.5
    assert len(runner.docker_calls()) == 1
    assert output_archive(server.url, missing) is None
    assert runner.wait_clean() == []


@pytest.mark.parametrize("image", ["-v/:/host", "--privileged"])
def test_an_image_that_looks_like_an_option_is_refused(server, start_runner, image):
    task_id = submit(server.url, {"main.py": "print(1)"}, docker_image=image)
    runner = start_runner()
    lines = stream_lines(server.url, task_id)
    assert len(lines) == 2 and lines[0].startswith("[RUNNER ERROR] ") and lines[1] == "[TASK_FAILED]"
    assert runner.docker_calls() == []
    assert runner.wait_clean() == []


def test_a_project_archive_that_is_not_a_zip_fails_the_task(server, start_runner):
    task_id = submit(server.url, b"this is not a zip archive")
    runner = start_runner()
    lines = stream_lines(server.url, task_id)
    assert lines[0].startswith("[RUNNER ERROR] ") and lines[1:] == ["[TASK_FAILED]"]
    assert runner.docker_calls() == []


def test_unsafe_entry_names_land_inside_the_work_directory(server, start_runner, tmp_path):
    probe = ("import os\n"
             "for p in ['escape.txt', 'etc/evil.txt', 'sub/up.txt']:\n"
             "    print(p, os.path.exists(p))\n")
    target = tmp_path / "escape.txt"
    task_id = submit(server.url, {"main.py": probe, "../escape.txt": "a", "/etc/evil.txt": "b",
                                  "sub/../../up.txt": "c", "../../../../../../" + str(target): "d"})
    runner = start_runner()
    assert stream_lines(server.url, task_id) == ["escape.txt True", "etc/evil.txt True", "sub/up.txt True",
                                                 "[OUTPUT_DONE]", "[TASK_DONE]"]
    assert not target.exists()
    assert not (runner.tmp / "escape.txt").exists()


def test_a_task_whose_archive_is_gone_is_ended_for_its_submitter(server, start_runner):
    task_id = submit(server.url, {"main.py": "print(1)"})
    (server.tasks / f"{task_id}.zip").unlink()
    runner = start_runner()
    lines = stream_lines(server.url, task_id)
    assert len(lines) == 2 and lines[0].startswith("[RUNNER ERROR] ") and "404" in lines[0]
    assert lines[1] == "[TASK_FAILED]"
    assert runner.docker_calls() == []
    assert runner.wait_clean() == []


def test_a_trailing_slash_in_the_server_url(server, start_runner):
    task_id = submit(server.url, {"main.py": "print('slash')"})
    start_runner(url=server.url + "/")
    assert stream_lines(server.url, task_id) == ["slash", "[OUTPUT_DONE]", "[TASK_DONE]"]
    log = server.console()
    assert "POST //get_task" in log  # the configured URL is used as it is
    assert f"GET /download/{task_id[:8]} " in log  # the archive URL is built without a doubled "/" (the log shows an id's prefix)


def test_interrupt_during_a_task_stops_the_program_cleans_up_and_ends_the_task(server, start_runner):
    # Like a Python program as a container's first process, this one ignores
    # SIGTERM; SIGINT ends it.
    program_text = ("import signal, time\n"
                    "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                    "print('started', flush=True)\n"
                    "open('new.txt', 'w').write('n')\n"
                    "time.sleep(120)\n")
    task_id = submit(server.url, {"main.py": program_text})
    runner = start_runner()
    runner.wait_for("📦 Archive extracted to:")
    wait_until(lambda: runner.docker_calls(), "docker ran")
    time.sleep(0.5)
    assert runner.interrupt(signal.SIGINT) == 0
    assert runner.docker_signals() == [signal.SIGTERM, signal.SIGINT]
    assert runner.leftovers() == []
    # The runner tells the server before it exits: its submitter waits for no time-out.
    assert stream_lines(server.url, task_id, timeout=10) == ["started", "[RUNNER ERROR] Runner stopped",
                                                             "[TASK_FAILED]"]
    assert output_archive(server.url, task_id) is None


def test_with_the_server_down_the_runner_keeps_trying_and_resumes(home, tmp_path):
    srv = Server(tmp_path / "late-server", home)
    srv.add_token("tok")
    point_store_at(home, srv.url)
    runner = Runner(program("runner/runner"), home, tmp_path / "r")
    try:
        runner.wait_for("❌ Error while polling task: ", count=2, timeout=15)
        srv.start()
        task_id = submit(srv.url, {"main.py": "print('back')"})
        assert stream_lines(srv.url, task_id) == ["back", "[OUTPUT_DONE]", "[TASK_DONE]"]
    finally:
        runner.stop()
        srv.stop()


def test_a_refused_token_is_said_and_polling_goes_on_until_it_is_accepted(server, start_runner):
    task_id = submit(server.url, {"main.py": "print(1)"})
    runner = start_runner(token="not-accepted-yet")
    # The runner records its token in the server's own store at start, so
    # the server accepts it; take it away again and the runner says so.
    runner.wait_for("🚀 Runner connected to")
    assert stream_lines(server.url, task_id) == ["1", "[OUTPUT_DONE]", "[TASK_DONE]"]
    server.run("token-remove", "not-accepted-yet")
    later = submit(server.url, {"main.py": "print(2)"})
    runner.wait_for("refuses the runner's token (HTTP 403)", timeout=40)
    time.sleep(2.5)
    assert runner.console().count("refuses the runner's token") == 1, "said once a minute, not at every poll"
    server.add_token("not-accepted-yet")
    assert stream_lines(server.url, later) == ["2", "[OUTPUT_DONE]", "[TASK_DONE]"]
    runner.wait_for("accepts the runner's token now")


class FakeServer(QuietHandler):
    """Hands out one task whose archive lives at an absolute URL, and notes
    every request with the client's port."""
    state = None

    def do_POST(self):
        body = self._body()
        s = self.state
        s["requests"].append((self.path, self.client_address[1], body))
        if self.path == "/get_task":
            task = None
            if not s["given"]:
                s["given"] = True
                task = plain_task(s["id"], f"http://127.0.0.1:{s['port']}/elsewhere/project.zip")
            self._reply(200, json.dumps({"task": task}).encode())
        else:
            self._reply(204)

    def do_GET(self):
        self.state["requests"].append((self.path, self.client_address[1], b""))
        if self.path == "/elsewhere/project.zip":
            self._reply(200, self.state["archive"], "application/zip")
        else:
            self._reply(404, b'{"error": "File not found"}')


def test_absolute_archive_url_and_one_connection_for_all_lines(home, tmp_path):
    port = free_port()
    task_id = "0b7c1e59-8f1e-4bb1-9d4f-2a5b6c7d8e9f"
    lines = "".join(f"print({i})\n" for i in range(50))
    FakeServer.state = {"id": task_id, "port": port, "given": False, "requests": [],
                        "archive": make_zip({"main.py": lines})}
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", port), FakeServer)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    point_store_at(home, f"http://127.0.0.1:{port}")
    runner = Runner(program("runner/runner"), home, tmp_path / "r")
    try:
        wait_until(lambda: any(b"TASK_DONE" in r[2] for r in FakeServer.state["requests"]), "the task ended")
    finally:
        runner.stop()
        httpd.shutdown()
    requests = FakeServer.state["requests"]
    assert "/elsewhere/project.zip" in [r[0] for r in requests]
    posted = [r for r in requests if r[0] == f"/submit_output/{task_id}"]
    # Lines that wait together travel in one post, joined by "\n"; markers always alone.
    assert [line for r in posted for line in json.loads(r[2])["line"].split("\n")] == \
        [str(i) for i in range(50)] + ["[OUTPUT_DONE]", "[TASK_DONE]"]
    assert [json.loads(r[2])["line"] for r in posted][-2:] == ["[OUTPUT_DONE]", "[TASK_DONE]"]
    assert len({r[1] for r in posted}) == 1, "every line over the one kept-alive connection"


def test_an_https_server_must_have_a_certificate_the_system_trusts(home, tmp_path):
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                    "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", str(key), "-out",
                    str(cert)], check=True, capture_output=True)
    port = free_port()
    FakeServer.state = {"id": "x", "port": port, "given": True, "requests": [], "archive": b""}
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", port), FakeServer)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    httpd.socket = context.wrap_socket(httpd.socket, server_side=True)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    point_store_at(home, f"https://127.0.0.1:{port}")
    runner = Runner(program("runner/runner"), home, tmp_path / "r")
    try:
        runner.wait_for("❌ Error while polling task: ")
    finally:
        runner.stop()
        httpd.shutdown()
    assert "certificate" in runner.console().lower()
    assert FakeServer.state["requests"] == []  # no request got through unverified
