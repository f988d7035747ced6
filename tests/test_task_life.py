"""A task's life with real processes: following a task again (`attach`),
listing and showing tasks (`status`), stopping them (`cancel`, and `run`
told to cancel on Ctrl-C), the queue notice of a waiting `run`, and the end
of a task whose runner falls silent. Runners are played by the test
(fixtures/runner/scripted_runner.py) or are the real runner, with the
stand-in docker or, at the end, the real Docker engine."""

import json
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent / "fixtures" / "runner"))

from conftest import env_with_home, need_docker, program, wait_until  # noqa: E402
from runner_kit import Runner, container_running, point_store_at, stream_lines, submit  # noqa: E402
from scripted_runner import ScriptedRunner  # noqa: E402

CANCELLED = "[RUNNER ERROR] Task cancelled"
LOST = "[RUNNER ERROR] The runner stopped responding"


def brenlo(home, *args, cwd=None, timeout=60):
    return subprocess.run([str(program("client/brenlo")), *args], cwd=cwd, env=env_with_home(home),
                          capture_output=True, text=True, timeout=timeout)


def login(home, url, token="tok"):
    r = brenlo(home, "login", "--token", token, "--server", url)
    assert r.returncode == 0, r.stderr


def status_json(home, *args):
    r = brenlo(home, "status", "--json", *args)
    assert r.returncode == 0, r.stdout + r.stderr
    return json.loads(r.stdout)


