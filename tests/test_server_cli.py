"""The server program's command line: token commands, the store's file
form, start-up directories, exit statuses, listening and stopping."""

import json
import os
import signal
import socket
import stat
import subprocess

import pytest

from conftest import Server, env_with_home, free_port, wait_for_port


@pytest.fixture
def srv(tmp_path, home):
    return Server(tmp_path / "srv", home)


def store_path(srv):
    return srv.home / ".tarnwick" / "serverconfig.json"


@pytest.mark.parametrize("args", [[], ["bogus"], ["token-add"], ["token-remove"], ["server", "--port", "abc"],
                                  ["server", "--port", "80000"], ["token-list", "extra"]])
def test_usage_errors_exit_2_and_still_create_the_directories(srv, args):
    r = srv.run(*args)
    assert r.returncode == 2, r
    assert r.stderr.strip()
    assert srv.tasks.is_dir()
    conf = srv.home / ".tarnwick"
    assert conf.is_dir()
    assert stat.S_IMODE(conf.stat().st_mode) == 0o700


def test_help_names_the_program_and_creates_the_directories(srv):
    r = srv.run("--help")
    assert r.returncode == 0
    assert "Brenlo Server CLI" in r.stdout
    for command in ("server", "token-add", "token-list", "token-remove"):
        assert command in r.stdout
    assert srv.tasks.is_dir() and (srv.home / ".tarnwick").is_dir()


def test_token_list_without_store_creates_no_file(srv):
    r = srv.run("token-list")
    assert (r.returncode, r.stdout) == (0, "ℹ️ No tokens configured.\n")
    assert not store_path(srv).exists()


def test_token_commands_and_the_exact_file_form(srv):
    assert srv.run("token-add", "tok").stdout == "✅ Token added\n"
    r = srv.run("token-add", "tok")
    assert (r.returncode, r.stdout) == (0, "ℹ️ Token already exists\n")
    assert srv.run("token-add", "Tok").stdout == "✅ Token added\n"
    assert srv.run("token-add", "ünï").returncode == 0
    path = store_path(srv)
    assert path.read_bytes() == b'{\n  "valid_tokens": [\n    "tok",\n    "Tok",\n    "\\u00fcn\\u00ef"\n  ]\n}'
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    r = srv.run("token-list")
    assert r.stdout == "🔐 Valid Tokens:\n- tok\n- Tok\n- ünï\n"
    assert srv.run("token-remove", "Tok").stdout == "✅ Token removed\n"
    assert srv.store()["valid_tokens"] == ["tok", "ünï"]
    assert not [p for p in path.parent.iterdir() if p.name != "serverconfig.json"]


def test_token_remove_of_unknown_token_does_not_rewrite(srv):
    srv.run("token-add", "tok")
    before = store_path(srv).stat()
    r = srv.run("token-remove", "nope")
    assert (r.returncode, r.stdout) == (0, "❌ Token not found\n")
    after = store_path(srv).stat()
    assert (before.st_ino, before.st_mtime_ns) == (after.st_ino, after.st_mtime_ns)


def test_token_add_keeps_a_runners_keys(srv):
    path = store_path(srv)
    path.parent.mkdir(mode=0o700)
    path.write_text(json.dumps({"server": "http://h:5000/", "valid_tokens": ["runner"], "x": [1, {"y": None}]}))
    assert srv.run("token-add", "tok").returncode == 0
    assert path.read_text() == ('{\n  "server": "http://h:5000/",\n  "valid_tokens": [\n    "runner",\n    "tok"\n'
                                '  ],\n  "x": [\n    1,\n    {\n      "y": null\n    }\n  ]\n}')


@pytest.mark.parametrize("text, message", [
    ('{"valid_tokens": [', "not valid JSON"),
    ('{"valid_tokens": "tok"}', "is not a list"),
    ('["tok"]', "JSON object"),
])
@pytest.mark.parametrize("command", [["token-add", "x"], ["token-list"], ["token-remove", "tok"]])
def test_a_bad_store_is_an_error_and_stays_unwritten(srv, text, message, command):
    path = store_path(srv)
    path.parent.mkdir(mode=0o700)
    path.write_text(text)
    r = srv.run(*command)
    assert r.returncode == 1
    assert message in r.stderr and r.stderr.startswith("❌")
    assert path.read_text() == text


def test_unwritable_store_directory_is_an_error(srv):
    if os.geteuid() == 0:
        pytest.skip("root writes anywhere")
    conf = srv.home / ".tarnwick"
    conf.mkdir(mode=0o500)
    r = srv.run("token-add", "tok")
    assert r.returncode == 1 and "❌" in r.stderr


def test_task_directory_that_cannot_be_created_is_an_error(srv):
    srv.tasks.write_text("in the way")
    r = srv.run("token-list")
    assert r.returncode == 1
    assert "task storage directory" in r.stderr


def test_server_prints_banner_and_stops_on_interrupt_with_status_0(srv):
    srv.start()
    try:
        srv.proc.send_signal(signal.SIGINT)
        assert srv.proc.wait(timeout=10) == 0
    finally:
        srv.stop()
    console = srv.console()
    assert "🚀 Starting Brenlo Server..." in console
    assert console.index("/_.___/") < console.index("🚀")


def test_server_stops_on_sigterm_with_open_connections(srv):
    srv.start()
    conns = [socket.create_connection(("127.0.0.1", srv.port)) for _ in range(3)]
    conns[0].sendall(b"GET /stream/nope-open HTTP/1.1\r\nHost: x\r\n\r\n")
    srv.proc.send_signal(signal.SIGTERM)
    assert srv.proc.wait(timeout=10) == 0
    for c in conns:
        c.close()
    srv.stop()


def test_port_in_use_is_a_clear_error_with_status_1(srv, home):
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        port = busy.getsockname()[1]
        r = subprocess.run([str(srv.exe), "server", "--host", "127.0.0.1", "--port", str(port)],
                           env=env_with_home(home), capture_output=True, text=True, timeout=30)
    assert r.returncode == 1
    assert "Address already in use" in r.stderr and str(port) in r.stderr


def test_a_second_server_cannot_share_the_port(srv, make_server):
    first = make_server("first")
    srv.port = first.port
    r = subprocess.run([str(srv.exe), "server", "--host", "127.0.0.1", "--port", str(first.port)],
                       env=env_with_home(srv.home), capture_output=True, text=True, timeout=30)
    assert r.returncode == 1


def test_a_host_that_cannot_be_used_is_an_error(srv):
    r = srv.run("server", "--host", "999.1.1.1", "--port", str(free_port()))
    assert r.returncode == 1
    assert "cannot listen on 999.1.1.1" in r.stderr


def test_default_host_listens_on_all_interfaces(srv):
    port = free_port()
    proc = subprocess.Popen([str(srv.exe), "server", "--port", str(port)], env=env_with_home(srv.home),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for_port(port, proc)
    finally:
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=10) == 0
