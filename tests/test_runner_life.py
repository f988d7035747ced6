"""A task's life on the runner: heartbeats that carry a cancel or the
server's end of the task, a server of the original protocol that knows no
heartbeats, and the clean-up after a runner killed mid-task (on the real
Docker engine; with CI=true its absence is a failure)."""

import os
import signal
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent / "fixtures" / "runner"))

from conftest import free_port, need_docker, program, wait_until  # noqa: E402
from heartbeat_server import HeartbeatServer  # noqa: E402
from runner_kit import Runner, container_running, make_zip, point_store_at, stream_lines, submit  # noqa: E402

TASK_ID = "5d1f0c2e-7a4b-4c3d-9e8f-0a1b2c3d4e5f"

SLEEPER = ("import os, time\n"
           "print('pid', os.getpid(), flush=True)\n"
           "open('new.txt', 'w').write('n')\n"
           "time.sleep(120)\n"
           "print('woke up')\n")


def gone(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    return Path(f"/proc/{pid}/stat").read_text().split(")")[-1].split()[0] == "Z"


@pytest.fixture
def heartbeat_server(home, tmp_path):
    made = []

    def start(policy, program_text=SLEEPER, **kw):
        srv = HeartbeatServer(free_port(), TASK_ID, make_zip({"main.py": program_text}), policy, **kw).start()
        point_store_at(home, srv.url())
        runner = Runner(program("runner/runner"), home, tmp_path / f"runner{len(made)}")
        made.append((srv, runner))
        return srv, runner

    yield start
    for srv, runner in made:
        runner.stop()
        srv.stop()


@pytest.mark.parametrize("policy,tail", [
    ("cancel", ["[RUNNER ERROR] Task cancelled", "[TASK_FAILED]"]),
    ("end", []),
])
def test_a_heartbeat_verdict_stops_the_program_and_uploads_nothing(heartbeat_server, policy, tail):
    srv, runner = heartbeat_server(policy)
    wait_until(lambda: srv.lines and srv.lines[0].startswith("pid "), "the program printed", timeout=30)
    pid = int(srv.lines[0].split()[1])
    wait_until(lambda: srv.polls_after_task > 0, "the runner polled again after the task", timeout=60)
    assert srv.lines == [f"pid {pid}", *tail]
    paths = srv.paths()
    assert not any(p.startswith("/submit_output_zip") for p in paths)
    assert srv.answers[0] == (200, {"cancel": False})
    verdict = (200, {"cancel": True}) if policy == "cancel" else (404, {"error": "Unknown task"})
    assert srv.answers[-1] == verdict and srv.answers.count(verdict) == 1, "no heartbeat after the verdict"
    assert all(body == {"token": "tok"} for _, body in srv.heartbeats)
    if policy == "end":
        last_beat = max(i for i, p in enumerate(paths) if p.startswith("/heartbeat/"))
        assert not any(p.startswith("/submit_output") for p in paths[last_beat + 1:]), "nothing more is posted"
    assert gone(pid)
    assert runner.docker_signals() == [signal.SIGTERM]  # stopped as an interrupt stops it
    assert runner.wait_clean() == []
    message = "cancelled" if policy == "cancel" else "was ended by the server"
    assert f"🛑 Task {TASK_ID} {message}" in runner.console()


def test_a_server_without_heartbeats_runs_the_task_to_its_end(heartbeat_server):
    srv, runner = heartbeat_server("original", program_text="import time\ntime.sleep(6)\nprint('woke up')\n")
    wait_until(lambda: "[TASK_DONE]" in srv.lines, "the task ended", timeout=60)
    assert srv.lines == ["woke up", "[OUTPUT_DONE]", "[TASK_DONE]"]
    assert len(srv.heartbeats) == 1, "no heartbeat after a 404 to the first"
    assert "/submit_output_zip/" + TASK_ID in srv.paths()
    assert runner.wait_clean() == []


# On the real engine: a runner killed mid-task leaves its container and
# files; the next runner on the machine removes them, but not those of a
# runner still at work.

def first_line(server, task_id, timeout=180):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with urllib.request.urlopen(f"{server.url}/stream/{task_id}", timeout=0.5) as r:
                line = r.readline().decode().strip()
                if line:
                    return line
        except OSError:
            pass
    raise AssertionError("the program never printed")


def test_a_restarted_runner_removes_what_its_killed_predecessor_left(server, home, tmp_path):
    need_docker()
    point_store_at(home, server.url)
    sleeper = "import socket, time\nprint(socket.gethostname(), flush=True)\ntime.sleep(600)\n"
    runners, containers = [], []
    try:
        first_task = submit(server.url, {"main.py": sleeper})
        doomed = Runner(program("runner/runner"), home, tmp_path / "doomed", standin=False)
        runners.append(doomed)
        doomed_container = first_line(server, first_task)
        containers.append(doomed_container)

        second_task = submit(server.url, {"main.py": sleeper})
        live = Runner(program("runner/runner"), home, tmp_path / "live", standin=False)
        runners.append(live)
        live_container = first_line(server, second_task)
        containers.append(live_container)
        live_files = live.leftovers()
        assert live_files

        doomed.proc.send_signal(signal.SIGKILL)
        doomed.proc.wait(timeout=30)
        time.sleep(1)
        assert container_running(doomed_container), "a SIGKILLed runner leaves its container"
        assert doomed.leftovers()

        restarted = Runner(program("runner/runner"), home, tmp_path / "restarted", standin=False)
        runners.append(restarted)
        restarted.wait_for("🚀 Runner connected to", timeout=30)
        wait_until(lambda: not container_running(doomed_container), "the left-over container is gone", timeout=60)
        wait_until(lambda: doomed.leftovers() == [], "the left-over files are gone", timeout=30)
        restarted.wait_for("🧹 Removed work directory", timeout=30)
        console = restarted.console()
        assert "🧹 Cleaning up after runner" in console
        assert f"🧹 Stopped and removed container {doomed_container[:12]}" in console
        assert container_running(live_container)
        assert live.leftovers() == live_files
        assert live.proc.poll() is None
    finally:
        for r in reversed(runners):
            r.stop()
        for c in containers:
            subprocess.run(["docker", "rm", "-f", c], capture_output=True, timeout=60)


def test_a_cancelled_container_that_ignores_its_signals_is_removed(home, tmp_path):
    need_docker()
    program_text = ("import signal, socket, time\n"
                    "signal.signal(signal.SIGINT, signal.SIG_IGN)\n"
                    "print(socket.gethostname(), flush=True)\n"
                    "time.sleep(600)\n")
    srv = HeartbeatServer(free_port(), TASK_ID, make_zip({"main.py": program_text}), "cancel",
                          cancel_after=1.0).start()
    point_store_at(home, srv.url())
    runner = Runner(program("runner/runner"), home, tmp_path / "runner", standin=False)
    container = None
    try:
        wait_until(lambda: srv.lines, "the program printed", timeout=180)
        container = srv.lines[0]
        assert container_running(container)
        wait_until(lambda: srv.polls_after_task > 0, "the runner polled again after the task", timeout=120)
        assert srv.lines == [container, "[RUNNER ERROR] Task cancelled", "[TASK_FAILED]"]
        assert not container_running(container)
        assert f"🧹 Stopped and removed container {container[:12]}" in runner.console()
        assert not any(p.startswith("/submit_output_zip") for p in srv.paths())
        assert runner.wait_clean() == []
    finally:
        runner.stop()
        srv.stop()
        if container:
            subprocess.run(["docker", "rm", "-f", container], capture_output=True, timeout=60)
