"""A server that goes away while a task runs: the real runner and client on
loopback, and the server killed with SIGKILL and started again on the same
port and task storage; then the same against a stand-in of the original
protocol that goes down and comes back with what it held. The program
prints a numbered line every 100 ms for 20 s; every line reaches the user's
terminal once, in order, and standard output keeps its specified form."""

import signal
import sys
import textwrap
import time
from pathlib import Path

from conftest import free_port, need_docker, program
from test_e2e_run import Run, brenlo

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
        assert run.read_until("line 40"), (run.text(), runner.console())
        kill_hard(server)
        time.sleep(5)
        server.start()
        status = run.finish(timeout=240)
        assert status == 0, (run.stderr, runner.console())
        check_standard_output(run.text(), run.stderr)
        assert (project / "made.txt").read_text() == "made after the outage"
        task_id = run.text()[0].split(": ", 1)[1]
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
        assert run.read_until("line 40"), (run.text(), runner.console())
        service.stop()
        time.sleep(5)
        service.start()
        status = run.finish(timeout=240)
        assert status == 0, (run.stderr, runner.console())
        lines = run.text()
        assert lines[0].startswith("🚀 Task submitted: ")
        assert lines[1:3] == ["📡 Waiting for Live-Output...", ""]
        printed = [line for line in lines[3:] if line.startswith("line ")]
        # A post that was stored as the stand-in went down, but not answered,
        # is posted again and stored twice: repeats at worst, never a gap.
        firsts = list(dict.fromkeys(printed))
        assert firsts == EXPECTED_LINES
        assert len(printed) - len(firsts) <= 50, "more repeats than one outage can make"
        assert lines[-len(END):] == END
        assert (project / "made.txt").read_text() == "made after the outage"
    finally:
        runner.stop()
        service.stop()
