"""The Debian packages: built with CPack from the build directory, installed
with dpkg -i in a clean Debian 12 container made from the runner's local
image python:3.11-slim, where they run the demo task (examples/hello) with
the installed programs (see tests/fixtures/packages/in_container.sh); their
man pages are read with `man -l`, their units pass `systemd-analyze
verify`, lintian finds no errors, and a removal, a reinstallation and a
purge are checked in there too. And the server's console in the journal
form, started as its unit starts it."""

import os
import re
import signal
import socket
import subprocess
import time
import urllib.error
import urllib.request
import uuid

import pytest

from conftest import BUILD, ROOT, IN_CI, env_with_home, free_port, need_docker, program, sanitized_build, wait_for_port

IMAGE = "python:3.11-slim"
VERSION = re.search(r"project\(brenlo VERSION (\S+)", (ROOT / "CMakeLists.txt").read_text()).group(1)


def sections(text):
    """{title: [lines]} from the script's "== title" headers."""
    out, title = {}, None
    for line in text.splitlines():
        if line.startswith("== "):
            title = line[3:]
            out[title] = []
        elif title is not None:
            out[title].append(line)
    return out


@pytest.fixture
def debs(tmp_path):
    if sanitized_build():
        pytest.skip("packages are made from a plain build")
    out = tmp_path / "debs"
    r = subprocess.run(["cpack", "-G", "DEB", "-B", str(out)], cwd=BUILD, capture_output=True, text=True,
                       timeout=280)
    assert r.returncode == 0, r.stdout + r.stderr
    return out


def test_packages_install_and_run_the_demo_task_in_a_clean_container(debs):
    need_docker()
    if subprocess.run(["docker", "image", "inspect", IMAGE], capture_output=True).returncode != 0:
        message = f"no {IMAGE} image (scripts/docker-setup.sh makes it)"
        if IN_CI:
            pytest.fail(message)
        pytest.skip(message)
    names = sorted(p.name for p in debs.glob("*.deb"))
    assert names == [f"{p}_{VERSION}_amd64.deb" for p in ("brenlo-runner", "brenlo-server", "brenlo")]
    for deb, depends in (("brenlo-runner", "docker.io"), ("brenlo-server", "adduser"), ("brenlo", "libzip4")):
        control = subprocess.run(["dpkg-deb", "-f", str(debs / f"{deb}_{VERSION}_amd64.deb"), "Depends"],
                                 capture_output=True, text=True, check=True).stdout
        assert depends in control and "libc6" in control

    name = f"brenlo-package-test-{uuid.uuid4().hex[:12]}"
    mounts = {debs: "/debs", ROOT / "examples" / "hello": "/hello", ROOT / "tests" / "fixtures" / "runner": "/standin",
              ROOT / "tests" / "fixtures" / "packages": "/fixture", "/var/lib/apt/lists": "/host/lists",
              "/var/cache/apt/archives": "/host/archives", "/etc/apt": "/host/apt"}
    args = ["docker", "run", "--rm", "--name", name]
    for source, target in mounts.items():
        args += ["-v", f"{source}:{target}:ro"]
    try:
        r = subprocess.run([*args, IMAGE, "bash", "/fixture/in_container.sh"], capture_output=True, text=True,
                           timeout=600)
    finally:
        subprocess.run(["docker", "rm", "-f", name], capture_output=True)
    assert r.returncode == 0, r.stdout + r.stderr
    s = sections(r.stdout)
    assert any(title.startswith("debian 12.") for title in s)
    assert s["dpkg -i"] == [f"{p} install ok installed" for p in ("brenlo", "brenlo-runner", "brenlo-server")]
    assert s["versions"] == [f"brenlo {VERSION}", f"brenlo-server {VERSION}", f"brenlo-runner {VERSION}"]
    assert "(docker)" in s["users"][1]
    assert s["users"][2:] == ["brenlo 755 /var/lib/brenlo", "brenlo 700 /var/lib/brenlo/tasks", "root 755 /etc/brenlo"]
    assert "Hello from the container!" in s["brenlo run"]
    assert s["brenlo run"][-1] == "✅ Task finished successfully"
    assert s["exit status 0"] == []
    assert s["summary"] == ["7 words, 33 letters in all", "longest word: container"]
    assert '  "server": "http://127.0.0.1:5000"' in s["runner store"]
    assert s["tasks"] == ["1"]
    man = [line.strip() for line in s["man"]]
    for page in ("brenlo", "brenlo-server", "brenlo-runner"):
        assert f"{page.upper()}(1)" in "\n".join(man)
        assert any(line.startswith(f"{page} - ") or line.startswith(f"{page}  -  ") for line in man), man
    assert s["completion"] == ["complete -F _brenlo brenlo", "complete -F _brenlo_server brenlo-server",
                               "complete -F _brenlo_runner brenlo-runner"]
    assert s["systemd-analyze"] == ["units verified"]
    store = "/var/lib/brenlo/.tarnwick/serverconfig.json"
    assert s["root token-add"] == [
        f"ℹ️ As the service's user brenlo (/etc/default/brenlo-server): token store {store}", "✅ Token added",
        f"brenlo 600 {store}", "cannot access '/root/.tarnwick/serverconfig.json': No such file or directory",
        "cannot access '/usr/bin/tasks': No such file or directory"]
    assert s["lintian"] == []  # no errors
    assert s["installed"] == ["brenlo-server disabled", "brenlo-runner@demo disabled"]
    assert s["enabled"] == s["reinstalled"] == ["brenlo-server enabled", "brenlo-runner@demo enabled"]
    assert s["purged"] == [f"cannot access '{path}': No such file or directory" for path in (
        "/var/lib/brenlo", "/var/lib/brenlo-runner", "/etc/default/brenlo-server", "/etc/brenlo/runner-demo.conf",
        "/etc/systemd/system/multi-user.target.wants/brenlo-*")]
    assert "end" in s


