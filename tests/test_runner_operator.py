"""What a runner tells its operator and the server when things go wrong for it: a token the
server refuses (said at once on standard error, counted in /metrics), and a stop in the middle
of a task (SIGTERM, as `systemctl stop` sends): the task ends at once with the runner's closing
lines, or goes back to the queue when its program had not begun; a server of the original
protocol, which knows no give-back, gets the closing lines. With a real Docker engine where the
program runs (with CI=true its absence is a failure)."""

import json
import os
import signal
import subprocess
import sys
import threading
import time
import urllib.request
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent / "fixtures" / "runner"))

from conftest import LoopbackServer, QuietHandler, free_port, need_docker, program, wait_until  # noqa: E402
from runner_kit import Runner, container_running, make_zip, plain_task, point_store_at, stream_lines, submit  # noqa: E402
from test_server_helpers import get_task, post_json, post_line, reply_json, request  # noqa: E402
from test_server_helpers import submit as submit_raw  # noqa: E402

TASK_ID = "6e2a1d3f-8b5c-4d4e-8f9a-1b2c3d4e5f60"
STOPPED = ["[RUNNER ERROR] Runner stopped", "[TASK_FAILED]"]


def metric(url, name):
    with urllib.request.urlopen(f"{url}/metrics", timeout=10) as r:
        for line in r.read().decode().splitlines():
            if line.startswith(name + " "):
                return float(line.split()[1])
    return None


def test_a_refused_token_is_said_at_once_on_standard_error_and_counted(server, tmp_path):
    # A home of its own: a runner that shares the server's token store makes its token valid there.
    runner_home = tmp_path / "runner-home"
    runner_home.mkdir()
    point_store_at(runner_home, server.url)
    err_path = tmp_path / "runner.err"
    with open(tmp_path / "runner.out", "wb") as out, open(err_path, "wb") as err:
        proc = subprocess.Popen([str(program("runner/runner")), "--token", "not-accepted"],
                                env=dict(os.environ, HOME=str(runner_home), TMPDIR=str(tmp_path)),
                                stdout=out, stderr=err)
        try:
            wait_until(lambda: "refuses the runner's token" in err_path.read_text(), "the refusal was said",
                       timeout=20)
            time.sleep(3)  # a few more polls: said once, not at each of them
            assert proc.poll() is None, "the runner polls on"
            assert metric(server.url, "brenlo_runner_polls_refused_total") >= 2
        finally:
            proc.send_signal(signal.SIGINT)
            proc.wait(timeout=30)
    said = err_path.read_text()
    assert said.count("refuses the runner's token") == 1, said
    assert f"❌ The server at {server.url} refuses the runner's token (HTTP 403)" in said
    assert f"🚀 Runner connected to {server.url}" in (tmp_path / "runner.out").read_text()


def test_a_task_given_back_is_queued_again_and_only_before_its_output_begins(server):
    task_id = submit_raw(server.url)[1]["task_id"]
    assert get_task(server.url)[1]["task"]["id"] == task_id
    give_back = lambda token="tok", tid=task_id: post_json(server.url, f"/give_back/{tid}", {"token": token})[0]
    assert give_back(token="wrong") == 403
    assert give_back(tid="00000000-0000-4000-8000-000000000000") == 404
    assert give_back() == 204
    status, _, body = post_json(server.url, f"/status/{task_id}", {"token": "tok"})
    assert status == 200 and reply_json(body)["state"] == "queued"
    assert get_task(server.url)[1]["task"]["id"] == task_id, "handed out again"
    assert post_line(server.url, task_id, "hello")[0] == 204
    assert give_back() == 409, "its output has begun"
    assert post_line(server.url, task_id, "[TASK_DONE]")[0] == 204
    assert give_back() == 409


