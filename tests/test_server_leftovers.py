"""Black-box tests: what a server killed with SIGKILL leaves in its task storage (uploads being
received, content being checked, archives being assembled, state files being replaced) is gone
after its next start, and nothing else there is touched."""

import hashlib
import json
import os
import socket
import sys
import time
import uuid
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent / "fixtures" / "runner"))

from conftest import wait_until  # noqa: E402
from runner_kit import make_zip  # noqa: E402
from test_server_helpers import get_task, multipart, request, submit  # noqa: E402


def kill_hard(server):
    """SIGKILL: no clean-up of any kind runs."""
    server.proc.kill()
    server.proc.wait()
    server.log.close()
    server.proc = None


def sha(data):
    return hashlib.sha256(data).hexdigest()


def post_form(url, path, fields, file_field, data):
    body, ctype = multipart(list(fields.items()), [(file_field, "f", data)])
    status, _, reply = request(url, "POST", path, body, {"Content-Type": ctype})
    return status, json.loads(reply or b"null")


def half_sent_upload(server, path, fields, size):
    """Opens an upload of `size` bytes whose file part is half sent; returns the socket."""
    boundary = uuid.uuid4().hex
    head = b"".join(f'--{boundary}\r\nContent-Disposition: form-data; name="{k}"\r\n\r\n{v}\r\n'.encode()
                    for k, v in fields.items())
    head += (f'--{boundary}\r\nContent-Disposition: form-data; name="archive"; filename="p.zip"\r\n'
             "Content-Type: application/octet-stream\r\n\r\n").encode()
    tail = f"\r\n--{boundary}--\r\n".encode()
    sock = socket.create_connection(("127.0.0.1", server.port), timeout=30)
    sock.sendall(f"POST {path} HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary={boundary}\r\n"
                 f"Content-Length: {len(head) + size + len(tail)}\r\n\r\n".encode() + head)
    sock.sendall(os.urandom(size // 2))
    return sock


def temp_files(server):
    return sorted(str(p.relative_to(server.tasks)) for p in server.tasks.rglob("*")
                  if p.name.startswith((".tmp-", ".upload-", ".blob-", ".assemble-")))


def test_nothing_an_interrupted_server_was_writing_survives_its_next_start(server):
    # Stored things that must stay: a task, content, a task by content.
    data = b"print('kept')\n"
    assert post_form(server.url, "/submit_content", {"token": "tok"}, "archive", make_zip({sha(data): data}))[0] == 200
    manifest = json.dumps({"members": [{"name": "main.py", "sha256": sha(data), "size": len(data),
                                        "time": 0x5A210000, "mode": 0o644}]}).encode()
    status, by_content = post_form(server.url, "/submit_manifest", {"token": "tok", "entry": "main.py",
                                                                     "complete": "true"}, "manifest", manifest)
    assert status == 200
    status, whole = submit(server.url)
    assert status == 200
    kept_before = sorted(str(p.relative_to(server.tasks)) for p in server.tasks.rglob("*"))

    # Uploads cut by the kill: a project and content, each half received.
    socks = [half_sent_upload(server, "/submit", {"token": "tok", "entry": "main.py"}, 8 << 20),
             half_sent_upload(server, "/submit_content", {"token": "tok"}, 8 << 20)]
    wait_until(lambda: len([n for n in temp_files(server) if "upload" in n]) == 2, "both uploads spooled")
    # What the server writes under temporary names elsewhere, as a kill in the middle leaves it
    # (a blob being checked, an archive being assembled, a state file being replaced), and the
    # names an earlier version gave them.
    space = next(p for p in (server.tasks / "content").iterdir() if p.is_dir())
    shard = next(p for p in space.iterdir() if p.is_dir())
    planted = [shard / ".tmp-blob-Ab12Cd", space / ".incoming" / ".tmp-blob-Ef34Gh",
               server.tasks / ".tmp-assemble-Ij56Kl", server.tasks / f".tmp-state-{whole['task_id']}",
               shard / ".blob-old", server.tasks / ".assemble-old",
               server.tasks / ".upload-old"]
    (space / ".incoming").mkdir(exist_ok=True)
    for path in planted:
        path.write_bytes(b"x" * 1000)
    # Not the server's temporary files: kept.
    foreign = [server.tasks / "notes.tmp-x", server.folder / ".tmp-beside"]
    for path in foreign:
        path.write_text("kept")

    kill_hard(server)
    for sock in socks:
        sock.close()
    assert len(temp_files(server)) >= 2 + len(planted)
    server.start()

    assert temp_files(server) == []
    assert all(p.exists() for p in foreign)
    kept_after = sorted(str(p.relative_to(server.tasks)) for p in server.tasks.rglob("*"))
    assert set(kept_before) <= set(kept_after)
    # The store works as before.
    assert [get_task(server.url)[1]["task"]["id"] for _ in range(2)] == [by_content["task_id"], whole["task_id"]]
    status, _, archive = request(server.url, "GET", f"/download/{by_content['task_id']}")
    assert status == 200 and archive.startswith(b"PK")


def test_an_archive_being_assembled_when_the_server_is_killed_is_gone_after_the_next_start(server):
    # Large enough that its assembly takes a while: many members of random data.
    files = {f"f{n}.bin": os.urandom(256 * 1024) for n in range(160)}
    upload = make_zip({sha(d): d for d in files.values()})
    assert post_form(server.url, "/submit_content", {"token": "tok"}, "archive", upload)[0] == 200
    manifest = json.dumps({"members": [{"name": name, "sha256": sha(d), "size": len(d), "time": 0x5A210000,
                                        "mode": 0o644} for name, d in files.items()]}).encode()
    caught = False
    for _ in range(5):
        status, body = post_form(server.url, "/submit_manifest", {"token": "tok", "entry": "f0.bin",
                                                                  "complete": "true"}, "manifest", manifest)
        assert status == 200
        task = body["task_id"]
        sock = socket.create_connection(("127.0.0.1", server.port), timeout=30)
        sock.sendall(f"GET /download/{task} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not caught:
            caught = any(p.name.startswith(".tmp-assemble-") for p in server.tasks.iterdir())
        kill_hard(server)
        sock.close()
        caught = caught or any(p.name.startswith(".tmp-assemble-") for p in server.tasks.iterdir())
        server.start()
        assert temp_files(server) == []
        if caught:
            break
    assert caught, "no assembly was caught in the middle"
    # The archive is written again when asked for.
    status, _, archive = request(server.url, "GET", f"/download/{task}")
    assert status == 200 and len(archive) > 160 * 256 * 1024
