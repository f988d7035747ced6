"""Progress: `brenlo run` draws its bars on standard error only when that is a
terminal (a pseudo-terminal here) and the step is large, and ends each bar
before the next message; through pipes its output is what it always was. The
runner's console shows one line of phase times per task. The real server and
client, a runner with the stand-in docker (tests/fixtures/runner)."""

import os
import pty
import re
import subprocess
import sys
import termios
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent / "fixtures" / "runner"))

from conftest import env_with_home, program  # noqa: E402
from runner_kit import Runner, point_store_at, stream_lines, submit  # noqa: E402

BIG = 6 << 20  # over the 4 MiB below which no bar is drawn; random, so the archives are as large
LABELS = ("Packing", "Uploading", "Downloading")

SMALL_MAIN = """\
print("hello")
open("out.txt", "w").write("small result")
"""
BIG_MAIN = f"""\
import os
print("hello")
open("out.bin", "wb").write(os.urandom({BIG}))
"""


@pytest.fixture
def system(server, home, tmp_path):
    """The server, a runner with the stand-in docker polling it, and a logged-in client."""
    point_store_at(home, server.url)
    runner = Runner(program("runner/runner"), home, tmp_path / "runner")
    for args in (["login", "--token", "tok", "--server", server.url], ["config", "--docker", "python:3.11-slim"]):
        r = subprocess.run([str(program("client/brenlo")), *args], env=env_with_home(home), capture_output=True,
                           text=True, timeout=30)
        assert r.returncode == 0, r.stderr
    yield server, runner
    runner.stop()


def make_project(root, main, big=False):
    root.mkdir(parents=True)
    (root / "main.py").write_text(main)
    if big:
        (root / "data.bin").write_bytes(os.urandom(BIG))
    return root


SENT = re.compile(r"📦 Sent [\d,]+ of [\d,]+ files \(.+ of .+\)(; the rest was already on the server)?\.")


def expected_lines(text, member, sent=False):
    """Today's output of a successful run that printed "hello" and made `member`: what
    was sent (on standard error: only where both go to one terminal), then the task's lines."""
    lines = text.split("\n")
    head = []
    if sent:
        assert SENT.fullmatch(lines[0]), lines[0]
        head, lines = [lines[0]], lines[1:]
    first = lines[0]
    assert re.fullmatch(r"🚀 Task submitted: [0-9a-f-]{36}", first), first
    return head + [first, "📡 Waiting for Live-Output...", "", "hello",
                   "📦 Output ZIP uploaded by Runner, downloading...", "📦 Output ZIP contains:", f" - {member}",
                   "✅ New/changed files downloaded from Runner.", "✅ Task finished successfully"]


def read_all(fd):
    data = b""
    while True:
        try:
            chunk = os.read(fd, 65536)
        except OSError:  # the terminal's other side closed
            break
        if not chunk:
            break
        data += chunk
    return data.decode()


def run_on_terminal(home, project, stdout_too):
    """`brenlo run main.py` with standard error (and, if asked, standard output) on a
    pseudo-terminal that passes the bytes as they are. Returns (status, terminal text,
    standard output text when that went to a file)."""
    master, slave = pty.openpty()
    attrs = termios.tcgetattr(slave)
    attrs[1] &= ~termios.OPOST  # no "\n" -> "\r\n": the test sees each "\r" the client writes
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    out_path = project.parent / "stdout.txt"
    with open(out_path, "wb") as out_file:
        proc = subprocess.Popen([str(program("client/brenlo")), "run", "main.py"], cwd=project,
                                env=env_with_home(home), stdin=subprocess.DEVNULL,
                                stdout=slave if stdout_too else out_file, stderr=slave)
        os.close(slave)
        try:
            terminal = read_all(master)
            status = proc.wait(timeout=120)
        finally:
            os.close(master)
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    return status, terminal, None if stdout_too else out_path.read_text()


def split_bars(text):
    """(bar lines, message lines) of terminal text: a line with a "\r" is a bar's, each
    of its drawings after a "\r"."""
    bars, messages = [], []
    for line in text.split("\n")[:-1]:
        if "\r" in line:
            bars.append(line.split("\r"))
        else:
            messages.append(line)
    assert text.endswith("\n")
    return bars, messages


def check_bar(drawings):
    """A bar line: redrawn in place, every drawing a bar of one step, the last one finished."""
    assert drawings[0] == "", drawings  # each drawing starts with "\r"
    label = drawings[1].split(" ", 1)[0]
    assert label in LABELS, drawings
    for drawing in drawings[1:]:
        assert drawing.startswith(label + " "), drawings
        assert re.search(r"\d+(\.\d)? (B|KiB|MiB)", drawing), drawing
    last = drawings[-1].rstrip(" ")
    assert re.search(r"  in \d+:\d\d$", last), drawings
    if label != "Packing":
        assert re.search(r"100% \[#+\] ", last), last
    return label


