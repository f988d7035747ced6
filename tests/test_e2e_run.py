"""End to end: the real server, runner and client on loopback, a private
HOME shared by all three, and the real Docker engine."""

import json
import os
import signal
import subprocess
import textwrap
import time
from pathlib import Path

import pytest

from conftest import env_with_home, need_docker, program


@pytest.fixture
def system(server, home, tmp_path):
    """The `server` fixture's server plus a runner polling it, and a logged-in client."""
    need_docker()
    store_path = home / ".tarnwick" / "serverconfig.json"
    store = json.loads(store_path.read_text())
    store["server"] = server.url
    store_path.write_text(json.dumps(store, indent=2))
    log = open(tmp_path / "runner.log", "wb")
    runner = subprocess.Popen([str(program("runner/runner")), "--token", "tok"], env=env_with_home(home),
                              stdout=log, stderr=subprocess.STDOUT)
    brenlo(home, "login", "--token", "tok", "--server", server.url)
    brenlo(home, "config", "--docker", "python:3.11-slim")
    yield server
    runner.send_signal(signal.SIGINT)
    try:
        runner.wait(timeout=60)
    except subprocess.TimeoutExpired:
        runner.kill()
        runner.wait()
    log.close()


def brenlo(home, *args):
    r = subprocess.run([str(program("client/brenlo")), *args], env=env_with_home(home), capture_output=True,
                       text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    return r


def make_project(root, main, files=None):
    root.mkdir(parents=True, exist_ok=True)
    (root / "main.py").write_text(textwrap.dedent(main))
    for name, text in (files or {}).items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text)
    return root


class Run:
    """`brenlo run main.py` in a project, with each stdout line's arrival time."""

    def __init__(self, home, project):
        self.proc = subprocess.Popen([str(program("client/brenlo")), "run", "main.py"], cwd=project,
                                     env=env_with_home(home), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True)
        self.lines = []  # (arrival time, line without "\n")

    def read_until(self, wanted, timeout=120):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                return False
            self.lines.append((time.monotonic(), line.rstrip("\n")))
            if line.rstrip("\n") == wanted:
                return True
        return False

    def finish(self, timeout=120):
        try:
            rest, err = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rest, err = self.proc.communicate()
        now = time.monotonic()
        self.lines += [(now, line) for line in rest.splitlines()]
        self.stderr = err
        return self.proc.returncode

    def text(self):
        return [line for _, line in self.lines]

    def when(self, line):
        return next(t for t, l in self.lines if l == line)


def test_project_output_is_live_and_trimmed_and_its_files_come_back(system, home, tmp_path):
    project = make_project(tmp_path / "project", """\
        import os, time
        with open("data/input.txt") as f:
            words = f.read().split()
        print("read", len(words), "words")
        print("    indented by four")
        print("\\ttabbed")
        print()
        print("   ")
        print("first")
        time.sleep(2)
        print("second")
        os.makedirs("results/deep")
        with open("results/deep/summary.txt", "w") as f:
            f.write(" ".join(reversed(words)))
        with open("top.txt", "w") as f:
            f.write("top level")
        """, {"data/input.txt": "alpha beta gamma", ".hidden": "local only", "venv/lib.py": "x = 1"})
    run = Run(home, project)
    assert run.read_until("second"), run.text()
    status = run.finish()
    assert status == 0, run.stderr
    # What was sent is a notice on standard error; the server had none of it.
    assert run.stderr.splitlines() == ["📦 Sent 2 of 2 files (417 B of 417 B)."], run.stderr
    lines = run.text()
    assert lines[0].startswith("🚀 Task submitted: ")
    assert lines[1:3] == ["📡 Waiting for Live-Output...", ""]
    members = [line for line in lines if line.startswith(" - ")]
    assert sorted(members) == [" - results/deep/summary.txt", " - top.txt"]
    assert lines[3:] == [
        "read 3 words", "indented by four", "tabbed", "first", "second",
        "📦 Output ZIP uploaded by Runner, downloading...", "📦 Output ZIP contains:", *members,
        "✅ New/changed files downloaded from Runner.", "✅ Task finished successfully"]
    assert run.when("second") - run.when("first") > 1.0, "output arrived in one batch, not live"
    assert (project / "results" / "deep" / "summary.txt").read_text() == "gamma beta alpha"
    assert (project / "top.txt").read_text() == "top level"
    assert (project / ".hidden").read_text() == "local only"


def test_failing_program_gets_its_file_before_the_failure(system, home, tmp_path):
    project = make_project(tmp_path / "project", """\
        import sys
        with open("made.txt", "w") as f:
            f.write("made before failing")
        print("about to fail")
        sys.exit(1)
        """)
    run = Run(home, project)
    status = run.finish()
    assert status == 1
    lines = run.text()
    assert lines[-1] == "❌ Task failed"
    assert lines.index(" - made.txt") < lines.index("✅ New/changed files downloaded from Runner.") < len(lines) - 1
    assert "about to fail" in lines
    assert (project / "made.txt").read_text() == "made before failing"


def test_refused_token(system, home, tmp_path):
    brenlo(home, "login", "--token", "not-accepted", "--server", system.url)
    project = make_project(tmp_path / "project", "print('never runs')\n")
    run = Run(home, project)
    assert run.finish() == 1
    lines = run.text()
    assert lines[0] == "❌ Error while submitting:"
    assert json.loads("\n".join(lines[1:])) == {"error": "Unauthorized"}


def test_program_printing_task_done_ends_the_client(system, home, tmp_path):
    project = make_project(tmp_path / "project", """\
        import time
        print("working")
        print("[TASK_DONE]", flush=True)
        time.sleep(5)
        open("late.txt", "w").write("too late")
        print("after the marker")
        """)
    run = Run(home, project)
    status = run.finish()
    assert status == 0, run.stderr
    lines = run.text()
    assert lines[-2:] == ["working", "✅ Task finished successfully"]
    assert not any("Output ZIP" in line for line in lines)
    assert not (project / "late.txt").exists()


def test_server_stopped_while_streaming(system, home, tmp_path):
    project = make_project(tmp_path / "project", """\
        import time
        print("started")
        time.sleep(6)
        print("still here")
        """)
    run = Run(home, project)
    assert run.read_until("started"), run.text()
    system.stop()
    # The client waits for the server to come back (for minutes); interrupted, it says
    # how to follow the task again, and names neither the token nor the server.
    time.sleep(3)
    run.proc.send_signal(signal.SIGINT)
    status = run.finish(timeout=30)
    assert status == 1
    notices = run.stderr.splitlines()
    assert notices[1:] == ["🔌 Lost the connection to the server, reconnecting...", "Aborted.",
                           notices[-1]], notices
    assert notices[-1].startswith("ℹ️ Follow the task again with: brenlo attach ")
    assert "tok" not in run.stderr and system.url not in run.stderr
