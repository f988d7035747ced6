"""What the command lines tell a person: an unknown command named with the
nearest known one, `help`, `brenlo check` against servers in every state,
the bash completion of the three programs (driven through bash itself) and
the man pages, which cover every command and option."""

import gzip
import json
import re
import shlex
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

import pytest

from conftest import BUILD, ROOT, Server, env_with_home, free_port, program

sys.path.insert(0, str(Path(__file__).resolve().parent / "fixtures"))
sys.path.insert(0, str(Path(__file__).resolve().parent / "fixtures" / "runner"))
from original_service import OriginalService  # noqa: E402
from runner_kit import submit  # noqa: E402

COMPLETION = ROOT / "packaging" / "completion"


def brenlo(home, *args, cwd=None):
    return subprocess.run([str(program("client/brenlo")), *args], env=env_with_home(home), cwd=cwd,
                          capture_output=True, text=True, timeout=60)


def login(home, url, token="tok"):
    assert brenlo(home, "login", "--token", token, "--server", url).returncode == 0


def unknown(program_name, word, nearest=None):
    question = f"; did you mean '{nearest}'?" if nearest else "."
    return f"{program_name}: '{word}' is not a {program_name} command{question}\nSee '{program_name} --help' for the commands.\n"


# --- unknown commands and help ---------------------------------------------

@pytest.mark.parametrize("args, stderr", [
    (["rnu"], unknown("brenlo", "rnu", "run")),
    (["rnu", "main.py"], unknown("brenlo", "rnu", "run")),
    (["logs", "71d5e6f1"], unknown("brenlo", "logs", "attach")),
    (["stauts"], unknown("brenlo", "stauts", "status")),
    (["stat"], unknown("brenlo", "stat", "status")),
    (["ps"], unknown("brenlo", "ps", "status")),
    (["xyzzy"], unknown("brenlo", "xyzzy")),
    (["help", "rnu"], unknown("brenlo", "rnu", "run")),
])
def test_an_unknown_client_command_is_named_with_the_nearest_one(home, args, stderr):
    r = brenlo(home, *args)
    assert (r.returncode, r.stdout, r.stderr) == (2, "", stderr)


@pytest.mark.parametrize("args, stderr", [
    (["sever"], unknown("server", "sever", "server")),
    (["start", "--port", "5001"], unknown("server", "start", "server")),
    (["--tasks-dir", "{tasks}", "tokn-add", "bob"], unknown("server", "tokn-add", "token-add")),
    (["token-lst"], unknown("server", "token-lst", "token-list")),
    (["help", "tokens"], unknown("server", "tokens", "token-list")),
])
def test_an_unknown_server_command_is_named_with_the_nearest_one(home, tmp_path, args, stderr):
    srv = Server(tmp_path / "srv", home)  # the program is called "server" there
    r = srv.run(*[a.format(tasks=tmp_path / "t") for a in args])
    usage = srv.run("--help").stdout  # and then its usage text, as with every usage error of the server
    assert (r.returncode, r.stdout, r.stderr) == (2, "", stderr + "\n" + usage)


@pytest.mark.parametrize("help_args, same_as", [
    (["help"], ["--help"]),
    (["help", "run"], ["run", "--help"]),
    (["help", "status"], ["status", "--help"]),
    (["help", "check"], ["check", "--help"]),
])
def test_help_shows_what_dash_dash_help_shows(home, help_args, same_as):
    r, expected = brenlo(home, *help_args), brenlo(home, *same_as)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == expected.stdout and expected.returncode == 0
    assert "Usage: brenlo" in r.stdout


def test_server_help_shows_what_dash_dash_help_shows(home, tmp_path):
    srv = Server(tmp_path / "srv", home)
    for help_args, same_as in ((["help"], ["--help"]), (["help", "token-add"], ["token-add", "--help"])):
        r, expected = srv.run(*help_args), srv.run(*same_as)
        assert (r.returncode, r.stderr, r.stdout) == (0, "", expected.stdout)
    assert "Brenlo Server CLI" in srv.run("help").stdout


# --- brenlo check ------------------------------------------------------------

def poll_as_runner(url, name, token="tok"):
    """One ask for work, as a runner called `name` makes it."""
    req = urllib.request.Request(url + "/get_task", data=json.dumps({"token": token, "name": name}).encode(),
                                 headers={"Content-Type": "application/json"}, method="POST")
    with urllib.request.urlopen(req, timeout=30) as r:
        assert json.loads(r.read())["task"] is None


IMAGE = "  ✅ Default image: python:3.11"
ANSWERS = "  ✅ The server answers"
ACCEPTS = "  ✅ The server accepts your token"
REFUSED = ("  ❌ The server does not accept your token\n"
           "  - Ask the server's operator to add it (brenlo-server token-add TOKEN), or log in with another: "
           "brenlo login --token TOKEN --server URL")