class FetchStandin(LoopbackServer):
    """Hands out one task and holds the download of its archive until released; `knows_give_back`
    False answers /give_back 404, as a server of the original protocol does."""

    def __init__(self, port, knows_give_back):
        self.knows = knows_give_back
        self.given = False
        self.requests = []  # (path, headers, body)
        self.downloading = threading.Event()
        self.release = threading.Event()
        self.lock = threading.Lock()
        self._serve(port)

    def posts(self, prefix):
        with self.lock:
            return [(dict(h), json.loads(b)) for p, h, b in self.requests if p.startswith(prefix)]

    def _handler(self):
        owner = self

        class Handler(QuietHandler):
            def do_POST(self):
                body = self._body()
                with owner.lock:
                    owner.requests.append((self.path, self.headers.items(), body))
                if self.path == "/get_task":
                    with owner.lock:
                        task = None if owner.given else plain_task(TASK_ID, f"/download/{TASK_ID}")
                        owner.given = True
                    self._reply(200, json.dumps({"task": task}).encode())
                elif self.path == f"/give_back/{TASK_ID}" and owner.knows:
                    self._reply(204)
                elif self.path == f"/submit_output/{TASK_ID}":
                    self._reply(204)
                else:
                    self._reply(404, b'{"error": "Not found"}')

            def do_GET(self):
                owner.downloading.set()
                owner.release.wait(60)
                try:
                    self._reply(200, make_zip({"main.py": "print('hi')\n"}), "application/zip")
                except OSError:
                    pass  # the runner has gone

        return Handler


@pytest.mark.parametrize("knows_give_back", [True, False], ids=["give-back", "original-server"])
def test_a_runner_stopped_while_it_fetches_a_task_gives_it_back(home, tmp_path, knows_give_back):
    srv = FetchStandin(free_port(), knows_give_back).start()
    point_store_at(home, srv.url())
    runner = Runner(program("runner/runner"), home, tmp_path / "runner")
    try:
        assert srv.downloading.wait(30), "the runner came for the archive"
        started = time.monotonic()
        assert runner.interrupt(signal.SIGTERM) == 0
        assert time.monotonic() - started < 20
    finally:
        srv.release.set()
        runner.stop()
        srv.stop()
    assert [body for _, body in srv.posts("/give_back/")] == [{"token": "tok"}]
    lines = srv.posts("/submit_output/")
    if knows_give_back:
        assert lines == []
        assert f"🛑 Runner stopped: task {TASK_ID} went back to the queue" in runner.console()
    else:
        assert [body["line"] for _, body in lines] == STOPPED
        assert [headers["Brenlo-Line-Seq"] for headers, _ in lines] == ["0", "1"]
        assert f"🛑 Runner stopped: task {TASK_ID} ended" in runner.console()
    assert not [call for call in runner.docker_calls() if "run" in call], "no program was started"
    assert runner.leftovers() == []


def test_a_runner_stopped_during_the_program_ends_the_task_at_once(make_server, home, tmp_path):
    need_docker()
    # The runner time-out far off: only the runner's own word can end the task soon.
    server = make_server(start=False)
    server.add_token("tok")
    server.start("--runner-timeout", "600")
    point_store_at(home, server.url)
    sleeper = "import socket, time\nprint(socket.gethostname(), flush=True)\ntime.sleep(600)\n"
    task_id = submit(server.url, {"main.py": sleeper})
    runner = Runner(program("runner/runner"), home, tmp_path / "runner", standin=False)
    container = None
    try:
        deadline = time.monotonic() + 180
        while container is None and time.monotonic() < deadline:
            try:
                with urllib.request.urlopen(f"{server.url}/stream/{task_id}", timeout=1) as r:
                    container = r.readline().decode().strip() or None
            except OSError:
                time.sleep(0.2)
        assert container, "the program printed"
        assert runner.interrupt(signal.SIGTERM, timeout=60) == 0
        lines = stream_lines(server.url, task_id, timeout=20)
        assert lines == [container, *STOPPED]
        status, _, body = post_json(server.url, f"/status/{task_id}", {"token": "tok"})
        assert reply_json(body)["state"] == "failed"
        assert not container_running(container)
        assert f"🛑 Runner stopped: task {task_id} ended" in runner.console()
        assert runner.leftovers() == []
    finally:
        runner.stop()
        if container:
            subprocess.run(["docker", "rm", "-f", container], capture_output=True, timeout=60)
