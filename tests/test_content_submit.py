"""Submission by content: the real client and server on loopback. A repeated
run sends only content the server has not seen, every task still gets
exactly its project in an archive that a runner of the original protocol
downloads and unpacks as before, a client that lies gets an error and no
task, and one token's content stays out of every other token's reach. The
fallback to a server of the original protocol is in test_client_run.py."""

import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import urllib.error
import urllib.request
import uuid
import zipfile
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent / "fixtures" / "runner"))

from conftest import env_with_home, program, wait_until  # noqa: E402
from runner_kit import Runner, make_zip, point_store_at  # noqa: E402

SUBMITTED = re.compile(r"🚀 Task submitted: ([0-9a-f-]{36})")
FETCHED = re.compile(r"📦 Fetched ([\d,]+) of ([\d,]+) files \(.+ of .+\); the rest came from the cache\.")
SENT = re.compile(r"📦 Sent ([\d,]+) of ([\d,]+) files \(.+ of .+\)(; the rest was already on the server)?\.")
OLD = 1_600_000_000  # a time well in the past, so the client's index vouches for the file


def brenlo(home, *args, cwd=None, timeout=60):
    return subprocess.run([str(program("client/brenlo")), *args], cwd=cwd, env=env_with_home(home),
                          capture_output=True, text=True, timeout=timeout)