def test_each_package_carries_the_copyright_notice_and_a_changelog_of_its_version(debs):
    top = (ROOT / "packaging" / "debian" / "changelog").read_text().splitlines()[0]
    assert top.startswith(f"brenlo ({VERSION}) ")
    for package in ("brenlo-runner", "brenlo-server", "brenlo"):
        files = subprocess.run(["dpkg-deb", "-c", str(debs / f"{package}_{VERSION}_amd64.deb")], capture_output=True,
                               text=True, check=True).stdout
        for name in ("copyright", "changelog.gz"):
            assert f"./usr/share/doc/{package}/{name}\n" in files
    conffiles = subprocess.run(["dpkg-deb", "-I", str(debs / f"brenlo-server_{VERSION}_amd64.deb"), "conffiles"],
                               capture_output=True, text=True, check=True).stdout
    assert conffiles.split() == ["/etc/default/brenlo-server"]


# The journal form: the server started as its unit starts it, with its
# standard output and error on one stream that JOURNAL_STREAM names, as
# systemd connects them to the journal.

def unit_command(port, tasks):
    """The unit's ExecStart, expanded with the unit's Environment= and the
    settings file's values (address, port and task directory made local),
    with the built server for /usr/bin/brenlo-server."""
    values = {}
    for line in (ROOT / "packaging" / "brenlo-server.service").read_text().splitlines():
        if line.startswith("Environment="):
            key, _, value = line[len("Environment="):].strip('"').partition("=")
            values[key] = value
    for line in (ROOT / "packaging" / "debian" / "brenlo-server.default").read_text().splitlines():
        if re.match(r"[A-Z_]+=", line):
            key, _, value = line.partition("=")
            values[key] = value.strip('"')
    assert values["BRENLO_SERVER_TASKS_DIR"] == "/var/lib/brenlo/tasks"
    values["BRENLO_SERVER_TASKS_DIR"] = str(tasks)
    values["BRENLO_SERVER_OPTIONS"] = values["BRENLO_SERVER_OPTIONS"].replace("0.0.0.0", "127.0.0.1").replace(
        "5000", str(port))
    exec_start = next(line for line in (ROOT / "packaging" / "brenlo-server.service").read_text().splitlines()
                      if line.startswith("ExecStart="))[len("ExecStart="):]
    words = []
    for word in exec_start.split():
        if word.startswith("${"):
            words.append(values[word[2:-1]])
        elif word.startswith("$"):
            words += values[word[1:]].split()
        else:
            words.append(word)
    assert words[0] == "/usr/bin/brenlo-server"
    return [str(program("server/server")), *words[1:]]


