"""The runner's command line and start-up: help, usage errors, the banner,
and recording its token and server in the shared token store."""

import json
import os
import stat
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "fixtures" / "runner"))

from conftest import program  # noqa: E402
from runner_kit import Runner  # noqa: E402


def run(home, *args):
    return subprocess.run([str(program("runner/runner")), *args], env=dict(os.environ, HOME=str(home)),
                          capture_output=True, text=True, timeout=30)


def store_path(home):
    return Path(home) / ".tarnwick" / "serverconfig.json"


def test_help_shows_the_token_option(home):
    r = run(home, "--help")
    assert r.returncode == 0
    assert "--token" in r.stdout and "Authentication token" in r.stdout
    assert not store_path(home).exists()


def test_missing_token_is_a_usage_error(home):
    r = run(home)
    assert r.returncode == 2
    assert "--token" in r.stderr
    assert not store_path(home).exists()


def test_first_start_creates_the_store_and_names_the_default_server(home, tmp_path):
    runner = Runner(program("runner/runner"), home, tmp_path / "r", token="first")
    try:
        runner.wait_for("🚀 Runner connected to http://127.0.0.1:5000")
        # Nothing listens there (in all likelihood): every poll fails aloud.
        lines = runner.console().splitlines()
        banner_end = lines.index("🚀 Runner connected to http://127.0.0.1:5000")
        assert lines[0] == "" and lines[banner_end - 1] == ""
        assert len([line for line in lines[1:banner_end - 1] if line.strip()]) == 5
    finally:
        runner.stop()
    text = store_path(home).read_text()
    assert text == '{\n  "valid_tokens": [\n    "first"\n  ],\n  "server": "http://127.0.0.1:5000"\n}'
    assert stat.S_IMODE(store_path(home).stat().st_mode) == 0o600
    assert stat.S_IMODE(store_path(home).parent.stat().st_mode) == 0o700


def test_later_starts_keep_the_store_and_append_new_tokens(home, tmp_path):
    path = store_path(home)
    path.parent.mkdir()
    path.write_text(json.dumps({"valid_tokens": ["a"], "server": "http://127.0.0.1:9/", "x": "\u00e9"}))
    for token, folder in (("a", "r1"), ("b", "r2")):
        runner = Runner(program("runner/runner"), home, tmp_path / folder, token=token)
        try:
            runner.wait_for("🚀 Runner connected to http://127.0.0.1:9/")
        finally:
            runner.stop()
    assert path.read_text() == ('{\n  "valid_tokens": [\n    "a",\n    "b"\n  ],\n'
                                '  "server": "http://127.0.0.1:9/",\n  "x": "\\u00e9"\n}')


def test_a_store_that_is_not_json_ends_the_program(home):
    path = store_path(home)
    path.parent.mkdir()
    path.write_text("{ broken")
    r = run(home, "--token", "secret-token-value")
    assert r.returncode == 1
    assert r.stderr.startswith("❌")
    assert "secret-token-value" not in r.stderr + r.stdout
    assert path.read_text() == "{ broken"


def test_interrupt_while_idle_ends_the_program(home, tmp_path):
    runner = Runner(program("runner/runner"), home, tmp_path / "r")
    try:
        runner.wait_for("🚀 Runner connected to")
        assert runner.interrupt() == 0
    finally:
        runner.stop()
