"""Black-box tests of `brenlo run` against a small stand-in server: the
submission's fields, the stream's handling, the output download and the
failure table. The whole system end to end is in test_e2e_run.py."""

import email.parser
import email.policy
import io
import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import zipfile
from http.server import ThreadingHTTPServer
from pathlib import Path

import pytest

from conftest import QuietHandler, env_with_home, program

TASK_ID = "0b0e5b8e-3c1a-4a57-9d55-2a8a4f1e9c01"


class FakeServer:
    """Serves /submit, /stream/<id> and /download_output/<id> from a script."""

    def __init__(self):
        self.submissions = []
        self.submit_status = 200
        self.submit_body = json.dumps({"task_id": TASK_ID}).encode()
        self.submit_delay = 0.0
        self.stream = []          # items: a line (str), ("sleep", s), ("wait", Event), ("break",),
        #                           ("break once",): a break of the first stream request only
        self.stream_requests = 0
        self.output_status = 404
        self.output_body = b'{"error": "Output not found"}'
        self.downloads = 0
        self.unknown_posts = []   # paths of posts to routes this server does not know
        fake = self

        class Handler(QuietHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                if self.path != "/submit":
                    # A server of the original protocol knows no other POST route.
                    fake.unknown_posts.append(self.path)
                    self._reply(404, b'{"error": "Not found"}')
                    return
                raw = b"Content-Type: " + self.headers["Content-Type"].encode() + b"\r\n\r\n" + body
                message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(raw)
                parts = {}
                for part in message.iter_parts():
                    name = part.get_param("name", header="content-disposition")
                    parts[name] = (part.get_filename(), part.get_payload(decode=True))
                fake.submissions.append(parts)
                time.sleep(fake.submit_delay)
                self._reply(fake.submit_status, fake.submit_body)

            def do_GET(self):
                if self.path.startswith("/download_output/"):
                    fake.downloads += 1
                    self._reply(fake.output_status, fake.output_body, "application/zip")
                    return
                fake.stream_requests += 1
                self.send_response(200)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                try:
                    for item in fake.stream:
                        if isinstance(item, str):
                            data = (item + "\n").encode()
                            self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                            self.wfile.flush()
                        elif item[0] == "sleep":
                            time.sleep(item[1])
                        elif item[0] == "wait":
                            item[1].wait(20)
                        elif item[0] == "break" or (item[0] == "break once" and fake.stream_requests == 1):
                            self.wfile.flush()
                            self.close_connection = True
                            return
                    self.wfile.write(b"0\r\n\r\n")
                except (BrokenPipeError, ConnectionResetError):
                    pass

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture
def fake():
    f = FakeServer()
    yield f
    f.close()


@pytest.fixture
def tmpdir_env(tmp_path):
    """A private TMPDIR for the client, to see that it leaves nothing behind."""
    t = tmp_path / "tmp"
    t.mkdir()
    return t


@pytest.fixture
def project(tmp_path):
    p = tmp_path / "project"
    (p / "data").mkdir(parents=True)
    (p / "main.py").write_text("print('hi')\n")
    (p / "data" / "input.txt").write_text("data")
    (p / ".env").write_text("SECRET=1")
    return p


def login(home, server, token="secret-tok-123"):
    r = subprocess.run([str(program("client/brenlo")), "login", "--token", token, "--server", server],
                       env=env_with_home(home), capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr


def run(home, tmpdir_env, *args, cwd=None, timeout=30):
    return subprocess.run([str(program("client/brenlo")), "run", *args], cwd=cwd, capture_output=True, text=True,
                          env=env_with_home(home, TMPDIR=str(tmpdir_env)), timeout=timeout)


def output_zip(files):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in files:
            z.writestr(name, data)
    return buf.getvalue()


def config_set(home, **values):
    path = home / ".tarnwick" / "config.json"
    config = json.loads(path.read_text())
    config.update(values)
    path.write_text(json.dumps(config))


def test_submission_fields_and_usual_success(home, fake, project, tmpdir_env):
    login(home, fake.url)
    config_set(home, gpu="", ram="8g", cpu=None, auto_install=True)
    fake.stream = ["  indented", "", "   ", "plain\t", "[OUTPUT_DONE]", "[TASK_DONE]", "never shown"]
    fake.output_status = 200
    fake.output_body = output_zip([("results/out.txt", "result"), (".env", "SECRET=2")])
    r = run(home, tmpdir_env, "main.py", cwd=project)
    assert r.returncode == 0, r.stderr
    assert r.stdout == (
        f"🚀 Task submitted: {TASK_ID}\n📡 Waiting for Live-Output...\n\n"
        "indented\n\nplain\n📦 Output ZIP uploaded by Runner, downloading...\n📦 Output ZIP contains:\n"
        " - results/out.txt\n - .env\n✅ New/changed files downloaded from Runner.\n✅ Task finished successfully\n")
    assert (project / "results" / "out.txt").read_text() == "result"
    assert (project / ".env").read_text() == "SECRET=2"
    [parts] = fake.submissions
    fields = {k: v[1].decode() for k, v in parts.items() if k != "archive"}
    assert fields == {"token": "secret-tok-123", "entry": "main.py", "docker_image": "python:3.11",
                      "auto_install": "true", "gpu": "", "ram": "8g"}
    filename, data = parts["archive"]
    assert filename.endswith(".zip")
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        assert sorted(z.namelist()) == ["data/input.txt", "main.py"]
        assert all(i.compress_type == zipfile.ZIP_DEFLATED for i in z.infolist())
    assert list(tmpdir_env.iterdir()) == []


def test_a_server_of_the_original_protocol_gets_the_whole_archive_at_once(home, fake, project, tmpdir_env):
    """Its 404 to the manifest is no error: the project goes to /submit whole, and the
    client's upload index is still written."""
    login(home, fake.url)
    fake.stream = ["[TASK_DONE]"]
    r = run(home, tmpdir_env, "main.py", cwd=project)
    assert r.returncode == 0, r.stderr
    assert r.stdout == f"🚀 Task submitted: {TASK_ID}\n📡 Waiting for Live-Output...\n\n✅ Task finished successfully\n"
    # The queue notice asks /status/<id> too, and is answered 404 as well.
    assert [p for p in fake.unknown_posts if not p.startswith("/status/")] == ["/submit_manifest"]
    [parts] = fake.submissions
    with zipfile.ZipFile(io.BytesIO(parts["archive"][1])) as z:
        assert sorted(z.namelist()) == ["data/input.txt", "main.py"]
        assert z.read("data/input.txt") == b"data"
    index = home / ".tarnwick" / "upload_index.json"
    assert index.exists() and index.stat().st_mode & 0o777 == 0o600
    assert list(tmpdir_env.iterdir()) == []


def test_a_changed_file_sent_unasked_to_a_server_of_the_original_protocol_is_no_error(home, fake, tmp_path,
                                                                                      tmpdir_env):
    """A run after an edit uploads the changed file first: that 404 too makes the project go
    whole at once, with the edit in it."""
    login(home, fake.url)
    fake.stream = ["[TASK_DONE]"]
    project = tmp_path / "many"
    project.mkdir()
    old = time.time() - 3600  # long unchanged: the upload index vouches for them
    for name in ["main.py"] + [f"f{i}.txt" for i in range(8)]:
        (project / name).write_text(f"contents of {name}\n")
        os.utime(project / name, (old, old))
    for n in range(2):
        if n == 1:
            (project / "f3.txt").write_text("edited\n")
            os.utime(project / "f3.txt", (old + 60, old + 60))
        r = run(home, tmpdir_env, "main.py", cwd=project)
        assert r.returncode == 0, r.stderr
        assert r.stdout.endswith("✅ Task finished successfully\n")
    assert [p for p in fake.unknown_posts if not p.startswith("/status/")] == ["/submit_manifest", "/submit_content"]
    assert len(fake.submissions) == 2
    with zipfile.ZipFile(io.BytesIO(fake.submissions[1]["archive"][1])) as z:
        assert len(z.namelist()) == 9
        assert z.read("f3.txt") == b"edited\n"
    assert list(tmpdir_env.iterdir()) == []


def test_null_image_sends_no_part_and_defaults(home, fake, project, tmpdir_env):
    login(home, fake.url)
    config_set(home, docker_image=None)
    fake.stream = ["[TASK_DONE]"]
    r = run(home, tmpdir_env, str(project / "main.py"))
    assert r.returncode == 0
    parts = fake.submissions[0]
    assert "docker_image" not in parts and parts["auto_install"][1] == b"false"


def test_refused_submission_prints_the_body(home, fake, project, tmpdir_env):
    login(home, fake.url)
    fake.submit_status = 401
    fake.submit_body = b'{"error": "Unauthorized"}'
    r = run(home, tmpdir_env, "main.py", cwd=project)
    assert r.returncode == 1
    assert r.stdout == '❌ Error while submitting:\n{"error": "Unauthorized"}\n'
    assert list(tmpdir_env.iterdir()) == []


@pytest.mark.parametrize("body", [b"not json", b"[1]", b'{"task": "x"}', b'{"task_id": "../../etc"}'])
def test_reply_without_task_id_is_an_error(home, fake, project, tmpdir_env, body):
    login(home, fake.url)
    fake.submit_body = body
    r = run(home, tmpdir_env, "main.py", cwd=project)
    assert r.returncode == 1
    assert r.stderr.strip() and "Task submitted" not in r.stdout


def test_task_failed_exits_1_at_once(home, fake, project, tmpdir_env):
    login(home, fake.url)
    fake.stream = ["working", "[TASK_FAILED]", ("sleep", 30)]
    started = time.monotonic()
    r = run(home, tmpdir_env, "main.py", cwd=project)
    assert time.monotonic() - started < 15
    assert r.returncode == 1
    assert r.stdout.endswith("working\n❌ Task failed\n")


def test_task_done_without_output_reads_on_until_the_stream_ends(home, fake, project, tmpdir_env):
    login(home, fake.url)
    fake.stream = ["[TASK_DONE]", "late line"]
    r = run(home, tmpdir_env, "main.py", cwd=project)
    assert r.returncode == 0
    assert r.stdout.endswith("✅ Task finished successfully\nlate line\n")
    assert fake.downloads == 0


def test_stream_end_without_marker_is_success(home, fake, project, tmpdir_env):
    login(home, fake.url)
    fake.stream = ["only a line"]
    r = run(home, tmpdir_env, "main.py", cwd=project)
    assert (r.returncode, r.stderr) == (0, "")


def test_missing_output_and_unusable_output_go_on(home, fake, project, tmpdir_env):
    login(home, fake.url)
    fake.stream = ["[OUTPUT_DONE]", "[TASK_DONE]"]
    r = run(home, tmpdir_env, "main.py", cwd=project)
    assert r.returncode == 0
    assert "📦 Output ZIP uploaded by Runner, downloading...\nℹ️ No output ZIP found from Runner.\n" \
           "✅ Task finished successfully\n" in r.stdout
    fake.output_status = 200
    fake.output_body = b"<html>no zip</html>"
    r = run(home, tmpdir_env, "main.py", cwd=project)
    assert r.returncode == 0
    assert "❌ Error downloading output ZIP: " in r.stdout
    assert r.stdout.endswith("✅ Task finished successfully\n")
    assert list(tmpdir_env.iterdir()) == []


def test_unsafe_output_names_are_listed_not_written(home, fake, project, tmpdir_env, tmp_path):
    login(home, fake.url)
    fake.stream = ["[OUTPUT_DONE]", "[TASK_DONE]"]
    fake.output_status = 200
    fake.output_body = output_zip([("../escaped.txt", "x"), ("/tmp/abs.txt", "x"), ("C:/drive.txt", "x"),
                                   ("a\\..\\..\\back.txt", "x"), ("ok/fine.txt", "fine")])
    r = run(home, tmpdir_env, "main.py", cwd=project)
    assert r.returncode == 0
    assert " - ../escaped.txt\n - /tmp/abs.txt\n - C:/drive.txt\n - a\\..\\..\\back.txt\n - ok/fine.txt\n" in r.stdout
    assert (project / "ok" / "fine.txt").read_text() == "fine"
    assert not (tmp_path / "escaped.txt").exists()
    assert not (project / "C:").exists()
    assert sorted(p.name for p in project.iterdir()) == [".env", "data", "main.py", "ok"]


def test_stream_that_breaks_off_is_followed_again_from_where_it_broke(home, fake, project, tmpdir_env):
    # A server of the original protocol: the stream starts at its first line again.
    login(home, fake.url)
    fake.stream = ["first", ("break once",), "second", "[TASK_DONE]"]
    r = run(home, tmpdir_env, "main.py", cwd=project)
    assert r.returncode == 0, r.stderr
    assert r.stdout.endswith("📡 Waiting for Live-Output...\n\nfirst\nsecond\n✅ Task finished successfully\n")
    assert r.stderr == "🔌 Lost the connection to the server, reconnecting...\n"
    assert fake.stream_requests == 2


def test_output_is_flushed_line_by_line_into_a_pipe(home, fake, project, tmpdir_env):
    login(home, fake.url)
    seen = threading.Event()
    fake.stream = ["line one", ("wait", seen), "line two", "[TASK_DONE]"]
    proc = subprocess.Popen([str(program("client/brenlo")), "run", "main.py"], cwd=project, stdout=subprocess.PIPE,
                            env=env_with_home(home, TMPDIR=str(tmpdir_env)), text=True)
    try:
        lines = []
        deadline = time.monotonic() + 10
        while "line one\n" not in lines and time.monotonic() < deadline:
            lines.append(proc.stdout.readline())
        assert "line one\n" in lines
        assert proc.poll() is None
        seen.set()
        assert proc.stdout.read().endswith("line two\n✅ Task finished successfully\n")
        assert proc.wait(10) == 0
    finally:
        seen.set()
        if proc.poll() is None:
            proc.kill()
            proc.wait()


@pytest.mark.parametrize("phase", ["submitting", "streaming"])
def test_ctrl_c_aborts_and_removes_temporary_files(home, fake, project, tmpdir_env, phase):
    login(home, fake.url)
    if phase == "submitting":
        fake.submit_delay = 30
    fake.stream = ["started", ("sleep", 30)]
    proc = subprocess.Popen([str(program("client/brenlo")), "run", "main.py"], cwd=project, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env_with_home(home, TMPDIR=str(tmpdir_env)), text=True)
    try:
        deadline = time.monotonic() + 10
        if phase == "submitting":
            while not fake.submissions and time.monotonic() < deadline:
                time.sleep(0.02)
            assert list(tmpdir_env.iterdir()), "the archive should exist while it is submitted"
        else:
            while proc.stdout.readline() != "started\n" and time.monotonic() < deadline:
                pass
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=10)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 1
    if phase == "submitting":
        assert err.strip() == "Aborted."
    else:
        # Once the task exists, the user is told how to follow it again.
        assert err.strip() == f"Aborted.\nℹ️ Follow the task again with: brenlo attach {TASK_ID}"
    assert list(tmpdir_env.iterdir()) == []


@pytest.mark.parametrize("server", ["127.0.0.1:5000", "ftp://127.0.0.1:1"])
def test_server_without_http_scheme_is_an_error_after_packing(home, project, tmpdir_env, server):
    login(home, server)
    r = run(home, tmpdir_env, "main.py", cwd=project)
    assert r.returncode == 1
    assert server not in r.stderr and "secret-tok-123" not in r.stderr
    assert list(tmpdir_env.iterdir()) == []


def test_unreachable_server_is_an_error_without_values(home, project, tmpdir_env):
    from conftest import free_port
    login(home, f"http://127.0.0.1:{free_port()}")
    r = run(home, tmpdir_env, "main.py", cwd=project)
    assert r.returncode == 1
    assert r.stderr.strip()
    assert "127.0.0.1" not in r.stderr and "secret-tok-123" not in r.stderr
    assert list(tmpdir_env.iterdir()) == []


def test_missing_token_is_an_error_after_packing(home, fake, project, tmpdir_env):
    login(home, fake.url)
    path = home / ".tarnwick" / "config.json"
    path.write_text(json.dumps({"server": fake.url}))
    r = run(home, tmpdir_env, "main.py", cwd=project)
    assert r.returncode == 1 and r.stderr.strip()
    assert fake.submissions == []


def test_usage_errors(home, fake, project, tmpdir_env):
    r = run(home, tmpdir_env, "nope.py", cwd=project)
    assert r.returncode == 2
    assert "No Config found. Please use `brenlo login` first." in r.stderr
    login(home, fake.url)
    r = run(home, tmpdir_env, "nope.py", cwd=project)
    assert r.returncode == 2
    assert f"Entry-File existiert nicht: {project / 'nope.py'}" in r.stderr
    r = run(home, tmpdir_env, "data", cwd=project)
    assert r.returncode == 2
    assert fake.submissions == []
    assert list(tmpdir_env.iterdir()) == []


def test_dangling_link_ends_with_an_error(home, fake, project, tmpdir_env):
    login(home, fake.url)
    os.symlink(project / "gone", project / "broken")
    r = run(home, tmpdir_env, "main.py", cwd=project)
    assert r.returncode == 1 and r.stderr.strip()
    assert fake.submissions == []
    assert list(tmpdir_env.iterdir()) == []


@pytest.fixture
def unprivileged(tmp_path):
    """(prefix, home, tmpdir, project) for running brenlo as a user whom file modes bind.
    As root, the client runs as "nobody" in a directory that user owns."""
    if os.geteuid() != 0:
        base = tmp_path / "own"
        prefix = []
    else:
        if not shutil.which("setpriv"):
            pytest.skip("no setpriv to drop root")
        base = Path(tempfile.mkdtemp(prefix="brenlo-client-test-"))
        prefix = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
    home, tmp, project = base / "home", base / "tmp", base / "project"
    for d in (base, home, tmp, project):
        d.mkdir(exist_ok=True)
    (project / "main.py").write_text("print(1)\n")
    if prefix:
        for d in (base, home, tmp, project):
            os.chown(d, 65534, 65534)
        os.chown(project / "main.py", 65534, 65534)
    yield prefix, home, tmp, project
    if prefix:
        shutil.rmtree(base, ignore_errors=True)


def test_unlistable_subdirectory_is_left_out_and_unreadable_file_is_an_error(fake, unprivileged):
    prefix, home, tmp, project = unprivileged
    env = env_with_home(home, TMPDIR=str(tmp))
    exe = str(program("client/brenlo"))
    assert subprocess.run([*prefix, exe, "login", "--token", "t", "--server", fake.url], env=env,
                          capture_output=True, timeout=30).returncode == 0
    locked = project / "locked"
    locked.mkdir()
    (locked / "inside.txt").write_text("x")
    (project / "visible.txt").write_text("y")
    if prefix:
        for p in (locked, locked / "inside.txt", project / "visible.txt"):
            os.chown(p, 65534, 65534)
    locked.chmod(0o300)  # can be entered, not listed
    fake.stream = ["[TASK_DONE]"]
    r = subprocess.run([*prefix, exe, "run", "main.py"], cwd=project, env=env, capture_output=True, text=True,
                       timeout=30)
    assert (r.returncode, r.stderr) == (0, "")
    with zipfile.ZipFile(io.BytesIO(fake.submissions[0]["archive"][1])) as z:
        assert sorted(z.namelist()) == ["main.py", "visible.txt"]

    (project / "visible.txt").chmod(0o000)
    r = subprocess.run([*prefix, exe, "run", "main.py"], cwd=project, env=env, capture_output=True, text=True,
                       timeout=30)
    assert r.returncode == 1 and r.stderr.strip()
    assert len(fake.submissions) == 1
    assert list(tmp.iterdir()) == []
    locked.chmod(0o700)


def test_links_in_the_project_are_never_written_through(home, fake, project, tmpdir_env, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "secret").write_text("secret")
    (project / "linked").symlink_to(outside)
    (project / ".hidden").symlink_to(outside / "secret")
    login(home, fake.url)
    fake.stream = ["[OUTPUT_DONE]", "[TASK_DONE]"]
    fake.output_status = 200
    fake.output_body = output_zip([("linked/x", "x"), (".hidden", "x"), ("ok.txt", "ok")])
    r = run(home, tmpdir_env, "main.py", cwd=project)
    assert r.returncode == 0, r.stderr
    assert (" - linked/x\n - .hidden\n - ok.txt\n✅ New/changed files downloaded from Runner.\n") in r.stdout
    assert ("⚠️ Not written: linked/x (a link in the way)\n"
            "⚠️ Not written: .hidden (a link in the way)\n") in r.stderr
    assert "Not written" not in r.stdout
    assert sorted(p.name for p in outside.iterdir()) == ["secret"]
    assert (outside / "secret").read_text() == "secret"
    assert (project / "ok.txt").read_text() == "ok"


def test_a_very_long_line_is_printed_in_pieces_of_at_most_a_mebibyte(home, fake, project, tmpdir_env):
    long_line = "é" + "x" * (3 << 20)
    login(home, fake.url)
    fake.stream = [long_line, "[TASK_DONE]"]
    r = run(home, tmpdir_env, "main.py", cwd=project, timeout=60)
    assert r.returncode == 0, r.stderr
    printed = r.stdout.split("📡 Waiting for Live-Output...\n\n", 1)[1].split("\n")
    pieces = printed[:printed.index("✅ Task finished successfully")]
    assert len(pieces) == 4
    assert all(len(p.encode()) <= 1 << 20 for p in pieces)
    assert "".join(pieces) == long_line


def test_attach_follows_a_task_of_a_server_of_the_original_protocol(home, fake, tmp_path):
    login(home, fake.url)
    fake.stream = ["one", "[OUTPUT_DONE]", "two", "[TASK_DONE]"]
    fake.output_status = 200
    fake.output_body = output_zip([("made.txt", "new")])
    r = subprocess.run([str(program("client/brenlo")), "attach", TASK_ID], cwd=tmp_path, capture_output=True,
                       text=True, env=env_with_home(home), timeout=30)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[:3] == [f"🔗 Attached to task: {TASK_ID}", "📡 Waiting for Live-Output...", ""]
    assert "one" in lines and "two" in lines and "✅ Task finished successfully" in lines
    # The status question got a 404: no queue notice, no complaint.
    assert not any(line.startswith("⏳") for line in lines) and r.stderr == ""
    assert (tmp_path / "made.txt").read_text() == "new"

    fake.stream = ["one", "[OUTPUT_DONE]", "[TASK_FAILED]"]
    r = subprocess.run([str(program("client/brenlo")), "attach", TASK_ID, "--no-files"], cwd=tmp_path,
                       capture_output=True, text=True, env=env_with_home(home), timeout=30)
    assert r.returncode == 1
    assert r.stdout.splitlines()[-1] == "❌ Task failed"
    assert fake.downloads == 1


@pytest.mark.parametrize("args", [["cancel", TASK_ID], ["status"], ["status", TASK_ID]])
def test_cancel_and_status_say_that_a_server_of_the_original_protocol_lacks_them(home, fake, args):
    login(home, fake.url)
    r = subprocess.run([str(program("client/brenlo")), *args], capture_output=True, text=True,
                       env=env_with_home(home), timeout=30)
    assert r.returncode == 1
    what = "cancelling tasks" if args[0] == "cancel" else "task status"
    assert r.stdout == f"❌ The server does not support {what} (it answers 404)\n"