def run_server(args, home, journal, then):
    """Runs the server with both outputs on one pipe (JOURNAL_STREAM naming
    it when `journal`, naming another file otherwise), calls `then()` once it
    listens (or ends), stops it; returns (status, the stream's text)."""
    read_end, write_end = os.pipe()
    elsewhere = os.stat("/dev/null")
    named = os.fstat(write_end) if journal else elsewhere
    env = env_with_home(home, JOURNAL_STREAM=f"{named.st_dev}:{named.st_ino}")
    proc = subprocess.Popen(args, stdout=write_end, stderr=write_end, env=env)
    os.close(write_end)
    try:
        port = int(args[args.index("--port") + 1])
        deadline = time.monotonic() + 20
        while proc.poll() is None and time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        if proc.poll() is None:
            then(port)
            time.sleep(0.5)  # the request log is written a moment later
            proc.send_signal(signal.SIGTERM)
        status = proc.wait(timeout=20)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    with os.fdopen(read_end, "rb") as stream:
        return status, stream.read().decode()


def get_task_with_a_broken_store(home):
    """Makes the token store unreadable JSON: a poll then ends with 500 and an error report."""
    def then(port):
        (home / ".tarnwick" / "serverconfig.json").write_text("{not json")
        request = urllib.request.Request(f"http://127.0.0.1:{port}/get_task", data=b'{"token": "t"}',
                                         headers={"Content-Type": "application/json"})
        with pytest.raises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(request, timeout=10)
        assert refused.value.code == 500
    return then


def test_under_the_journal_no_banner_one_listening_line_and_errors_at_error_priority(home, tmp_path):
    port = free_port()
    status, text = run_server(unit_command(port, tmp_path / "tasks"), home, True, get_task_with_a_broken_store(home))
    assert status == 0, text
    lines = text.splitlines()
    assert lines[0] == f"listening on 127.0.0.1:{port}", text
    assert [line for line in lines if "listening" in line] == [lines[0]]
    assert "🚀" not in text and "Starting" not in text
    request_lines = [line for line in lines if '"POST /get_task' in line]
    assert len(request_lines) == 1 and request_lines[0].startswith("127.0.0.1 "), text  # no time stamp of its own
    errors = [line for line in lines if line.startswith("<3>")]
    assert errors and all("❌" in line for line in errors), text
    # Every line that is not an error is at the journal's default (info) priority: no other prefix.
    assert all(not re.match(r"<\d>", line) for line in lines if line not in errors)


def test_a_server_that_cannot_listen_reports_at_error_priority_in_the_journal(home, tmp_path):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        status, text = run_server(unit_command(port, tmp_path / "tasks"), home, True, lambda port: None)
    assert status == 1
    assert text.startswith("<3>❌ Error: Cannot start the server"), text
    assert "listening" not in text


@pytest.mark.parametrize("journal_stream", ["none", "elsewhere"])
def test_on_a_console_the_banner_and_stamps_stay(home, tmp_path, journal_stream):
    # A console that is no terminal, with JOURNAL_STREAM absent or inherited but naming another file.
    port = free_port()
    args = unit_command(port, tmp_path / "tasks")
    if journal_stream == "none":
        run_env = env_with_home(home)
        run_env.pop("JOURNAL_STREAM", None)
        proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=run_env)
        try:
            wait_for_port(port, proc, timeout=20)
            get_task_with_a_broken_store(home)(port)
            time.sleep(0.5)
            proc.terminate()
            text = proc.communicate(timeout=20)[0].decode()
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    else:
        _, text = run_server(args, home, False, get_task_with_a_broken_store(home))
    lines = text.splitlines()
    banner_end = lines.index("🚀 Starting Brenlo Server...")
    assert banner_end == 7 and lines[0] == "" and lines[6] == "", text
    assert len([line for line in lines[1:6] if line.strip()]) == 5
    assert "listening" not in text and "<3>" not in text
    request_line = next(line for line in lines if '"POST /get_task' in line)
    assert re.match(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z 127\.0\.0\.1 ", request_line), request_line
    assert any(line.startswith("❌") for line in lines), text
