"""Command-line options for operators: `--version` on every program, the
runner's `--server` (and its service settings from the environment), and the
server's `--tasks-dir`."""

import json
import re
import subprocess
import sys
import urllib.request
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent / "fixtures" / "runner"))

from conftest import ROOT, Server, env_with_home, program  # noqa: E402
from runner_kit import Runner, stream_lines, submit  # noqa: E402

VERSION = re.search(r"project\(brenlo VERSION (\S+)", (ROOT / "CMakeLists.txt").read_text()).group(1)


def store_path(home):
    return Path(home) / ".tarnwick" / "serverconfig.json"


@pytest.mark.parametrize("exe, name", [("client/brenlo", "brenlo"), ("server/server", "brenlo-server"),
                                       ("runner/runner", "brenlo-runner")])
def test_version_of_each_program(home, tmp_path, exe, name):
    # The server's copy sits in a folder of its own: it makes "tasks" beside itself.
    copy = tmp_path / Path(exe).name
    copy.write_bytes(program(exe).read_bytes())
    copy.chmod(0o755)
    r = subprocess.run([str(copy), "--version"], env=env_with_home(home), capture_output=True, text=True,
                       timeout=30)
    assert (r.returncode, r.stdout, r.stderr) == (0, f"{name} {VERSION}\n", "")


def test_the_banner_shows_the_version(home, tmp_path):
    runner = Runner(program("runner/runner"), home, tmp_path / "r", token="t")
    try:
        runner.wait_for("🚀 Runner connected to")
    finally:
        runner.stop()
    assert f"v{VERSION}\n" in runner.console().split("🚀")[0]


def start_runner(home, folder, args, **env):
    """A runner with the stand-in docker, started with `args` and `env` added to its environment."""
    return Runner(program("runner/runner"), home, folder, args=args, extra_env=env)


# The program shows whether the runner's token reached the `docker` program's environment.
SHOW_TOKEN = 'import os\nprint("token in the environment:", os.environ.get("BRENLO_TOKEN"))\n'


@pytest.mark.parametrize("how", ["option", "environment"])
def test_runner_server_is_recorded_and_used_at_once(server, home, tmp_path, how):
    # The store names another server; the option (or a service's environment) wins at once.
    store_path(home).parent.mkdir(mode=0o700, exist_ok=True)
    store_path(home).write_text(json.dumps({"valid_tokens": ["tok"], "server": "http://127.0.0.1:9"}))
    if how == "option":
        runner = start_runner(home, tmp_path / "r", ["--token", "tok", "--server", server.url])
    else:
        runner = start_runner(home, tmp_path / "r", [], BRENLO_TOKEN="tok", BRENLO_SERVER=server.url)
    try:
        task = submit(server.url, {"main.py": SHOW_TOKEN})
        lines = stream_lines(server.url, task)
    finally:
        assert runner.stop() == 0
    assert lines[0] == "token in the environment: None"
    assert lines[-1] == "[TASK_DONE]"
    assert f"🚀 Runner connected to {server.url}\n" in runner.console()
    assert json.loads(store_path(home).read_text()) == {"valid_tokens": ["tok"], "server": server.url}


@pytest.mark.parametrize("url, problem", [
    ("ftp://127.0.0.1:5000", "must begin with http:// or https://"),
    ("127.0.0.1:5000", "must begin with http:// or https://"),
    ("", "must begin with http:// or https://"),
    ("http://", "names no host"),
    ("https:///tasks", "names no host"),
    ("http://127.0.0.1:5000/\n", "white space or control characters"),
    ("http://exa mple:5000", "white space or control characters"),
])
def test_runner_refuses_a_server_that_is_no_http_url(home, url, problem):
    r = subprocess.run([str(program("runner/runner")), "--token", "tok", "--server", url],
                       env=env_with_home(home), capture_output=True, text=True, timeout=30)
    assert r.returncode == 2
    assert problem in r.stderr and "--server" in r.stderr
    assert not store_path(home).exists()


def test_runner_accepts_an_https_url_in_any_letter_case(home, tmp_path):
    runner = start_runner(home, tmp_path / "r", ["--token", "tok", "--server", "HTTPS://127.0.0.1:9"])
    try:
        runner.wait_for("🚀 Runner connected to HTTPS://127.0.0.1:9\n")
    finally:
        runner.stop()


def take_task(url):
    req = urllib.request.Request(url + "/get_task", data=json.dumps({"token": "tok"}).encode(),
                                 headers={"Content-Type": "application/json"}, method="POST")
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.loads(r.read())["task"]


def test_tasks_dir_holds_the_tasks_and_survives_a_restart(home, tmp_path):
    srv = Server(tmp_path / "bin", home)  # the program's copy in a folder of its own
    tasks = tmp_path / "state" / "tasks"
    r = srv.run("--tasks-dir", str(tasks), "token-add", "tok")
    assert r.returncode == 0, r.stderr
    srv.start("--tasks-dir", tasks)
    try:
        first = submit(srv.url, {"main.py": "print(1)\n"})
        second = submit(srv.url, {"main.py": "print(2)\n"})
    finally:
        assert srv.stop() == 0
    assert (tasks / f"{first}.zip").is_file() and (tasks / f"{second}.zip").is_file()
    assert not (srv.folder / "tasks").exists()

    srv.start("--tasks-dir", tasks)  # on the same port
    try:
        assert [take_task(srv.url)["id"], take_task(srv.url)["id"]] == [first, second]
    finally:
        srv.stop()


@pytest.mark.parametrize("args", [["--tasks-dir", "{tasks}", "token-list"], ["--tasks-dir", "{tasks}", "--help"],
                                  ["--tasks-dir", "{tasks}", "bogus"], ["server", "--tasks-dir", "{tasks}", "--help"]])
def test_tasks_dir_is_made_at_start_whatever_the_command(home, tmp_path, args):
    folder = tmp_path / "bin"
    folder.mkdir()
    exe = folder / "server"
    exe.write_bytes(program("server/server").read_bytes())
    exe.chmod(0o755)
    tasks = tmp_path / "elsewhere" / "tasks"
    r = subprocess.run([str(exe), *[a.format(tasks=tasks) for a in args]], env=env_with_home(home),
                       capture_output=True, text=True, timeout=30)
    assert r.returncode in (0, 2), r.stderr
    assert tasks.is_dir() and (home / ".tarnwick").is_dir()
    assert not (folder / "tasks").exists()


def test_a_tasks_dir_that_cannot_be_made_is_an_error(home, tmp_path):
    (tmp_path / "file").write_text("in the way")
    r = subprocess.run([str(program("server/server")), "--tasks-dir", str(tmp_path / "file"), "token-list"],
                       env=env_with_home(home), capture_output=True, text=True, timeout=30)
    assert r.returncode == 1
    assert "task storage directory" in r.stderr
