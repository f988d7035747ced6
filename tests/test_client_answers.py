"""What the client answers when something is wrong, as a user sees it: bad
`config` values, replies that are not a brenlo server's, a project over the
server's upload limit, a project directory that is / or a system or home
directory, no runner asking for work, task id prefixes, and `status` with
its header row, runner names and the program's exit status. A table of
command lines with their exact output and status first, then the cases that
need a runner or a server of their own."""

import json
import os
import queue
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent / "fixtures" / "runner"))

from conftest import LoopbackServer, QuietHandler, env_with_home, free_port, program  # noqa: E402
from runner_kit import Runner, submit  # noqa: E402

CHECK = "check the server address with `brenlo login` (a brenlo server's base URL, such as http://127.0.0.1:5000)."
USAGE = "Run with --help or --help-all for more information.\n"
NO_RUNNER = ("⚠️ No runner has asked for work in the last minute: the task waits until one does "
             "(brenlo runners lists them)")


def brenlo(home, *args, cwd=None, timeout=60):
    return subprocess.run([str(program("client/brenlo")), *args], cwd=cwd, env=env_with_home(home),
                          capture_output=True, text=True, timeout=timeout)


def login(home, url, token="tok"):
    assert brenlo(home, "login", "--token", token, "--server", url).returncode == 0


class Canned(LoopbackServer):
    """Another program at the configured address: every request gets the same
    reply; the paths asked are kept."""

    def __init__(self, status, body, content_type):
        self.paths = []
        self.reply = (status, body, content_type)
        self._serve(free_port())

    def _handler(self):
        canned = self

        class Handler(QuietHandler):
            def do_POST(self):
                self._body()
                canned.paths.append(self.path)
                status, body, content_type = canned.reply
                self._reply(status, body, content_type)

            do_GET = do_POST

        return Handler


def task_list_server(ids):
    """A server whose POST /status lists tasks of these ids (and nothing else)."""
    tasks = [{"task_id": i, "state": "done", "runner": "box-1", "submitted_at": "2026-12-19T10:00:00.000Z",
              "started_at": None, "finished_at": None, "seconds": None, "exit_status": None} for i in ids]
    return Canned(200, json.dumps({"tasks": tasks}).encode(), "application/json")


A = "71d5e6f1-0000-4000-8000-000000000001"
B = "71d5e6f2-0000-4000-8000-000000000002"


def refused_submission(status, body, notice):
    stdout = "❌ Error while submitting:\n" + body + "\n"
    return stdout, (notice + "\n" if notice else "")


# (what, where the client points, command line, exit status, standard output, standard error)
CASES = [
    ("a RAM value Docker refuses", None, ["config", "--ram", "5x"], 2, "",
     "--ram 5x: not a size such as 512m or 8g (units b, k, m, g)\n" + USAGE),
    ("a CPU value Docker refuses", None, ["config", "--cpu", "abc"], 2, "",
     "--cpu abc: not a number of CPUs such as 4 or 1.5\n" + USAGE),
    ("no CPUs at all", None, ["config", "--cpu", "0"], 2, "",
     "--cpu 0: the number of CPUs must be above 0, such as 4 or 1.5\n" + USAGE),
    ("a shared-memory size Docker refuses", None, ["config", "--shm-size", "2x"], 2, "",
     "--shm-size 2x: not a size such as 512m or 8g (units b, k, m, g)\n" + USAGE),
    ("values Docker takes", None, ["config", "--ram", "1.5g", "--cpu", ".5", "--shm-size", "512m"], 0,
     "🧠 RAM set: 1.5g\n⚙️ CPU set: .5\n📂 Shared Memory set: 512m\n", ""),
    ("a prefix too short", None, ["status", "71d5e"], 2, "",
     "task id prefix too short: 71d5e (give at least 6 characters)\n" + USAGE),
    ("not an id at all", None, ["attach", "../etc"], 2, "", "not a task identifier: ../etc\n" + USAGE),
    ("an ambiguous prefix", "tasks", ["cancel", "71d5e6"], 2, "",
     "task id prefix 71d5e6 begins 2 of your tasks; give more of it:\n"
     f"  {A}  done       box-1            2026-12-19T10:00:00.000Z  -         -\n"
     f"  {B}  done       box-1            2026-12-19T10:00:00.000Z  -         -\n" + USAGE),
    ("a prefix none of the tasks begins with", "tasks", ["status", "abcdef"], 1, "❌ Unknown task: abcdef\n", ""),
    ("an HTML page from another web server", "html", ["run", "main.py"], 1,
     *refused_submission(403, "<html><body>Forbidden</body></html>",
                         "ℹ️ HTTP 403 with an HTML page, not a brenlo server's reply (another program answers?); "
                         + CHECK)),
    ("an empty reply", "empty", ["run", "main.py"], 1,
     *refused_submission(502, "", "ℹ️ HTTP 502 with an empty reply, not a brenlo server's reply (another program "
                                  "answers?); " + CHECK)),
    ("another program's JSON", "json", ["run", "main.py"], 1,
     *refused_submission(400, '{"detail": "bad"}', "ℹ️ HTTP 400 with JSON, not a brenlo server's reply (another "
                                                   "program answers?); " + CHECK)),
    ("a wrong path on a brenlo server", "wrong path", ["run", "main.py"], 1,
     *refused_submission(404, "", "ℹ️ HTTP 404: nothing at the configured address takes "
                                                        "submissions (a wrong path or port?); " + CHECK)),
    ("the server's own refusal is left as it is", "refusing", ["run", "main.py"], 1,
     *refused_submission(403, '{"error":"Unauthorized"}\n', "")),
]

