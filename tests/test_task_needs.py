"""What a run may ask beyond the original settings, end to end on the real
Docker engine: runner labels and the runners list, program arguments,
environment variables (secrets), a time limit, and the ignore file; and the
original-protocol peers: a runner that says nothing of itself never gets a
task with such needs, a server that does not keep them is sent none."""

import json
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
import urllib.request
from pathlib import Path

import pytest

from conftest import Server, env_with_home, free_port, need_docker, program, wait_until

sys.path.insert(0, str(Path(__file__).resolve().parent / "fixtures"))
from original_service import OriginalService  # noqa: E402

SECRET = "s3cr3t-VALUE-7f9a"


def brenlo(home, *args, cwd=None, timeout=180, check=True, extra_env=None):
    r = subprocess.run([str(program("client/brenlo")), *args], cwd=cwd, env=env_with_home(home, **(extra_env or {})),
                       capture_output=True, text=True, timeout=timeout)
    if check:
        assert r.returncode == 0, (r.stdout, r.stderr)
    return r


def project(root, main, files=None):
    root.mkdir(parents=True, exist_ok=True)
    (root / "main.py").write_text(textwrap.dedent(main))
    for name, text in (files or {}).items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text)
    return root


class RealRunner:
    def __init__(self, home, folder, *args):
        folder.mkdir(parents=True, exist_ok=True)
        self.log_path = folder / "runner.log"
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen([str(program("runner/runner")), "--token", "tok", *args],
                                     env=env_with_home(home), stdout=self.log, stderr=subprocess.STDOUT)

    def console(self):
        return self.log_path.read_text(errors="replace")

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


class OriginalRunner:
    """A runner of the original protocol: polls with its token alone and
    ends every task it gets at once; keeps what it was handed."""

    def __init__(self, url):
        self.url, self.tasks, self.stopping = url, [], False
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def _post(self, path, body):
        req = urllib.request.Request(self.url + path, data=json.dumps(body).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=30) as r:
            return json.loads(r.read() or b"null")

    def _loop(self):
        while not self.stopping:
            try:
                task = self._post("/get_task", {"token": "tok"})["task"]
            except Exception:
                time.sleep(0.5)
                continue
            if not task:
                time.sleep(0.3)
                continue
            self.tasks.append(task)
            for line in ("ran by the original runner", "[TASK_DONE]"):
                req = urllib.request.Request(f"{self.url}/submit_output/{task['id']}",
                                             data=json.dumps({"line": line}).encode(), method="POST",
                                             headers={"Content-Type": "application/json"})
                urllib.request.urlopen(req, timeout=30).read()

    def stop(self):
        self.stopping = True
        self.thread.join(timeout=30)


@pytest.fixture
def lab(tmp_path, home):
    """A server (the token "tok" accepted) and a logged-in client; the test starts its runners."""
    need_docker()
    server = Server(tmp_path / "srv", home)
    server.add_token("tok")
    server.start()
    store_path = home / ".tarnwick" / "serverconfig.json"
    store = json.loads(store_path.read_text())
    store["server"] = server.url
    store_path.write_text(json.dumps(store, indent=2))
    brenlo(home, "login", "--token", "tok", "--server", server.url)
    brenlo(home, "config", "--docker", "python:3.11-slim")
    started = []

    def runner(name, *args):
        r = RealRunner(home, tmp_path / name, *args)
        started.append(r)
        return r

    server.runner = runner
    yield server
    for r in started:
        r.stop()
    server.stop()


def status_json(home, task_id):
    return json.loads(brenlo(home, "status", task_id, "--json").stdout)


