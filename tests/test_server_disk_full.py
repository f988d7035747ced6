"""Black-box tests of a server whose task storage runs out of space: its task storage directory
is a small tmpfs (mounting needs root; with CI=true a test that cannot mount fails instead of
skipping). Submissions and uploads get 507, a task whose lines or output archive could not be
stored ends failed with a line that says so, and once space returns the store reads back whole."""

import errno
import hashlib
import json
import os
import subprocess
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent / "fixtures" / "runner"))

from conftest import IN_CI, Server, wait_until  # noqa: E402
from runner_kit import make_zip  # noqa: E402
from test_server_helpers import get_task, multipart, post_json, post_line, request, submit, upload_output  # noqa: E402

OUT_OF_SPACE = {"error": "Server out of space"}
INCOMPLETE = "[SERVER ERROR] Output incomplete: the server ran out of space"


def mount_small_tmpfs(where):
    """Mounts an 8 MB tmpfs at `where`; skips (fails under CI=true) when that is not possible."""
    where.mkdir(parents=True, exist_ok=True)
    why = None
    if os.geteuid() != 0:
        why = "mounting a small tmpfs needs root"
    else:
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m", "tmpfs", str(where)], capture_output=True,
                           text=True)
        if r.returncode != 0:
            why = "cannot mount a tmpfs here: " + r.stderr.strip()
    if why:
        if IN_CI:
            pytest.fail(why)
        pytest.skip(why)


class FullDisk:
    """A server whose "tasks" directory is a small tmpfs that the test fills and frees."""

    def __init__(self, server):
        self.server = server
        self.filler = server.tasks / "filler"

    def fill(self):
        """Writes a file until the file system has no room left, not even for a small write."""
        with open(self.filler, "ab", buffering=0) as f:
            for size in (65536, 512, 1):
                try:
                    while True:
                        f.write(b"\0" * size)
                except OSError as e:
                    assert e.errno == errno.ENOSPC

    def free(self):
        self.filler.unlink(missing_ok=True)


@pytest.fixture
def disk(tmp_path, home):
    s = Server(tmp_path / "srv", home)
    mount_small_tmpfs(s.tasks)
    try:
        s.add_token("tok")
        s.start()
        yield FullDisk(s)
        s.stop()
    finally:
        subprocess.run(["umount", "-l", str(s.tasks)], check=False)


def read_stream(url, task_id, timeout=20):
    """The whole stream of a task (the server ends it at the terminal marker); lines."""
    status, _, body = request(url, "GET", f"/stream/{task_id}", timeout=timeout)
    assert status == 200
    return body.decode().splitlines()


def task_state(url, task_id):
    status, _, data = post_json(url, f"/status/{task_id}", {"token": "tok"})
    assert status == 200, data
    return json.loads(data)["state"]


def running_task(url):
    status, body = submit(url)
    assert status == 200, body
    task = get_task(url)[1]["task"]
    assert task["id"] == body["task_id"]
    return task["id"]


def sha(data):
    return hashlib.sha256(data).hexdigest()


def post_form(url, path, fields, file_field, data):
    body, ctype = multipart(list(fields.items()), [(file_field, "f", data)])
    status, _, reply = request(url, "POST", path, body, {"Content-Type": ctype})
    return status, json.loads(reply or b"null")


def leftovers(server):
    return sorted(p.name for p in server.tasks.rglob(".tmp-*"))


# --- each case: what it does while the disk is full, then what holds once space is back ------------

def submission(disk):
    url = disk.server.url
    disk.fill()
    assert submit(url, archive=os.urandom(256 * 1024)) == (507, OUT_OF_SPACE)
    disk.free()
    assert leftovers(disk.server) == []
    status, body = submit(url)
    assert status == 200
    # Only the task submitted after the space returned is queued.
    assert get_task(url)[1]["task"]["id"] == body["task_id"]
    assert get_task(url)[1]["task"] is None
    return []