CANNED = {
    "html": (403, b"<html><body>Forbidden</body></html>", "text/html"),
    "empty": (502, b"", "text/plain"),
    "json": (400, b'{"detail": "bad"}', "application/json"),
}


@pytest.mark.parametrize("what, where, args, status, stdout, stderr", CASES, ids=[c[0] for c in CASES])
def test_command_lines(home, tmp_path, server, what, where, args, status, stdout, stderr):
    project = tmp_path / "project"
    project.mkdir()
    (project / "main.py").write_text("print('hi')\n")
    canned = None
    if where in CANNED:
        canned = Canned(*CANNED[where]).start()
        login(home, canned.url())
    elif where == "tasks":
        canned = task_list_server([A, B, "0b0e5b8e-3c1a-4a57-9d55-2a8a4f1e9c99"]).start()
        login(home, canned.url())
    elif where == "wrong path":
        login(home, server.url + "/brenlo")
    elif where == "refusing":
        login(home, server.url, token="not-accepted")
    else:
        login(home, server.url)
    try:
        r = brenlo(home, *args, cwd=project)
    finally:
        if canned:
            canned.stop()
    assert (r.returncode, r.stdout, r.stderr) == (status, stdout, stderr)


@pytest.mark.parametrize("where", ["/", "/etc", "home"])
def test_a_root_system_or_home_directory_is_sent_only_with_yes(home, tmp_path, where):
    canned = Canned(200, b'{"task_id": "x"}', "application/json").start()
    try:
        login(home, canned.url())
        if where == "home":
            (home / "main.py").write_text("print(1)\n")
            start, cwd, reason, shown = "main.py", home, "your home directory", str(home)
        elif where == "/etc":
            start, cwd, reason, shown = "/etc/hostname", tmp_path, "a system directory", "/etc"
        else:
            files = sorted(n for n in os.listdir("/") if os.path.isfile("/" + n))
            if not files:
                pytest.skip("no file right in / to name as a start file")
            start, cwd, reason, shown = "/" + files[0], tmp_path, "the root directory", "/"
        r = brenlo(home, "run", start, cwd=cwd)
        assert (r.returncode, r.stdout) == (2, "")
        assert r.stderr == (f"❌ Not sending {shown}: it is {reason}, and `run` sends the whole directory of its "
                            "start file. Put the program in a project directory of its own, or add --yes to send "
                            "it all the same.\n")
        assert canned.paths == []  # nothing was asked, nothing sent
        if where == "home":
            # With --yes it is packed and sent (the stand-in's reply is no task: the run ends there).
            r = brenlo(home, "run", "--yes", "main.py", cwd=cwd)
            assert r.returncode == 1
            assert any(p.startswith("/submit") for p in canned.paths), canned.paths
    finally:
        canned.stop()


def random_file(path, size):
    path.write_bytes(os.urandom(size))


@pytest.mark.parametrize("shape", ["one large file (by content)", "many small files (sent whole)"])
def test_a_project_over_the_servers_limit_is_refused_before_it_is_sent(home, tmp_path, make_server, shape):
    s = make_server(start=False)
    s.add_token("tok")
    s.start("--max-upload", "1m")
    login(home, s.url)
    project = tmp_path / "project"
    project.mkdir()
    (project / "main.py").write_text("print(1)\n")
    if shape.startswith("one"):
        random_file(project / "data.bin", 2 * 1024 * 1024)
    else:
        for i in range(1100):
            random_file(project / f"f{i:04}.bin", 2000)
    r = brenlo(home, "run", "main.py", cwd=project)
    assert (r.returncode, r.stdout) == (1, "")
    assert "the project is too large for the server: its upload would be 2." in r.stderr, r.stderr
    assert "and the server takes at most 1.0 MB (1,048,576 bytes); nothing was sent." in r.stderr, r.stderr
    # No upload reached the server, and no task was made.
    s.stop()
    log = s.console()
    for path in ("/submit ", "/submit_content", "/submit?"):
        assert f"POST {path}" not in log, log
    assert not list(s.tasks.glob("*.zip"))