OLDER = "  ✅ The server answers (an earlier version, which does not list runners)"


@pytest.mark.parametrize("situation, token, expected, status", [
    ("a runner polled", "tok",
     [ANSWERS, ACCEPTS, "  ✅ 1 runner asked for work in the last minute: box-1", IMAGE], 0),
    ("no runner", "tok",
     [ANSWERS, ACCEPTS, "  ❌ No runner asked for work in the last minute",
      "  - Tasks wait in the queue until a runner asks for work; start one with: brenlo-runner --token TOKEN "
      "--server {url} (tasks queued now: 1)", IMAGE], 1),
    ("a runner polled", "wrong", [ANSWERS, REFUSED, IMAGE], 1),
    ("stopped", "tok",
     ["  ❌ The server does not answer: Couldn't connect to server",
      "  - Start it (brenlo-server server, or: systemctl start brenlo-server), or set the right address: "
      "brenlo login --token TOKEN --server URL", IMAGE], 1),
    ("original protocol", "tok",
     [OLDER, ACCEPTS, "  ℹ️ The server does not list runners (it is of an earlier version)", IMAGE], 0),
    ("original protocol", "wrong", [OLDER, REFUSED, IMAGE], 1),
])
def test_check_says_what_is_well_and_what_to_do(home, tmp_path, situation, token, expected, status):
    stop = lambda: None  # noqa: E731
    if situation == "original protocol":
        service = OriginalService(free_port(), tokens=["tok"]).start()
        url, stop = service.url(), service.stop
    else:
        srv = Server(tmp_path / "srv", home)
        srv.add_token("tok")
        url = srv.url
        if situation != "stopped":
            srv.start()
            stop = srv.stop
    try:
        if situation == "a runner polled":
            poll_as_runner(url, "box-1")
        if situation == "no runner":
            submit(url, {"main.py": "print(1)\n"})
        login(home, url, token)
        r = brenlo(home, "check")
    finally:
        stop()
    assert (r.stdout, r.stderr, r.returncode) == ("\n".join([f"🔎 {url}", *expected]).format(url=url) + "\n", "",
                                                  status)
    if situation == "original protocol":
        assert service.queue == []  # the token's check stored nothing


def test_check_without_a_configuration_says_how_to_log_in(home):
    r = brenlo(home, "check")
    assert (r.returncode, r.stderr) == (1, "")
    assert r.stdout == ("❌ No Config found. Please use `brenlo login` first.\n"
                        "  - Log in with: brenlo login --token TOKEN --server URL\n")


# --- bash completion -----------------------------------------------------------

def complete(name, line, command=None, cwd=None, home=None):
    """The words the completion of `name` offers for `line` (the cursor at its
    end), as bash's programmable completion would call it; `command` stands for
    the line's first word (the program's path)."""
    words = shlex.split(line) + ([""] if line.endswith(" ") else [])
    words[0] = command or words[0]
    script = "\n".join([
        f"source {shlex.quote(str(COMPLETION / name))}",
        f"COMP_WORDS=({' '.join(shlex.quote(w) for w in words)})",
        f"COMP_CWORD={len(words) - 1}",
        f"COMP_LINE={shlex.quote(line)}; COMP_POINT=${{#COMP_LINE}}",
        f"spec=$(complete -p {shlex.quote(name)}); function=${{spec#*-F }}; function=${{function%% *}}",
        f"$function {shlex.quote(name)} {shlex.quote(words[-1])} {shlex.quote(words[-2])}",
        'printf "%s\\n" "${COMPREPLY[@]}"',
    ])
    env = env_with_home(home) if home else None
    r = subprocess.run(["bash", "--norc", "--noprofile", "-c", script], capture_output=True, text=True,
                       timeout=60, cwd=cwd, env=env)
    assert r.returncode == 0, r.stderr
    return [w for w in r.stdout.split("\n") if w]


@pytest.mark.parametrize("name, registered", [
    ("brenlo", "complete -F _brenlo brenlo"),
    ("brenlo-server", "complete -F _brenlo_server brenlo-server"),
    ("brenlo-runner", "complete -F _brenlo_runner brenlo-runner"),
])
def test_each_program_has_its_completion(name, registered):
    r = subprocess.run(["bash", "--norc", "--noprofile", "-c", f"source {COMPLETION / name} && complete -p {name}"],
                       capture_output=True, text=True, timeout=30)
    assert (r.returncode, r.stdout, r.stderr) == (0, registered + "\n", "")