def content_upload(disk):
    url = disk.server.url
    data = os.urandom(512 * 1024)
    upload = make_zip({sha(data): data})
    disk.fill()
    assert post_form(url, "/submit_content", {"token": "tok"}, "archive", upload) == (507, OUT_OF_SPACE)
    disk.free()
    assert leftovers(disk.server) == []
    assert post_form(url, "/submit_content", {"token": "tok"}, "archive", upload) == (200, {"stored": 1})
    return []


def manifest_submission(disk):
    url = disk.server.url
    data = b"print('hi')\n"
    assert post_form(url, "/submit_content", {"token": "tok"}, "archive", make_zip({sha(data): data}))[0] == 200
    manifest = json.dumps({"members": [{"name": "main.py", "sha256": sha(data), "size": len(data),
                                        "time": 0x5A210000, "mode": 0o644}]}).encode()
    fields = {"token": "tok", "entry": "main.py", "complete": "true"}
    disk.fill()
    assert post_form(url, "/submit_manifest", fields, "manifest", manifest) == (507, OUT_OF_SPACE)
    disk.free()
    assert leftovers(disk.server) == []
    assert get_task(url)[1]["task"] is None
    status, body = post_form(url, "/submit_manifest", fields, "manifest", manifest)
    assert status == 200 and "task_id" in body
    return []


def lines(disk):
    url = disk.server.url
    task = running_task(url)
    assert post_line(url, task, "before")[0] == 204
    disk.fill()
    assert post_line(url, task, "lost " + "x" * 20000)[0] == 507
    disk.free()
    assert post_line(url, task, "after")[0] == 204
    assert post_line(url, task, "[TASK_DONE]")[0] == 204
    expected = ["before", "after", INCOMPLETE, "[TASK_FAILED]"]
    assert read_stream(url, task) == expected
    assert task_state(url, task) == "failed"
    return [(task, expected)]


def end_while_full(disk):
    url = disk.server.url
    task = running_task(url)
    before = "b" * 4095  # the lines file fills its first page exactly: nothing more fits
    assert post_line(url, task, before)[0] == 204
    disk.fill()
    # The end itself finds no room: it is held, and the stream ends all the same.
    # (Longer than the room left in the file's last page.)
    assert post_line(url, task, "last " + "x" * 20000 + "\n[TASK_DONE]")[0] == 204
    expected = [before, INCOMPLETE, "[TASK_FAILED]"]
    assert read_stream(url, task) == expected
    assert task_state(url, task) == "failed"
    lines_file = disk.server.tasks / task / "lines"
    assert lines_file.read_text() == before + "\n"
    disk.free()
    wait_until(lambda: lines_file.read_text().endswith("[TASK_FAILED]\n"), "the held end written", timeout=20)
    return [(task, expected)]


def output_archive(disk):
    url = disk.server.url
    task = running_task(url)
    assert post_line(url, task, "printed")[0] == 204
    disk.fill()
    assert upload_output(url, task, os.urandom(256 * 1024))[0] == 507
    disk.free()
    assert leftovers(disk.server) == []
    assert not (disk.server.tasks / task / "output.zip").exists()
    assert post_line(url, task, "[TASK_DONE]")[0] == 204
    expected = ["printed", INCOMPLETE, "[TASK_FAILED]"]
    assert read_stream(url, task) == expected
    assert task_state(url, task) == "failed"
    return [(task, expected)]


CASES = [submission, content_upload, manifest_submission, lines, end_while_full, output_archive]


@pytest.mark.parametrize("case", CASES, ids=[c.__name__ for c in CASES])
def test_a_full_disk_is_told_and_the_store_reads_back_whole(disk, case):
    streams = case(disk)
    console = disk.server.console()
    assert "❌ Error in" not in console
    # After a restart with space back, every stream reads as before, and no line is cut.
    disk.server.stop()
    disk.server.start()
    for task, expected in streams:
        assert read_stream(disk.server.url, task) == expected
        assert task_state(disk.server.url, task) == "failed"
        assert (disk.server.tasks / task / "lines").read_bytes().endswith(b"\n")
    assert leftovers(disk.server) == []
    assert submit(disk.server.url)[0] == 200