class Follow:
    """A `brenlo` command that follows a task (`run`, `attach`), read line by line."""

    def __init__(self, home, *args, cwd):
        self.proc = subprocess.Popen([str(program("client/brenlo")), *args], cwd=cwd, env=env_with_home(home),
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = []
        self.notices = []  # standard error: the queue notice and the like

    def read_notice_until(self, test, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            line = self.proc.stderr.readline()
            if not line:
                break
            self.notices.append(line.rstrip("\n"))
            if test(self.notices[-1]):
                return self.notices[-1]
        raise AssertionError(f"no such notice in {self.notices}")

    def read_until(self, test, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                break
            self.lines.append(line.rstrip("\n"))
            if test(self.lines[-1]):
                return self.lines[-1]
        raise AssertionError(f"no such line in {self.lines}")

    def task_id(self):
        return self.read_until(lambda line: line.startswith("🚀 Task submitted: ")).split(": ")[1]

    def finish(self, timeout=60):
        try:
            rest, self.stderr = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rest, self.stderr = self.proc.communicate()
        self.lines += rest.splitlines()
        return self.proc.returncode

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def follow(home):
    made = []

    def start(*args, cwd):
        f = Follow(home, *args, cwd=cwd)
        made.append(f)
        return f

    yield start
    for f in made:
        f.kill()


@pytest.fixture
def project(tmp_path):
    p = tmp_path / "project"
    p.mkdir()
    (p / "main.py").write_text("print('hi')\n")
    return p


def test_status_shows_a_task_queued_then_running_then_done_to_its_owner_only(server, home, tmp_path):
    login(home, server.url)
    task = submit(server.url, {"main.py": "print(1)"}, gpu="all")
    detail = status_json(home, task)
    assert (detail["state"], detail["ahead"], detail["runner"], detail["seconds"]) == ("queued", 0, None, None)
    assert (detail["file"], detail["gpu"]) == ("main.py", "all")
    r = brenlo(home, "status", task)
    assert r.returncode == 0 and "State:         queued" in r.stdout and "Queue:         0 tasks ahead" in r.stdout

    runner = ScriptedRunner(server.url)
    assert runner.take() == task
    detail = status_json(home, task)
    # Known by a name, never by its address: this runner gives none, so the server's placeholder.
    assert detail["state"] == "running" and re.fullmatch(r"runner-[0-9a-f]{8}", detail["runner"]), detail
    assert "ahead" not in detail
    assert runner.post(task, "[TASK_DONE]") == 204
    detail = status_json(home, task)
    assert detail["state"] == "done" and detail["finished_at"] and detail["seconds"] >= 0

    newer = submit(server.url, {"main.py": "print(2)"})
    listing = brenlo(home, "status")
    assert listing.returncode == 0
    lines = listing.stdout.splitlines()
    assert lines[0].split() == ["TASK", "STATE", "RUNNER", "SUBMITTED", "RUN", "TIME", "EXIT"]
    assert [line.split()[:2] for line in lines[1:]] == [[newer, "queued"], [task, "done"]]
    assert detail["runner"] in lines[2] and "127.0.0.1" not in listing.stdout
    assert [t["task_id"] for t in status_json(home)["tasks"]] == [newer, task]

    # Another user's token sees nothing of them, not even that they exist.
    other = tmp_path / "other"
    other.mkdir()
    server.add_token("tok2")
    login(other, server.url, "tok2")
    assert brenlo(other, "status").stdout == "ℹ️ No tasks found.\n"
    r = brenlo(other, "status", task)
    assert (r.returncode, r.stdout) == (1, f"❌ Unknown task: {task}\n")
    r = brenlo(other, "cancel", task)
    assert (r.returncode, r.stdout) == (1, f"❌ Unknown task: {task}\n")


def test_a_waiting_run_tells_its_place_in_the_queue_until_its_task_is_cancelled(server, home, project, follow):
    login(home, server.url)
    first = submit(server.url, {"main.py": ""})
    second = submit(server.url, {"main.py": ""})
    run = follow("run", "main.py", cwd=project)
    task = run.task_id()
    run.read_notice_until(lambda line: line == "⏳ Queued: 2 tasks ahead")

    r = brenlo(home, "cancel", first)
    assert (r.returncode, r.stdout) == (0, f"✅ Task cancelled: {first}\n")
    run.read_notice_until(lambda line: line == "⏳ Queued: 1 tasks ahead")
    assert stream_lines(server.url, first) == [CANCELLED, "[TASK_FAILED]"]
    r = brenlo(home, "cancel", first)
    assert (r.returncode, r.stdout) == (1, f"❌ Task already finished: {first}\n")

    assert brenlo(home, "cancel", task).returncode == 0
    assert run.finish() == 1
    assert run.lines[-2:] == [CANCELLED, "❌ Task failed"]
    assert not any(line.startswith("⏳") for line in run.lines)
    notices = run.notices + run.stderr.splitlines()
    assert [line for line in notices if line.startswith("⏳")] == ["⏳ Queued: 2 tasks ahead", "⏳ Queued: 1 tasks ahead"]
    assert status_json(home, task)["state"] == "cancelled"
    assert status_json(home, second)["ahead"] == 0


def test_cancel_of_a_task_whose_runner_sends_no_heartbeat_ends_it_and_refuses_that_runner(server, home, tmp_path):
    login(home, server.url)
    task = submit(server.url, {"main.py": ""})
    runner = ScriptedRunner(server.url)
    assert runner.take() == task
    assert runner.post(task, "working") == 204

    r = brenlo(home, "cancel", task)
    assert (r.returncode, r.stdout) == (0, f"✅ Task cancelled: {task}\n")
    assert runner.post(task, "still working") == 404
    # A heartbeat that comes late (a cancel between the download and the
    # first heartbeat) is told to stop, and what follows is still refused.
    assert runner.heartbeat(task) == (200, {"cancel": True})
    assert runner.post(task, "[TASK_FAILED]") == 404
    assert runner.upload_output(task, b"PK\x05\x06" + b"\0" * 18) == 404
    attach = brenlo(home, "attach", task, "--no-files", cwd=tmp_path)
    assert attach.returncode == 1
    assert attach.stdout.splitlines()[-3:] == ["working", CANCELLED, "❌ Task failed"]
    assert status_json(home, task)["state"] == "cancelled"


def test_a_runner_that_falls_silent_after_heartbeats_loses_its_task_and_the_run_ends(make_server, home, project,
                                                                                       follow):
    server = make_server(start=False)
    server.add_token("tok")
    server.start("--runner-timeout", "2")
    login(home, server.url)
    run = follow("run", "main.py", cwd=project)
    task = run.task_id()
    runner = ScriptedRunner(server.url)
    assert runner.take() == task
    assert runner.heartbeat(task) == (200, {"cancel": False})
    assert runner.post(task, "started") == 204
    run.read_until(lambda line: line == "started")
    # Silence from here on: the server ends the task by itself.
    assert run.finish(timeout=60) == 1
    assert run.lines[-2:] == [LOST, "❌ Task failed"]
    assert runner.post(task, "too late") == 404
    assert runner.heartbeat(task)[0] == 404
    assert status_json(home, task)["state"] == "lost"
    # The console names the task by its prefix alone.
    wait_until(lambda: f"Task {task[:8]} lost" in server.console(), "the server reports the lost task")
    assert task not in server.console()


def test_attach_to_a_running_and_to_a_finished_task_gives_all_output_and_files(server, home, tmp_path, follow):
    login(home, server.url)
    point_store_at(home, server.url)
    go = tmp_path / "go"
    main = (f"import os, time\nprint('first', flush=True)\n"
            f"while not os.path.exists({str(go)!r}):\n    time.sleep(0.05)\n"
            f"print('second')\nopen('result.txt', 'w').write('made')\n")
    task = submit(server.url, {"main.py": main})
    runner = Runner(program("runner/runner"), home, tmp_path / "runner")
    try:
        assert status_json(home, task)["state"] in ("queued", "running")
        live_dir = tmp_path / "live"
        live_dir.mkdir()
        live = follow("attach", task, cwd=live_dir)
        live.read_until(lambda line: line == "first")
        go.write_text("")
        assert live.finish() == 0
        assert "second" in live.lines and "✅ Task finished successfully" in live.lines
        assert (live_dir / "result.txt").read_text() == "made"

        late_dir = tmp_path / "late"
        late_dir.mkdir()
        late = brenlo(home, "attach", task, cwd=late_dir)
        assert late.returncode == 0
        printed = late.stdout.splitlines()
        assert printed.index("first") < printed.index("second") < printed.index("✅ Task finished successfully")
        assert (late_dir / "result.txt").read_text() == "made"
        none_dir = tmp_path / "none"
        none_dir.mkdir()
        assert brenlo(home, "attach", task, "--no-files", cwd=none_dir).returncode == 0
        assert list(none_dir.iterdir()) == []
        assert status_json(home, task)["state"] == "done"
    finally:
        runner.stop()


def test_a_running_task_is_stopped_by_its_runner_which_takes_the_next_task(server, home, project, tmp_path, follow):
    """The runner learns of the cancel from its heartbeat, stops the program
    and ends the output itself; then it takes the next task."""
    login(home, server.url)
    point_store_at(home, server.url)
    (project / "main.py").write_text("import time\nprint('working', flush=True)\ntime.sleep(60)\nprint('after')\n")
    runner = Runner(program("runner/runner"), home, tmp_path / "runner")
    try:
        run = follow("run", "main.py", cwd=project)
        task = run.task_id()
        run.read_until(lambda line: line == "working")
        assert status_json(home, task)["state"] == "running"
        r = brenlo(home, "cancel", task)
        assert (r.returncode, r.stdout) == (0, f"✅ Cancel requested: {task} (its runner is stopping it)\n")
        assert run.finish() == 1
        assert run.lines[-2:] == [CANCELLED, "❌ Task failed"]
        assert "after" not in stream_lines(server.url, task)
        following = submit(server.url, {"main.py": "print('next one')"})
        assert stream_lines(server.url, following)[-1] == "[TASK_DONE]"
        assert status_json(home, task)["state"] == "cancelled"
    finally:
        runner.stop()


@pytest.mark.parametrize("cancel_on_interrupt", [True, False])
def test_ctrl_c_names_attach_and_cancels_only_when_configured(server, home, project, follow, cancel_on_interrupt):
    login(home, server.url)
    r = brenlo(home, "config", "--cancel-on-interrupt" if cancel_on_interrupt else "--no-cancel-on-interrupt")
    assert r.returncode == 0, r.stderr
    run = follow("run", "main.py", cwd=project)
    task = run.task_id()
    run.read_notice_until(lambda line: line.startswith("⏳ Queued: "))
    run.proc.send_signal(signal.SIGINT)
    assert run.finish() == 1
    hint = f"ℹ️ Follow the task again with: brenlo attach {task}"
    if cancel_on_interrupt:
        assert run.stderr.splitlines() == [f"✅ Task cancelled: {task}", "Aborted.", hint]
        assert status_json(home, task)["state"] == "cancelled"
    else:
        assert run.stderr.splitlines() == ["Aborted.", hint]
        assert status_json(home, task)["state"] == "queued"


def test_usage_errors_and_unknown_tasks_of_the_task_commands(home, server):
    login(home, server.url)
    for args in (["cancel"], ["attach"], ["cancel", "not-a-task"], ["status", "../x"]):
        assert brenlo(home, *args).returncode == 2, args
    unknown = "0b0e5b8e-3c1a-4a57-9d55-2a8a4f1e9c99"
    r = brenlo(home, "attach", unknown)
    assert (r.returncode, r.stdout.splitlines()[-1]) == (1, f"❌ Unknown task: {unknown}")


def test_the_list_holds_a_screenful_unless_all_is_asked(server, home):
    login(home, server.url)
    tasks = [submit(server.url, {"main.py": ""}) for _ in range(22)]
    listing = brenlo(home, "status").stdout.splitlines()
    assert listing[0].startswith("TASK ")
    assert [line.split()[0] for line in listing[1:21]] == tasks[::-1][:20]
    assert listing[21:] == ["ℹ️ 2 older tasks not shown (brenlo status --all)"]
    assert len(brenlo(home, "status", "--all").stdout.splitlines()) == 23
    assert len(status_json(home)["tasks"]) == 20
    assert [t["task_id"] for t in status_json(home, "--all")["tasks"]] == tasks[::-1]


# On the real engine: what the user sees, and that no container is left.

ENGINE_SLEEPER = "import socket, time\nprint(socket.gethostname(), flush=True)\ntime.sleep(600)\n"


def engine_task(home, server, project, tmp_path, follow):
    """A `run` of a program that prints its container's id and sleeps, on a
    real runner; returns the runner, the run, its task and the container."""
    need_docker()
    login(home, server.url)
    point_store_at(home, server.url)
    assert brenlo(home, "config", "--docker", "python:3.11-slim").returncode == 0
    (project / "main.py").write_text(ENGINE_SLEEPER)
    runner = Runner(program("runner/runner"), home, tmp_path / "runner", standin=False)
    run = follow("run", "main.py", cwd=project)
    task = run.task_id()
    container = run.read_until(lambda line: re.fullmatch("[0-9a-f]{12}", line) is not None, timeout=180)
    return runner, run, task, container


def test_on_the_engine_a_cancelled_task_leaves_no_container(server, home, project, tmp_path, follow):
    runner, run, task, container = engine_task(home, server, project, tmp_path, follow)
    try:
        assert container_running(container)
        r = brenlo(home, "cancel", task)
        assert (r.returncode, r.stdout) == (0, f"✅ Cancel requested: {task} (its runner is stopping it)\n")
        assert run.finish() == 1
        assert run.lines[-2:] == [CANCELLED, "❌ Task failed"]
        wait_until(lambda: not container_running(container), "the container is gone", timeout=30)
        assert status_json(home, task)["state"] == "cancelled"
    finally:
        runner.stop()
        subprocess.run(["docker", "rm", "-f", container], capture_output=True, timeout=60)


def test_on_the_engine_a_killed_runners_task_is_lost_and_its_restart_removes_the_container(
        make_server, home, project, tmp_path, follow):
    server = make_server(start=False)
    server.add_token("tok")
    server.start("--runner-timeout", "3")
    runner, run, task, container = engine_task(home, server, project, tmp_path, follow)
    restarted = None
    try:
        runner.proc.send_signal(signal.SIGKILL)
        runner.proc.wait(timeout=30)
        assert run.finish(timeout=120) == 1
        assert run.lines[-2:] == [LOST, "❌ Task failed"]
        assert status_json(home, task)["state"] == "lost"
        assert container_running(container), "a SIGKILLed runner leaves its container running"
        assert runner.leftovers()

        restarted = Runner(program("runner/runner"), home, tmp_path / "restarted", standin=False)
        wait_until(lambda: not container_running(container), "the left-over container is gone", timeout=60)
        wait_until(lambda: runner.leftovers() == [], "the left-over work directory is gone", timeout=30)
    finally:
        if restarted:
            restarted.stop()
        runner.stop()
        subprocess.run(["docker", "rm", "-f", container], capture_output=True, timeout=60)