def submit_only(home, project, tmp):
    """`brenlo run main.py` up to its task's submission; returns (task id, files sent, files)."""
    proc = subprocess.Popen([str(program("client/brenlo")), "run", "main.py"], cwd=project,
                            env=env_with_home(home, TMPDIR=str(tmp)), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    lines = []
    try:
        for line in proc.stdout:
            lines.append(line.rstrip("\n"))
            if SUBMITTED.fullmatch(lines[-1]):
                break
    finally:
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    notices = proc.stderr.read().splitlines()  # what was sent is a notice on standard error
    task = [SUBMITTED.fullmatch(l) for l in lines if SUBMITTED.fullmatch(l)]
    assert task, (lines, notices)
    assert not any(SENT.fullmatch(l) for l in lines), lines
    sent = [SENT.fullmatch(l) for l in notices if SENT.fullmatch(l)]
    if not sent:  # sent whole
        return task[0].group(1), None, None
    [sent] = sent
    return task[0].group(1), int(sent.group(1).replace(",", "")), int(sent.group(2).replace(",", ""))


def download(url, task_id, target):
    """GET /download/<id>, as every runner fetches its task's project."""
    with urllib.request.urlopen(f"{url}/download/{task_id}", timeout=30) as r:
        target.write_bytes(r.read())
    return target


def project_files(project):
    files = {}
    for path in sorted(project.rglob("*")):
        if path.is_file():
            files[path.relative_to(project).as_posix()] = path.read_bytes()
    return files


def assert_archive_is(archive, project):
    with zipfile.ZipFile(archive) as z:
        assert z.testzip() is None
        got = {i.filename: z.read(i) for i in z.infolist()}
        for info in z.infolist():
            assert info.compress_type == zipfile.ZIP_DEFLATED
            st = (project / info.filename).stat()
            assert (info.external_attr >> 16) & 0o777 == st.st_mode & 0o777
            when = time.localtime(st.st_mtime)
            assert info.date_time == (*when[:5], when[5] // 2 * 2)
    assert got == project_files(project)
    if shutil.which("unzip"):
        r = subprocess.run(["unzip", "-tq", str(archive)], capture_output=True, text=True)
        assert r.returncode == 0, r.stdout + r.stderr


def write(path, data, when=OLD):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data if isinstance(data, bytes) else data.encode())
    os.utime(path, (when, when))


def replace_same_size_and_time(project):
    """Another file of the same size and time takes main.py's place."""
    old = (project / "data" / "b.csv").stat()
    write(project / "swap", "4,5,6\n", old.st_mtime)
    os.replace(project / "swap", project / "data" / "b.csv")


def cold_replace(project, home):
    replace_same_size_and_time(project)
    (home / ".tarnwick" / "upload_index.json").unlink()


CHANGES = [
    ("nothing changed", lambda p, h: None, 0),
    ("one file edited", lambda p, h: write(p / "data" / "a.csv", "edited\n"), 1),
    ("a file renamed", lambda p, h: os.rename(p / "data" / "a.csv", p / "moved.csv"), 0),
    ("a file deleted", lambda p, h: (p / "data" / "a.csv").unlink(), 0),
    ("a file touched", lambda p, h: os.utime(p / "main.py", (OLD + 99, OLD + 99)), 0),
    ("replaced, same size and time", lambda p, h: replace_same_size_and_time(p), 1),
    ("replaced, cold index", cold_replace, 1),
    ("mode changed", lambda p, h: os.chmod(p / "main.py", 0o755), 0),
]


@pytest.fixture
def client(server, home):
    r = brenlo(home, "login", "--token", "tok", "--server", server.url)
    assert r.returncode == 0, r.stderr
    return home


@pytest.fixture
def project(tmp_path):
    p = tmp_path / "project"
    write(p / "main.py", "print('hi')\n")
    write(p / "data" / "a.csv", "1,2,3\n")
    write(p / "data" / "b.csv", "1,2,3\n")  # the same content twice
    write(p / "data" / "big.bin", os.urandom(3 << 20))
    write(p / "d\u00e9j\u00e0" / "vu.txt", "name in UTF-8")
    return p


@pytest.mark.parametrize("what,change,sent", CHANGES, ids=[c[0] for c in CHANGES])
def test_each_run_gets_the_project_of_its_moment(server, client, project, tmp_path, what, change, sent):
    task, first_sent, files = submit_only(client, project, tmp_path)
    assert (first_sent, files) == (4, 5)  # a.csv and b.csv share their content
    assert_archive_is(download(server.url, task, tmp_path / "first.zip"), project)

    change(project, client)
    task, second_sent, files = submit_only(client, project, tmp_path)
    assert second_sent == sent
    assert files == len(project_files(project))
    assert_archive_is(download(server.url, task, tmp_path / "second.zip"), project)


def test_content_damaged_on_the_server_is_sent_again(server, client, project, tmp_path):
    submit_only(client, project, tmp_path)
    [space] = (server.tasks / "content").iterdir()
    digest = sha(b"1,2,3\n")
    blob = space / digest[:2] / digest
    data = bytearray(blob.read_bytes())
    data[-3] ^= 0x55  # in the Deflate data; header and size intact
    blob.write_bytes(bytes(data))
    task, sent, files = submit_only(client, project, tmp_path)
    assert (sent, files) == (1, 5)
    assert_archive_is(download(server.url, task, tmp_path / "again.zip"), project)


def metric(url, name):
    with urllib.request.urlopen(url + "/metrics", timeout=10) as r:
        for line in r.read().decode().splitlines():
            if line.startswith(name + " "):
                return float(line.split()[1])
    raise AssertionError(f"no metric {name}")


def test_a_second_run_sends_only_the_changed_file_and_runs_as_before(server, client, project, tmp_path):
    write(project / "main.py", "open('made.txt', 'w').write('made')\nprint('ran', open('data/a.csv').read())\n")
    point_store_at(client, server.url)
    runner = Runner(program("runner/runner"), client, tmp_path / "runner")
    try:
        outputs = []
        for n in range(2):
            if n == 1:
                write(project / "data" / "a.csv", "changed\n")
                (project / "made.txt").unlink()
            before = metric(server.url, "brenlo_content_members_received_total")
            r = brenlo(client, "run", "main.py", cwd=project, timeout=120)
            assert r.returncode == 0, r.stdout + r.stderr
            outputs.append(r.stdout + r.stderr)
            assert (project / "made.txt").read_text() == "made"
            received = metric(server.url, "brenlo_content_members_received_total") - before
            assert received == (4 if n == 0 else 1)
        assert "ran 1,2,3" in outputs[0] and "ran changed" in outputs[1]
        assert "📦 Sent 1 of 5 files" in outputs[1] and "the rest was already on the server." in outputs[1]
        assert "✅ New/changed files downloaded from Runner." in outputs[1]
    finally:
        runner.stop()


def fetched_counts(runner):
    """(fetched, files) of each fetch by content the runner's console shows."""
    return [(int(m.group(1).replace(",", "")), int(m.group(2).replace(",", "")))
            for m in map(FETCHED.fullmatch, runner.console().splitlines()) if m]


def test_the_runner_fetches_only_what_its_cache_lacks(server, client, project, tmp_path):
    write(project / "main.py", "import hashlib\nprint('ran', open('data/a.csv').read().strip(),"
                               " hashlib.sha256(open('data/big.bin', 'rb').read()).hexdigest())\n")
    big = hashlib.sha256((project / "data" / "big.bin").read_bytes()).hexdigest()
    point_store_at(client, server.url)
    runner = Runner(program("runner/runner"), client, tmp_path / "runner")
    cache = client / ".tarnwick" / "content-cache"
    try:
        def run(expect):
            r = brenlo(client, "run", "main.py", cwd=project, timeout=120)
            assert r.returncode == 0, r.stdout + r.stderr + runner.console()
            assert f"ran {expect} {big}" in r.stdout

        run("1,2,3")
        # A cache that lacks most of a project has it downloaded whole and
        # takes its files from the archive after the task.
        assert fetched_counts(runner) == []
        assert ("📦 Fetched the whole archive: the cache lacked 4 of 5 files"  # a.csv and b.csv share their content
                in runner.console())
        write(project / "data" / "a.csv", "changed\n")
        run("changed")
        assert fetched_counts(runner)[-1] == (1, 5)
        run("changed")
        assert fetched_counts(runner)[-1] == (0, 5)
        # The last task's work directory was taken over, a.csv written again in it.
        extracted = [line.split(": ", 1)[1] for line in runner.console().splitlines()
                     if line.startswith("📦 Archive extracted to: ")]
        assert extracted[-1] == extracted[-2] and Path(extracted[-1]).is_dir()

        # The cached Deflate data of big.bin damaged, its length kept: found
        # out, fetched again, and the task still gets its project.
        entry = cache / big[:2] / big
        data = bytearray(entry.read_bytes())
        data[len(data) // 2] ^= 0x55
        entry.write_bytes(bytes(data))
        run("changed")
        assert fetched_counts(runner)[-1] == (1, 5)
        assert entry.read_bytes() != bytes(data)
        assert "downloading the whole archive" not in runner.console()
    finally:
        runner.stop()
    assert not Path(extracted[-1]).exists()  # the kept work directory goes with the runner


def test_a_runner_without_a_cache_downloads_the_whole_archive(server, client, project, tmp_path):
    write(project / "main.py", "print('ran', open('data/a.csv').read().strip())\n")
    point_store_at(client, server.url)
    runner = Runner(program("runner/runner"), client, tmp_path / "runner",
                    args=["--token", "tok", "--cache-size", "0"])
    try:
        for _ in range(2):
            r = brenlo(client, "run", "main.py", cwd=project, timeout=120)
            assert r.returncode == 0, r.stdout + r.stderr
            assert "ran 1,2,3" in r.stdout
        assert fetched_counts(runner) == []
        assert not (client / ".tarnwick" / "content-cache").exists()
    finally:
        runner.stop()


@pytest.mark.parametrize("files,size,by_content", [(1000, 100, False), (999, 100, True)],
                         ids=["many small files go whole", "fewer small files go by content"])
def test_a_project_of_many_small_files_goes_whole(server, client, tmp_path, files, size, by_content):
    project = tmp_path / "many"
    write(project / "main.py", "print('hi')\n")
    for i in range(files - 1):
        write(project / f"d{i % 10}" / f"f{i}.txt", (b"%06d" % i) * (size // 6))
    before = metric(server.url, "brenlo_content_members_received_total")
    task, sent, listed = submit_only(client, project, tmp_path)
    received = metric(server.url, "brenlo_content_members_received_total") - before
    assert (sent, listed) == ((files, files) if by_content else (None, None))
    assert received == (files if by_content else 0)
    assert_archive_is(download(server.url, task, tmp_path / "got.zip"), project)
    assert stored_blobs(server) == (sorted({sha(p.read_bytes()) for p in project.rglob("*") if p.is_file()})
                                    if by_content else [])


def wait_for_blobs(server, count, timeout=30):
    deadline = time.monotonic() + timeout
    while len(stored_blobs(server)) < count:
        assert time.monotonic() < deadline, f"the server keeps {len(stored_blobs(server))} of {count} blobs"
        time.sleep(0.05)


def test_a_large_project_the_server_lacks_goes_whole_and_its_content_is_kept(server, client, tmp_path):
    project = tmp_path / "large"
    write(project / "main.py", "print('hi')\n")
    for i in range(40):  # 10 MB, beyond what always goes by content
        write(project / "data" / f"part{i}.bin", os.urandom(256 * 1024))
    before = metric(server.url, "brenlo_content_members_received_total")
    task, sent, listed = submit_only(client, project, tmp_path)
    assert (sent, listed) == (None, None)  # whole, with the content kept once the task has run
    assert metric(server.url, "brenlo_content_members_received_total") == before
    assert_archive_is(download(server.url, task, tmp_path / "first.zip"), project)
    # Kept while the task is handed out and runs, so that the run after it finds the content.
    assert get_task(server.url)["id"] == task
    wait_for_blobs(server, 41)
    req = urllib.request.Request(server.url + f"/submit_output/{task}", data=json.dumps({"line": "[TASK_DONE]"}).encode(),
                                 method="POST", headers={"Content-Type": "application/json"})
    urllib.request.urlopen(req, timeout=30).close()

    write(project / "data" / "part7.bin", os.urandom(256 * 1024))
    task, sent, listed = submit_only(client, project, tmp_path)
    assert (sent, listed) == (1, 41)
    assert_archive_is(download(server.url, task, tmp_path / "second.zip"), project)


# --- a client that lies, spoken to in raw multipart ------------------------------------------

def form(fields, file_field=None, file_name="f", data=b""):
    boundary = uuid.uuid4().hex
    parts = [f'--{boundary}\r\nContent-Disposition: form-data; name="{k}"\r\n\r\n{v}\r\n'.encode()
             for k, v in fields.items()]
    if file_field:
        parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="{file_field}"; '
                     f'filename="{file_name}"\r\nContent-Type: application/octet-stream\r\n\r\n'.encode()
                     + data + b"\r\n")
    return b"".join(parts) + f"--{boundary}--\r\n".encode(), f"multipart/form-data; boundary={boundary}"


def post(url, path, fields, file_field=None, data=b""):
    body, ctype = form(fields, file_field, data=data)
    req = urllib.request.Request(url + path, data=body, method="POST", headers={"Content-Type": ctype})
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status, json.loads(r.read() or b"null")
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read() or b"null")


def sha(data):
    import hashlib
    return hashlib.sha256(data).hexdigest()


def manifest(*members):
    return json.dumps({"members": [{"name": n, "sha256": sha(d) if h is None else h, "size": len(d),
                                    "time": 0x5A210000, "mode": 0o644} for n, d, h in members]}).encode()


def content(*members):
    """A content upload: {digest name: bytes}."""
    return make_zip({name: data for name, data in members})


def stored_blobs(server):
    root = server.tasks / "content"
    return sorted(p.name for p in root.rglob("*") if p.is_file()) if root.exists() else []


def task_archives(server):
    return sorted(p.name for p in server.tasks.glob("*.zip"))


@pytest.fixture
def two_tokens(server):
    server.add_token("other")
    return server


LIES = [
    ("content not matching its digest",
     [("/submit_content", {"token": "tok"}, "archive", content((sha(b"good"), b"evil")))],
     400, "does not match"),
    ("a manifest naming content never sent",
     [("/submit_manifest", {"token": "tok", "entry": "main.py", "complete": "true"}, "manifest",
       manifest(("main.py", b"never sent", None)))],
     400, "Content missing"),
    ("a name that escapes the work directory",
     [("/submit_manifest", {"token": "tok", "entry": "main.py"}, "manifest", manifest(("../escape.py", b"x", None)))],
     400, "Unsafe member name"),
    ("an absolute name",
     [("/submit_manifest", {"token": "tok", "entry": "main.py"}, "manifest", manifest(("/etc/cron.d/x", b"x", None)))],
     400, "Unsafe member name"),
    ("a manifest that is no manifest",
     [("/submit_manifest", {"token": "tok", "entry": "main.py"}, "manifest", b"not json")], 400, "not valid"),
    ("a wrong token on the manifest",
     [("/submit_manifest", {"token": "nope", "entry": "main.py"}, "manifest", manifest(("main.py", b"x", None)))],
     403, "Unauthorized"),
    ("a wrong token on the content",
     [("/submit_content", {"token": "nope"}, "archive", content((sha(b"x"), b"x")))], 403, "Unauthorized"),
    ("no token",
     [("/submit_content", {}, "archive", content((sha(b"x"), b"x")))], 403, "Unauthorized"),
]


@pytest.mark.parametrize("what,requests,status,message", LIES, ids=[l[0] for l in LIES])
def test_a_client_that_lies_gets_an_error_and_no_task(two_tokens, what, requests, status, message):
    server = two_tokens
    for path, fields, file_field, data in requests:
        code, body = post(server.url, path, fields, file_field, data)
    assert code == status, body
    assert message in body["error"]
    assert task_archives(server) == []
    assert stored_blobs(server) == []


def test_one_tokens_content_stays_out_of_another_tokens_reach(two_tokens):
    server = two_tokens
    secret = b"token one's data"
    assert post(server.url, "/submit_content", {"token": "tok"}, "archive", content((sha(secret), secret))) == \
        (200, {"stored": 1})
    m = manifest(("main.py", secret, None))
    # The other token is told the content is missing, and cannot complete a task with it.
    assert post(server.url, "/submit_manifest", {"token": "other", "entry": "main.py"}, "manifest", m) == \
        (200, {"missing": [sha(secret)]})
    code, body = post(server.url, "/submit_manifest", {"token": "other", "entry": "main.py", "complete": "true"},
                      "manifest", m)
    assert code == 400 and "Content missing" in body["error"]
    assert task_archives(server) == []
    # Its own token completes at once; no space is named by a token.
    code, body = post(server.url, "/submit_manifest", {"token": "tok", "entry": "main.py"}, "manifest", m)
    assert code == 200 and "task_id" in body
    spaces = [p.name for p in (server.tasks / "content").iterdir()]
    assert len(spaces) == 1 and "tok" not in spaces[0]


# --- fetching a task by content, as a runner does ---------------------------------------------

def get_task(url, token="tok"):
    req = urllib.request.Request(url + "/get_task", data=json.dumps({"token": token}).encode(), method="POST",
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.loads(r.read())["task"]


def fetch(url, path, body=None):
    req = urllib.request.Request(url + path, data=None if body is None else json.dumps(body).encode(),
                                 method="GET" if body is None else "POST",
                                 headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def test_a_task_by_content_lists_its_members_and_serves_their_data(server, client, project, tmp_path):
    task_id, _, _ = submit_only(client, project, tmp_path)
    task = get_task(server.url)
    assert task["id"] == task_id and task["members"] == f"/download_members/{task_id}"
    archive = download(server.url, task_id, tmp_path / "whole.zip").read_bytes()
    status, body = fetch(server.url, task["members"])
    assert status == 200
    members = json.loads(body)["members"]
    with zipfile.ZipFile(tmp_path / "whole.zip") as z:
        assert [m["name"] for m in members] == z.namelist()
        for m in members:
            info = z.getinfo(m["name"])
            assert (m["size"], m["compressed"], m["crc"]) == (info.file_size, info.compress_size, info.CRC)
            assert m["sha256"] == sha(z.read(m["name"]))
    # The data of the members asked for, back to back, byte for byte as in the archive.
    status, data = fetch(server.url, f"/download_content/{task_id}", {"members": [0, 2, 3]})
    assert status == 200
    assert data == b"".join(archive[m["offset"]:m["offset"] + m["compressed"]] for m in (members[i] for i in (0, 2, 3)))


BAD_ASKS = [
    ("no list", {}), ("not a list", {"members": 1}), ("empty", {"members": []}),
    ("not increasing", {"members": [1, 0]}), ("twice", {"members": [0, 0]}),
    ("beyond the list", {"members": [99]}), ("negative", {"members": [-1]}), ("not a number", {"members": ["0"]}),
]


@pytest.mark.parametrize("what,body", BAD_ASKS, ids=[b[0] for b in BAD_ASKS])
def test_a_bad_ask_for_content_gets_400(server, client, project, tmp_path, what, body):
    task_id, _, _ = submit_only(client, project, tmp_path)
    status, reply = fetch(server.url, f"/download_content/{task_id}", body)
    assert status == 400, reply
    assert "members" in json.loads(reply)["error"]


def test_tasks_by_content_name_their_tokens_work_group_which_tells_nothing_of_the_token(two_tokens):
    server = two_tokens
    data = b"print('hi')\n"
    for token in ("tok", "other", "tok"):
        assert post(server.url, "/submit_content", {"token": token}, "archive", content((sha(data), data)))[0] == 200
        status, reply = post(server.url, "/submit_manifest", {"token": token, "entry": "main.py"}, "manifest",
                             manifest(("main.py", data, None)))
        assert status == 200 and "task_id" in reply, reply
    mine, theirs, mine_again = (get_task(server.url)["work_group"] for _ in range(3))
    assert mine == mine_again != theirs
    assert re.fullmatch("[0-9a-f]{32}", mine)
    for token in ("tok", "other"):
        space = hashlib.sha256(b"brenlo content space\n" + token.encode()).hexdigest()
        assert mine not in (sha(token.encode()), space) and mine not in space


def test_a_task_submitted_whole_has_no_member_list(server, tmp_path):
    archive = make_zip({"main.py": b"print('hi')\n"})
    status, reply = post(server.url, "/submit", {"token": "tok", "entry": "main.py"}, "archive", archive)
    assert status == 200, reply
    task = get_task(server.url)
    assert "members" not in task and "work_group" not in task
    for path, body in ((f"/download_members/{task['id']}", None), (f"/download_content/{task['id']}", {"members": [0]}),
                       ("/download_members/..", None), ("/download_members/not-a-task", None)):
        status, reply = fetch(server.url, path, body)
        assert status == 404 and json.loads(reply)["error"] == "File not found", path


def test_a_task_submitted_whole_to_be_run_again_names_its_tokens_work_group(server, tmp_path):
    archive = make_zip({"main.py": b"print('hi')\n"})
    status, reply = post(server.url, "/submit", {"token": "tok", "entry": "main.py", "keep_work_dir": "true"},
                         "archive", archive)
    assert status == 200, reply
    task = get_task(server.url)
    assert "members" not in task and re.fullmatch("[0-9a-f]{32}", task["work_group"])
    # The group a task by content of that token names: a runner may keep its
    # work directory for the next.
    data = b"print('hi')\n"
    assert post(server.url, "/submit_content", {"token": "tok"}, "archive", content((sha(data), data)))[0] == 200
    status, reply = post(server.url, "/submit_manifest", {"token": "tok", "entry": "main.py"}, "manifest",
                         manifest(("main.py", data, None)))
    assert status == 200 and "task_id" in reply, reply
    assert get_task(server.url)["work_group"] == task["work_group"]


def test_a_task_by_content_has_its_archive_written_when_first_downloaded(server, client, project, tmp_path):
    task_id, _, _ = submit_only(client, project, tmp_path)
    archive_path = server.tasks / f"{task_id}.zip"
    assert not archive_path.exists()
    members = json.loads(fetch(server.url, f"/download_members/{task_id}")[1])["members"]
    # Its members' data comes from the stored content meanwhile.
    status, data = fetch(server.url, f"/download_content/{task_id}", {"members": list(range(len(members)))})
    assert status == 200
    server.stop()
    server.start()  # nothing of it was lost
    archive = download(server.url, task_id, tmp_path / "whole.zip").read_bytes()
    assert archive_path.read_bytes() == archive
    assert_archive_is(tmp_path / "whole.zip", project)
    assert data == b"".join(archive[m["offset"]:m["offset"] + m["compressed"]] for m in members)
    # Once written, its members' data comes from the archive, the same bytes.
    assert fetch(server.url, f"/download_content/{task_id}", {"members": list(range(len(members)))}) == (200, data)


def test_an_old_tasks_archive_is_written_before_its_content_is_swept(server, client, project, tmp_path):
    task_id, _, _ = submit_only(client, project, tmp_path)
    server.stop()
    long_ago = time.time() - 40 * 24 * 3600  # beyond the 30 days unused content is kept
    for path in [*(server.tasks / "content").rglob("*"), server.tasks / f"{task_id}.members.json"]:
        os.utime(path, (long_ago, long_ago))
    server.start()
    other = b"an upload meanwhile"
    assert post(server.url, "/submit_content", {"token": "tok"}, "archive", content((sha(other), other))) == \
        (200, {"stored": 1})
    # The service's background thread sweeps soon after the start: it wrote
    # the archive first; using the content kept it too.
    wait_until(lambda: (server.tasks / f"{task_id}.zip").exists(), "the archive written by the sweep")
    assert len(stored_blobs(server)) == 5
    assert_archive_is(download(server.url, task_id, tmp_path / "kept.zip"), project)