def test_labelled_tasks_go_only_to_runners_with_the_labels_and_never_to_an_original_one(lab, home, tmp_path):
    gpu = lab.runner("gpu", "--name", "gpu-box", "--label", "gpu", "--label", "a100")
    cpu = lab.runner("cpu", "--name", "cpu-box", "--label", "cpu")
    original = OriginalRunner(lab.url)
    try:
        wait_until(lambda: len(json.loads(brenlo(home, "runners", "--json").stdout)["runners"]) >= 3,
                   "all three runners polling", timeout=60)
        listed = json.loads(brenlo(home, "runners", "--json").stdout)
        by_name = {r["name"]: r for r in listed["runners"]}
        assert by_name["gpu-box"]["labels"] == ["gpu", "a100"] and by_name["cpu-box"]["labels"] == ["cpu"]
        assert [r["name"] for r in listed["runners"]] == sorted(by_name)
        placeholder = [n for n in by_name if n not in ("gpu-box", "cpu-box")]
        assert len(placeholder) == 1 and placeholder[0].startswith("runner-")
        assert "127.0.0.1" not in json.dumps(listed) and "tok" not in json.dumps(listed)
        text = brenlo(home, "runners").stdout
        assert "gpu-box" in text and "cpu-box" in text and "gpu,a100" in text

        p = project(tmp_path / "p", 'print("hello from the project")\n')
        # A task no runner can take waits, says so once, and holds up nothing behind it.
        waiting = subprocess.Popen([str(program("client/brenlo")), "run", "main.py", "--on", "tpu"], cwd=p,
                                   env=env_with_home(home), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        first = waiting.stdout.readline()
        assert first.startswith("🚀 Task submitted: ")
        waiting_id = first.split(": ")[1].strip()
        wait_until(lambda: "waiting_for" in status_json(home, waiting_id), "the status to show the wait")
        assert status_json(home, waiting_id)["waiting_for"] == ["tpu"]
        assert "Waiting:       for a runner with: tpu" in brenlo(home, "status", waiting_id).stdout

        on_gpu = brenlo(home, "run", "main.py", "--on", "gpu", cwd=p)
        assert "hello from the project" in on_gpu.stdout
        gpu_id = on_gpu.stdout.splitlines()[0].split(": ")[1]
        plain_ids = []
        for _ in range(3):
            plain = brenlo(home, "run", "main.py", cwd=p)
            plain_ids.append(plain.stdout.splitlines()[0].split(": ")[1])
        args_run = brenlo(home, "run", "main.py", "--", "x", cwd=p)
        args_id = args_run.stdout.splitlines()[0].split(": ")[1]
        limited = brenlo(home, "run", "main.py", "--timeout", "10m", "-e", "A=1", cwd=p)
        limited_id = limited.stdout.splitlines()[0].split(": ")[1]

        assert f"Running Task {gpu_id}" in gpu.console()
        assert gpu_id not in cpu.console()
        handed = {t["id"] for t in original.tasks}
        assert not handed & {gpu_id, args_id, limited_id, waiting_id}
        for task in original.tasks:
            assert not set(task) & {"labels", "arguments", "environment", "time_limit"}, task
        assert status_json(home, waiting_id)["state"] == "queued"
        brenlo(home, "cancel", waiting_id)
        waiting.wait(timeout=60)
        _, err = waiting.communicate()
        assert err.count("⏳ Waiting for a runner with: tpu") == 1, err
    finally:
        original.stop()


ARGUMENTS = [
    "--epochs", "3", "my data.csv", "", "-x", "it's \"quoted\"", "$HOME $(id) `id` ;|&<>*?",
    "line one\nline two", "Grüße, 日本語 ✓", "\\back\\slash", " lead and trail ",
]


@pytest.mark.parametrize("install", [False, True], ids=["plain form", "auto-install form"])
def test_arguments_reach_sys_argv_unchanged_in_both_command_forms(lab, home, tmp_path, install):
    lab.runner("r")
    files = {"requirements.txt": ""} if install else {}
    p = project(tmp_path / "p", """\
        import json, sys
        print("ARGV " + json.dumps(sys.argv[1:]))
        """, files)
    brenlo(home, "config", "--install" if install else "--noinstall")
    r = brenlo(home, "run", "main.py", "--", *ARGUMENTS, cwd=p)
    line = next(l for l in r.stdout.splitlines() if l.startswith("ARGV "))
    assert json.loads(line[5:]) == ARGUMENTS


def test_environment_values_reach_the_program_and_appear_nowhere_else(lab, home, tmp_path):
    runner = lab.runner("r")
    (tmp_path / "vars.env").write_text(f"# secrets\nFROM_FILE={SECRET}-file\n\nWANDB_MODE=offline\n")
    p = project(tmp_path / "p", f"""\
        import os, time
        print("direct", os.environ["API_KEY"] == "{SECRET}")
        print("file", os.environ["FROM_FILE"] == "{SECRET}-file", os.environ["WANDB_MODE"])
        print("here", os.environ["FROM_HERE"] == "{SECRET}-here")
        print("utf8", os.environ["PYTHONUTF8"])
        open("started", "w").close()
        time.sleep(4)
        """)
    run = subprocess.Popen([str(program("client/brenlo")), "run", "main.py", "-e", f"API_KEY={SECRET}",
                            "--env-file", str(tmp_path / "vars.env"), "-e", "FROM_HERE"], cwd=p,
                           env=env_with_home(home, FROM_HERE=f"{SECRET}-here"), stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True)
    first = run.stdout.readline()
    task_id = first.split(": ")[1].strip()
    # While it runs: neither the process list nor a file of the runner's holds a value.
    wait_until(lambda: status_json(home, task_id)["state"] == "running", "the task to run", timeout=60)
    time.sleep(1.5)
    ps = subprocess.run(["ps", "-eo", "args"], capture_output=True, text=True).stdout.splitlines()
    # The client's own command line is the user's, on their machine; nothing on the runner's side.
    assert "docker run" in "\n".join(ps)
    assert [line for line in ps if SECRET in line and "client/brenlo run" not in line] == []
    status = status_json(home, task_id)
    assert SECRET not in json.dumps(status)
    assert sorted(status["environment_names"]) == ["API_KEY", "FROM_FILE", "FROM_HERE", "WANDB_MODE"]
    out, err = run.communicate(timeout=120)
    assert run.returncode == 0, (out, err)
    assert "direct True" in out and "file True offline" in out and "here True" in out and "utf8 1" in out
    assert SECRET not in status_json(home, task_id).__repr__()
    with urllib.request.urlopen(lab.url + "/metrics", timeout=30) as r:
        assert SECRET not in r.read().decode()
    assert SECRET not in lab.console() and SECRET not in runner.console()
    for path in lab.tasks.rglob("*"):
        if path.is_file():
            assert SECRET.encode() not in path.read_bytes(), path
    assert not (lab.tasks / task_id / "environment.json").exists()


@pytest.mark.parametrize("args", [
    ["-e", "1BAD=x"], ["-e", "BAD-NAME=x"], ["-e", "PYTHONUTF8=0"], ["-e", "NOT_SET_ANYWHERE_HERE"],
    ["--env-file", "missing.env"], ["--timeout", "soon"], ["--on", "g p u"],
])
def test_bad_settings_are_usage_errors_before_anything_is_sent(lab, home, tmp_path, args):
    p = project(tmp_path / "p", 'print("never")\n')
    r = brenlo(home, "run", "main.py", *args, cwd=p, check=False)
    assert r.returncode == 2, (r.stdout, r.stderr)
    assert "Task submitted" not in r.stdout
    assert json.loads(brenlo(home, "status", "--json").stdout)["tasks"] == []


def test_a_time_limit_stops_the_program_and_its_files_come_back(lab, home, tmp_path):
    lab.runner("r")
    p = project(tmp_path / "p", """\
        import socket, time
        with open("partial.txt", "w") as f:
            f.write("made before the limit")
        print("container", socket.gethostname(), flush=True)
        print("sleeping", flush=True)
        time.sleep(600)
        print("never")
        """)
    start = time.monotonic()
    r = brenlo(home, "run", "main.py", "--timeout", "5s", cwd=p, check=False)
    took = time.monotonic() - start
    assert r.returncode == 1, (r.stdout, r.stderr)
    lines = r.stdout.splitlines()
    assert "sleeping" in lines and "never" not in lines
    assert lines[-2:] == ["[RUNNER ERROR] Time limit of 5s reached", "❌ Task failed"]
    assert (p / "partial.txt").read_text() == "made before the limit"
    assert took < 90
    # This run's container (its host name is its id's start) is gone; other
    # containers on the same engine are not this test's business.
    container = next(line.split()[1] for line in lines if line.startswith("container "))
    ps = subprocess.run(["docker", "ps", "-aq", "--filter", f"id={container}"], capture_output=True, text=True,
                        timeout=60)
    assert ps.returncode == 0 and ps.stdout.strip() == "", ps


def test_the_servers_ceiling_refuses_a_larger_limit_and_is_given_to_tasks_without_one(tmp_path, home):
    server = Server(tmp_path / "srv", home)
    server.add_token("tok")
    server.start("--max-task-time", "1h")
    try:
        brenlo(home, "login", "--token", "tok", "--server", server.url)
        p = project(tmp_path / "p", 'print("x")\n')
        r = brenlo(home, "run", "main.py", "--timeout", "2h", cwd=p, check=False)
        assert r.returncode == 1
        assert "❌ Error while submitting:" in r.stdout and "ceiling of 1h" in r.stdout
        run = subprocess.Popen([str(program("client/brenlo")), "run", "main.py"], cwd=p, env=env_with_home(home),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        task_id = run.stdout.readline().split(": ")[1].strip()
        assert status_json(home, task_id)["time_limit"] == 3600
        brenlo(home, "cancel", task_id)
        run.communicate(timeout=60)
    finally:
        server.stop()


IGNORE_TREE = ["main.py", "data/big.bin", "data/keep.csv", "src/model.py", "src/ckpt/checkpoints/c.pt",
               "checkpoints/top.pt", "logs/a.log", "notes.log", "important.log", "docs/readme.md",
               "docs/deep/inner.md", "build/out.o", "src/build/keep.txt", "x.pyc", "__pycache__/m.py",
               "tmp files/a b.txt"]


@pytest.mark.parametrize("patterns,expected", [
    ("", set(IGNORE_TREE) - {"x.pyc", "__pycache__/m.py"}),
    ("data/\n!data/keep.csv\n", {"main.py", "src/model.py", "src/ckpt/checkpoints/c.pt", "checkpoints/top.pt",
                                 "logs/a.log", "notes.log", "important.log", "docs/readme.md", "docs/deep/inner.md",
                                 "build/out.o", "src/build/keep.txt", "tmp files/a b.txt"}),
    ("**/checkpoints\n*.log\n!important.log\n/build\ndocs/*.md\ntmp?files/\nmain.py\n!*.pyc\n",
     {"main.py", "data/big.bin", "data/keep.csv", "src/model.py", "important.log", "docs/deep/inner.md",
      "src/build/keep.txt"}),
    ("# everything but python\n*\n!*/\n!*.py\n", {"main.py", "src/model.py"}),
    ("docs/**\nsrc/**/*.pt\n", {"main.py", "data/big.bin", "data/keep.csv", "src/model.py", "checkpoints/top.pt",
                               "logs/a.log", "notes.log", "important.log", "build/out.o", "src/build/keep.txt",
                               "tmp files/a b.txt"}),
], ids=["no file", "a folder, and no way back into it", "globs, anchors, negation, the start file",
        "only python", "double stars"])
def test_the_ignore_file_against_list_files_and_what_the_runner_unpacks(lab, home, tmp_path, patterns, expected):
    lab.runner("r")
    p = tmp_path / "p"
    for name in IGNORE_TREE:
        (p / name).parent.mkdir(parents=True, exist_ok=True)
        (p / name).write_text("x")
    (p / "main.py").write_text(textwrap.dedent("""\
        import json, os
        found = []
        for root, dirs, files in os.walk("."):
            for f in files:
                found.append(os.path.relpath(os.path.join(root, f), ".").replace(os.sep, "/"))
        print("FILES " + json.dumps(sorted(found)))
        """))
    if patterns:
        (p / ".brenloignore").write_text(patterns)
    listed = brenlo(home, "run", "--list-files", "main.py", cwd=p).stdout.splitlines()
    assert set(listed[:-1]) == expected
    assert listed[-1].startswith(f"{len(expected)} file")
    r = brenlo(home, "run", "main.py", cwd=p)
    line = next(l for l in r.stdout.splitlines() if l.startswith("FILES "))
    assert set(json.loads(line[6:])) == expected


def test_a_new_client_sends_nothing_with_needs_to_an_original_server(tmp_path, home):
    service = OriginalService(free_port())
    service.start()
    try:
        brenlo(home, "login", "--token", "tok", "--server", service.url())
        p = project(tmp_path / "p", 'print("x")\n')
        for args in (["--", "a"], ["-e", "A=1"], ["--on", "gpu"], ["--timeout", "1h"]):
            r = brenlo(home, "run", "main.py", *args, cwd=p, check=False)
            assert r.returncode == 1
            assert "❌ The server does not support" in r.stderr and "nothing was sent" in r.stderr
            assert "Task submitted" not in r.stdout
        assert service.queue == [] and service.archives == {}
        r = brenlo(home, "runners", cwd=p, check=False)
        assert r.returncode == 1 and "does not list runners" in r.stdout
    finally:
        service.stop()
