"""A server that goes away while a task runs: the real runner and client on
loopback, and the server killed with SIGKILL and started again on the same
port and task storage; then the same against a stand-in of the original
protocol that goes down and comes back with what it held. The program
prints a numbered line every 100 ms for 20 s; every line reaches the user's
terminal once, in order, and standard output keeps its specified form."""

import json
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

from conftest import env_with_home, free_port, need_docker, program, wait_for_port

sys.path.insert(0, str(Path(__file__).resolve().parent / "fixtures"))
sys.path.insert(0, str(Path(__file__).resolve().parent / "fixtures" / "runner"))
from original_service import OriginalService  # noqa: E402
from runner_kit import Runner, point_store_at  # noqa: E402

LINES = 200
PROGRAM = textwrap.dedent(f"""\
    import time
    for i in range({LINES}):
        print(f"line {{i}}", flush=True)
        time.sleep(0.1)
    with open("made.txt", "w") as f:
        f.write("made after the outage")
    """)
EXPECTED_LINES = [f"line {i}" for i in range(LINES)]
END = ["📦 Output ZIP uploaded by Runner, downloading...", "📦 Output ZIP contains:", " - made.txt",
       "✅ New/changed files downloaded from Runner.", "✅ Task finished successfully"]


def brenlo(home, *args):
    r = subprocess.run([str(program("client/brenlo")), *args], env=env_with_home(home), capture_output=True,
                       text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    return r


class Run:
    """`brenlo run main.py`, its standard output read line by line."""

    def __init__(self, home, project):
        self.err_path = project.parent / "run.stderr"
        self.err = open(self.err_path, "wb")
        self.proc = subprocess.Popen([str(program("client/brenlo")), "run", "main.py"], cwd=project,
                                     env=env_with_home(home), stdout=subprocess.PIPE, stderr=self.err, text=True)
        self.lines = []

    def read_until(self, wanted, timeout=120):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                return False
            self.lines.append(line.rstrip("\n"))
            if self.lines[-1] == wanted:
                return True
        return False

    def finish(self, timeout=240):
        try:
            rest, _ = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rest, _ = self.proc.communicate()
        self.lines += rest.splitlines()
        self.err.close()
        self.stderr = self.err_path.read_text(errors="replace")
        return self.proc.returncode


def check_standard_output(lines, stderr):
    assert lines[0].startswith("🚀 Task submitted: "), (lines[:5], stderr)
    assert lines[1:3] == ["📡 Waiting for Live-Output...", ""], (lines[:5], stderr)
    assert lines[3:] == EXPECTED_LINES + END, stderr


def make_project(root):
    root.mkdir(parents=True)
    (root / "main.py").write_text(PROGRAM)
    return root


def kill_hard(server):
    server.proc.send_signal(signal.SIGKILL)
    server.proc.wait()
    server.log.close()
    server.proc = None


def test_a_server_killed_and_started_again_loses_no_line(server, home, tmp_path):
    need_docker()
    point_store_at(home, server.url)
    runner = Runner(program("runner/runner"), home, tmp_path / "runner", standin=False)
    try:
        brenlo(home, "login", "--token", "tok", "--server", server.url)
        brenlo(home, "config", "--docker", "python:3.11-slim")
        project = make_project(tmp_path / "project")
        run = Run(home, project)
        assert run.read_until("line 40"), (run.lines, runner.console())
        kill_hard(server)
        time.sleep(5)
        server.start()
        status = run.finish()
        assert status == 0, (run.stderr, runner.console())
        check_standard_output(run.lines, run.stderr)
        assert (project / "made.txt").read_text() == "made after the outage"
        task_id = run.lines[0].split(": ", 1)[1]
        stored = (server.tasks / task_id / "lines").read_text().splitlines()
        assert stored[:LINES] == EXPECTED_LINES, "the server stored a line twice or lost one"
    finally:
        runner.stop()


def test_a_server_of_the_original_protocol_that_comes_back(home, tmp_path):
    service = OriginalService(free_port()).start()
    point_store_at(home, service.url())
    runner = Runner(program("runner/runner"), home, tmp_path / "runner")
    try:
        brenlo(home, "login", "--token", "tok", "--server", service.url())
        project = make_project(tmp_path / "project")
        run = Run(home, project)
        assert run.read_until("line 40"), (run.lines, runner.console())
        service.stop()
        time.sleep(5)
        service.start()
        status = run.finish()
        assert status == 0, (run.stderr, runner.console())
        assert run.lines[0].startswith("🚀 Task submitted: ")
        assert run.lines[1:3] == ["📡 Waiting for Live-Output...", ""]
        printed = [line for line in run.lines[3:] if line.startswith("line ")]
        # A post that was stored as the stand-in went down, but not answered,
        # is posted again and stored twice: repeats at worst, never a gap.
        firsts = list(dict.fromkeys(printed))
        assert firsts == EXPECTED_LINES
        assert len(printed) - len(firsts) <= 50, "more repeats than one outage can make"
        assert run.lines[-len(END):] == END
        assert (project / "made.txt").read_text() == "made after the outage"
    finally:
        runner.stop()
        service.stop()