def help_all(exe, home, tmp_path):
    """{command: (options, positionals)} of a program's --help-all ("" is the program itself)."""
    copy = tmp_path / "bin" / Path(exe).name  # the server makes "tasks" beside itself
    copy.parent.mkdir(exist_ok=True)
    copy.write_bytes(program(exe).read_bytes())
    copy.chmod(0o755)
    has_commands = exe != "runner/runner"
    r = subprocess.run([str(copy), "--help-all" if has_commands else "--help"], env=env_with_home(home),
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    commands = {"": (set(), set())}
    current = ""
    for line in r.stdout.splitlines():
        heading = re.match(r"^\S+ (\S+)(?: .*)?:$", line)
        if heading and has_commands:
            current = heading.group(1)
            commands[current] = (set(), set())
            continue
        listed = re.match(r"^  ([a-z][\w-]*) {2,}\S", line)
        if listed and current == "" and has_commands:
            commands[""][1].add(listed.group(1))
        for option in re.findall(r"(?:^  |,)(--?[\w-]+)", line):
            commands[current][0].add(option)
    return commands


@pytest.mark.parametrize("exe, name", [("client/brenlo", "brenlo"), ("server/server", "brenlo-server"),
                                       ("runner/runner", "brenlo-runner")])
def test_completion_offers_every_command_and_option(home, tmp_path, exe, name):
    commands = help_all(exe, home, tmp_path)
    assert len(commands[""][0]) >= 2
    offered = set(complete(name, f"{name} "))
    assert commands[""][1] <= offered, commands[""][1] - offered
    assert commands[""][0] <= set(complete(name, f"{name} -")), commands[""][0]
    for command, (options, _) in commands.items():
        if command:
            offered = set(complete(name, f"{name} {command} -"))
            assert options <= offered, (command, options - offered)
    if name != "brenlo-runner":
        assert set(complete(name, f"{name} help ")) == commands[""][1]


def test_completion_of_words_files_and_directories(tmp_path):
    (tmp_path / "main.py").write_text("")
    (tmp_path / "more.env").write_text("")
    (tmp_path / "data").mkdir()
    cases = [
        ("brenlo", "brenlo st", ["status"]),
        ("brenlo", "brenlo ru", ["run", "runners"]),
        ("brenlo", "brenlo config --s", ["--shm-size", "--show"]),
        ("brenlo", "brenlo login --token ", []),
        ("brenlo", "brenlo run m", ["main.py", "more.env"]),
        ("brenlo", "brenlo run --env-file mo", ["more.env"]),
        ("brenlo", "brenlo run --on gpu ma", ["main.py"]),
        ("brenlo", "brenlo run main.py -- --epochs 3 ma", ["main.py"]),
        ("brenlo", "brenlo status --j", ["--json"]),
        ("brenlo-server", "brenlo-server --tasks-dir d", ["data"]),
        ("brenlo-server", "brenlo-server --tasks-dir data tok", ["token-add", "token-list", "token-remove"]),
        ("brenlo-server", "brenlo-server server --p", ["--port"]),
        ("brenlo-server", "brenlo-server server --port ", []),
        ("brenlo-runner", "brenlo-runner --l", ["--label"]),
        ("brenlo-runner", "brenlo-runner --name ", []),
    ]
    for name, line, offered in cases:
        assert sorted(complete(name, line, cwd=tmp_path)) == offered, line


def test_completion_of_task_ids_offers_only_the_callers_own(server, home):
    mine = [submit(server.url, {"main.py": "print(1)\n"}) for _ in range(2)]
    server.add_token("other")
    submit(server.url, {"main.py": "print(2)\n"}, token="other")
    login(home, server.url)
    exe = str(program("client/brenlo"))
    for command in ("attach", "cancel", "status"):
        assert sorted(complete("brenlo", f"brenlo {command} ", command=exe, home=home)) == sorted(mine)
    assert complete("brenlo", f"brenlo cancel {mine[1][:8]}", command=exe, home=home) == [mine[1]]
    assert complete("brenlo", "brenlo status --all ", command=exe, home=home) != []


def test_completion_of_task_ids_is_empty_when_the_server_is_away(home):
    login(home, f"http://127.0.0.1:{free_port()}")
    started = time.monotonic()
    assert complete("brenlo", "brenlo attach ", command=str(program("client/brenlo")), home=home) == []
    assert time.monotonic() - started < 30


# --- man pages -------------------------------------------------------------------

def man_text(page):
    path = BUILD / "man" / f"{page}.1.gz"
    if not path.exists():
        pytest.fail(f"{path} is not built (help2man: scripts/setup.sh installs it)")
    return gzip.decompress(path.read_bytes()).decode().replace("\\-", "-").replace("\\fB", "").replace("\\fR", "")


@pytest.mark.parametrize("exe, page", [("client/brenlo", "brenlo"), ("server/server", "brenlo-server"),
                                       ("runner/runner", "brenlo-runner")])
def test_the_man_page_covers_every_command_and_option(home, tmp_path, exe, page):
    text = man_text(page)
    for command, (options, _) in help_all(exe, home, tmp_path).items():
        if command:
            assert re.search(rf'^\.SS "\S+ {re.escape(command)}\b', text, re.M), command
        for option in options:
            assert option in text, (command, option)