def start_runner(home, tmp_path, url, name):
    return Runner(program("runner/runner"), home, tmp_path / name,
                  args=["--token", "tok", "--server", url, "--name", name])


def test_a_failed_programs_exit_status_and_its_runners_name_are_shown(home, tmp_path, server):
    login(home, server.url)
    project = tmp_path / "project"
    project.mkdir()
    (project / "main.py").write_text("import sys\nprint('bye')\nsys.exit(3)\n")
    runner = start_runner(home, tmp_path, server.url, "box-1")
    try:
        r = brenlo(home, "run", "main.py", cwd=project)
    finally:
        assert runner.stop() == 0
    assert r.returncode == 1
    task = r.stdout.splitlines()[0].split(": ")[1]
    # Standard output stays the original lines (the end messages included); the exit status is a notice.
    assert r.stdout == (f"🚀 Task submitted: {task}\n📡 Waiting for Live-Output...\n\nbye\n"
                        "📦 Output ZIP uploaded by Runner, downloading...\n📦 Output ZIP contains:\n"
                        "✅ New/changed files downloaded from Runner.\n❌ Task failed\n"), r.stdout
    assert "ℹ️ The program exited with status 3" in r.stderr.splitlines()
    assert NO_RUNNER not in r.stderr

    listing = brenlo(home, "status")
    assert listing.returncode == 0
    header, line = listing.stdout.splitlines()
    assert header.split() == ["TASK", "STATE", "RUNNER", "SUBMITTED", "RUN", "TIME", "EXIT"]
    assert line.split()[:3] == [task, "failed", "box-1"] and line.split()[-1] == "3"
    assert header.index("EXIT") == line.rindex("3")
    assert "127.0.0.1" not in listing.stdout
    detail = brenlo(home, "status", task[:8])
    assert detail.returncode == 0
    assert "Runner:        box-1\n" in detail.stdout and "Exit status:   3\n" in detail.stdout
    assert json.loads(brenlo(home, "status", "--json", task).stdout)["exit_status"] == 3


def test_run_says_when_no_runner_asked_for_work_lately(home, tmp_path, server):
    login(home, server.url)
    project = tmp_path / "project"
    project.mkdir()
    (project / "main.py").write_text("print(1)\n")
    proc = subprocess.Popen([str(program("client/brenlo")), "run", "main.py"], cwd=project, env=env_with_home(home),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines_read = queue.Queue()
    # Read on a thread of its own: a notice that never comes ends the wait at the deadline.
    threading.Thread(target=lambda: [lines_read.put(line) for line in proc.stderr], daemon=True).start()
    notices = []
    try:
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not {NO_RUNNER, "⏳ Queued: 0 tasks ahead"} <= set(notices):
            try:
                notices.append(lines_read.get(timeout=max(0.1, deadline - time.monotonic())).rstrip("\n"))
            except queue.Empty:
                break
    finally:
        proc.kill()
        proc.wait()
        printed = proc.stdout.read()
    assert NO_RUNNER in notices, notices
    # The notice is on standard error only: standard output holds the three header lines.
    lines = printed.split("\n")
    assert lines[0].startswith("🚀 Task submitted: ") and lines[1:] == ["📡 Waiting for Live-Output...", "", ""]
    assert "⏳ Queued: 0 tasks ahead" in notices


def test_a_prefix_reaches_only_the_callers_own_tasks(home, tmp_path, server):
    login(home, server.url)
    mine = submit(server.url, {"main.py": "print(1)"})
    other_home = tmp_path / "other"
    other_home.mkdir()
    server.add_token("tok2")
    login(other_home, server.url, "tok2")
    theirs = submit(server.url, {"main.py": "print(2)"}, token="tok2")
    r = brenlo(home, "status", mine[:6])
    assert r.returncode == 0 and f"Task:          {mine}\n" in r.stdout
    for args in (["status", theirs[:8]], ["cancel", theirs[:8]], ["attach", theirs[:8]]):
        r = brenlo(home, *args)
        assert (r.returncode, r.stdout) == (1, f"❌ Unknown task: {theirs[:8]}\n"), args
    r = brenlo(home, "cancel", mine[:10].upper())
    assert (r.returncode, r.stdout) == (0, f"✅ Task cancelled: {mine}\n")
    r = brenlo(other_home, "status", theirs[:7])
    assert r.returncode == 0 and "State:         queued" in r.stdout
