"""Black-box tests of `brenlo login` and `brenlo config`: messages in their
order, exit statuses, the configuration file's contents and modes."""

import json
import os
import stat
import subprocess

import pytest

from conftest import env_with_home, program

HINT = ("ℹ️ Options: --docker IMAGE | --install/--noinstall | --gpu OPT | --ram OPT | --cpu OPT | "
        "--shm-size OPT | --show\n")


def brenlo(home, *args, cwd=None):
    return subprocess.run([str(program("client/brenlo")), *args], env=env_with_home(home), cwd=cwd,
                          capture_output=True, text=True, timeout=30)


def config_file(home):
    return home / ".tarnwick" / "config.json"


def login(home, token="secret-tok-123", server="http://127.0.0.1:5000"):
    r = brenlo(home, "login", "--token", token, "--server", server)
    assert (r.returncode, r.stdout, r.stderr) == (0, "✅ Configuration saved.\n", "")
    return r


def test_login_writes_a_private_file_in_a_private_directory(home):
    login(home)
    assert stat.S_IMODE(os.stat(home / ".tarnwick").st_mode) == 0o700
    assert stat.S_IMODE(os.stat(config_file(home)).st_mode) == 0o600
    assert config_file(home).read_text() == (
        '{\n  "token": "secret-tok-123",\n  "server": "http://127.0.0.1:5000",\n  "docker_image": "python:3.11"\n}')
    assert [p.name for p in (home / ".tarnwick").iterdir()] == ["config.json"]


def test_config_directory_is_created_by_every_command(home):
    r = brenlo(home, "config")
    assert r.returncode == 2
    assert (home / ".tarnwick").is_dir()


def test_login_then_show_hides_the_token(home):
    login(home)
    r = brenlo(home, "config", "--show")
    assert r.returncode == 0
    assert r.stdout == ('⚙️ Active Config:\n{\n  "server": "http://127.0.0.1:5000",\n'
                        '  "docker_image": "python:3.11"\n}\n')
    assert "secret-tok-123" not in r.stdout + r.stderr


@pytest.mark.parametrize("args, stdout, stored", [
    ([], HINT, {}),
    (["--gpu", "all", "--ram", "8g"], "🎮 GPU set: all\n🧠 RAM set: 8g\n", {"gpu": "all", "ram": "8g"}),
    (["--ram", "8g", "--gpu", "all"], "🎮 GPU set: all\n🧠 RAM set: 8g\n", {"gpu": "all", "ram": "8g"}),
    (["--gpu", ""], "🎮 GPU set: \n" + HINT, {"gpu": ""}),
    (["--docker", ""], HINT, {}),
    (["--docker", "python:3.11-slim", "--cpu", "4", "--shm-size", "2g"],
     "🐳 Docker-Image set: python:3.11-slim\n⚙️ CPU set: 4\n📂 Shared Memory set: 2g\n",
     {"docker_image": "python:3.11-slim", "cpu": "4", "shm_size": "2g"}),
    (["--install"], "📦 Auto-Install active\n", {"auto_install": True}),
    (["--noinstall"], "🚫 Auto-Install deactive\n", {"auto_install": False}),
    (["--install", "--noinstall"], "🚫 Auto-Install deactive\n", {"auto_install": False}),
])
def test_config_options(home, args, stdout, stored):
    login(home)
    before = config_file(home).stat()
    r = brenlo(home, "config", *args)
    assert (r.returncode, r.stdout, r.stderr) == (0, stdout, "")
    expected = {"token": "secret-tok-123", "server": "http://127.0.0.1:5000", "docker_image": "python:3.11"}
    expected.update(stored)
    assert json.loads(config_file(home).read_text()) == expected
    after = config_file(home).stat()
    if stored:
        assert stat.S_IMODE(after.st_mode) == 0o600
        assert not config_file(home).read_text().endswith("\n")
    else:
        assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns), "rewritten needlessly"


def test_second_login_drops_earlier_settings(home):
    login(home)
    assert brenlo(home, "config", "--install", "--gpu", "all", "--ram", "8g").returncode == 0
    login(home, token="other")
    assert json.loads(config_file(home).read_text()) == {
        "token": "other", "server": "http://127.0.0.1:5000", "docker_image": "python:3.11"}


def test_config_without_a_file_is_a_usage_error(home):
    r = brenlo(home, "config", "--gpu", "all")
    assert r.returncode == 2
    assert r.stdout == ""
    assert "No Config found. Please use `brenlo login` first." in r.stderr
    assert not config_file(home).exists()


def test_config_with_invalid_json_is_an_error_report(home):
    config_file(home).parent.mkdir(mode=0o700)
    config_file(home).write_text('{"token": "leaked-secret", "server": "http://hidden-host:1"')
    for args in (["config", "--show"], ["run", "main.py"]):
        r = brenlo(home, *args)
        assert r.returncode == 1, r
        assert r.stderr.strip()
        assert "leaked-secret" not in r.stderr + r.stdout
        assert "hidden-host" not in r.stderr + r.stdout


def test_non_ascii_values_are_escaped(home):
    login(home)
    r = brenlo(home, "config", "--docker", "bild-ä")
    assert r.stdout == "🐳 Docker-Image set: bild-ä\n"
    assert '"docker_image": "bild-\\u00e4"' in config_file(home).read_text()


@pytest.mark.parametrize("args", [
    [],
    ["login", "--token", "t"],
    ["login", "--server", "http://x"],
    ["config", "--bogus"],
    ["config", "--gpu"],
    ["run"],
    ["frobnicate"],
])
def test_usage_errors_exit_2_on_stderr(home, args):
    r = brenlo(home, *args)
    assert r.returncode == 2
    assert r.stdout == ""
    assert r.stderr.strip()
    assert not config_file(home).exists()


def test_help_texts(home):
    r = brenlo(home, "--help")
    assert r.returncode == 0 and "Brenlo Client CLI" in r.stdout
    for name in ("login", "config", "run"):
        assert name in r.stdout
    login_help = brenlo(home, "login", "--help").stdout
    assert "Auth-Token vom Server" in login_help
    assert "Server-URL, z.B. http://127.0.0.1:5000" in login_help
    config_help = brenlo(home, "config", "--help").stdout
    for text in ("Set Docker Image", "Auto-install requirements.txt", "Set GPU option, e.g. 'all' or 'device=0'",
                 "Set RAM limit, e.g. '8g'", "Set CPU limit, e.g. '4'", "Set shared memory size, e.g. '2g'",
                 "Show current config", "--noinstall", "--shm-size"):
        assert text in config_help
    assert "specify your main file (main.py/main.c etc.)" in brenlo(home, "run", "--help").stdout


def test_unwritable_config_reports_after_the_confirmations(home, tmp_path):
    if os.geteuid() == 0:
        pytest.skip("root writes everywhere")
    login(home)
    os.chmod(home / ".tarnwick", 0o500)
    try:
        r = brenlo(home, "config", "--gpu", "all")
    finally:
        os.chmod(home / ".tarnwick", 0o700)
    assert r.returncode == 1
    assert r.stdout == "🎮 GPU set: all\n"
    assert r.stderr.strip()