def test_a_large_run_on_a_terminal_draws_bars_that_end_before_each_message(system, home, tmp_path):
    project = make_project(tmp_path / "project", BIG_MAIN, big=True)
    status, terminal, _ = run_on_terminal(home, project, stdout_too=True)
    assert status == 0, terminal
    bars, messages = split_bars(terminal)
    assert messages == expected_lines("\n".join(messages), "out.bin", sent=True), terminal
    labels = [check_bar(drawings) for drawings in bars]
    assert labels == ["Packing", "Uploading", "Downloading"], terminal
    # Each bar sits where its step is: packing and the upload before the submission's
    # message, the download right after the message that announces it.
    lines = terminal.split("\n")
    assert [line.split(" ", 1)[0] for line in lines[:2]] == ["\rPacking", "\rUploading"]
    announced = lines.index("📦 Output ZIP uploaded by Runner, downloading...")
    assert lines[announced + 1].startswith("\rDownloading ")
    assert lines[announced + 2] == "📦 Output ZIP contains:"
    assert (project / "out.bin").stat().st_size == BIG


def test_standard_output_stays_clean_when_only_standard_error_is_a_terminal(system, home, tmp_path):
    project = make_project(tmp_path / "project", BIG_MAIN, big=True)
    status, terminal, stdout = run_on_terminal(home, project, stdout_too=False)
    assert status == 0, terminal
    assert stdout.split("\n") == expected_lines(stdout, "out.bin") + [""]
    bars, messages = split_bars(terminal)
    assert len(messages) == 1 and SENT.fullmatch(messages[0]), messages
    assert [check_bar(drawings) for drawings in bars] == ["Packing", "Uploading", "Downloading"]


def test_a_small_run_on_a_terminal_draws_nothing(system, home, tmp_path):
    project = make_project(tmp_path / "project", SMALL_MAIN)
    status, terminal, _ = run_on_terminal(home, project, stdout_too=True)
    assert status == 0, terminal
    assert "\r" not in terminal
    assert terminal.split("\n") == expected_lines(terminal, "out.txt", sent=True) + [""]


@pytest.mark.parametrize("main, big, member", [(SMALL_MAIN, False, "out.txt"), (BIG_MAIN, True, "out.bin")])
def test_through_pipes_the_output_is_what_it_always_was(system, home, tmp_path, main, big, member):
    project = make_project(tmp_path / "project", main, big)
    r = subprocess.run([str(program("client/brenlo")), "run", "main.py"], cwd=project, env=env_with_home(home),
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert len(r.stderr.splitlines()) == 1 and SENT.fullmatch(r.stderr.splitlines()[0]), r.stderr
    assert r.stdout.split("\n") == expected_lines(r.stdout, member) + [""]


PHASES = r"fetch \d+\.\d\d s, unpack \d+\.\d\d s, run \d+\.\d\d s, pack \d+\.\d\d s, upload \d+\.\d\d s"


def test_the_runner_shows_one_phase_line_per_task_when_it_ends(system):
    server, runner = system
    tasks = [
        (submit(server.url, {"main.py": "print('fine')\nopen('made.txt', 'w').write('x')\n"}), PHASES),
        (submit(server.url, {"main.py": "import sys\nprint('failing')\nsys.exit(3)\n"}), PHASES),
        (submit(server.url, {"other.py": "print('never')\n"}), r"fetch \d+\.\d\d s, unpack \d+\.\d\d s"),
    ]
    for task_id, _ in tasks:
        stream_lines(server.url, task_id)
        runner.wait_for(f"⏱️ Task {task_id}: ")
    console = runner.console().splitlines()
    for task_id, phases in tasks:
        lines = [line for line in console if line.startswith(f"⏱️ Task {task_id}:")]
        assert len(lines) == 1, console
        assert re.fullmatch(rf"⏱️ Task {task_id}: {phases}", lines[0]), lines[0]
        # The task's last line: after all it said, before the next task begins.
        start = console.index(next(line for line in console if line.startswith(f"⚡ Running Task {task_id} ")))
        end = console.index(lines[0])
        assert any(line.startswith("📦 Archive extracted to: ") for line in console[start:end])
        assert not any(line.startswith("⚡ Running Task ") for line in console[start + 1:end])
        if end + 1 < len(console):
            assert console[end + 1].startswith("⚡ Running Task "), console
