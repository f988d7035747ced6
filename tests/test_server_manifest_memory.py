"""What a manifest of /submit_manifest costs the server: nested, wide,
long-valued and oversized manifests each get their refusal with the
server's peak memory (VmHWM of its process) a small bound, a legal one of
200,000 members stays within a bound proportional to its members, and the
memory a large manifest took is given back once it is answered."""

import hashlib
import json
import re
import sys
import threading
from pathlib import Path

import pytest

from conftest import sanitized_build
from test_server_helpers import multipart, reply_json, request

sys.path.insert(0, str(Path(__file__).resolve().parent / "fixtures" / "runner"))

from runner_kit import make_zip  # noqa: E402

MiB = 1024 * 1024
# A server that has answered a few small requests holds about 10 MB. The
# hostile cases below peaked at up to 4.6 GB (nested arrays; 1.6 GB a wide
# list) when the whole manifest was parsed into a tree; read as a stream,
# each peaks at 9-10 MB, three at once too.
HOSTILE_PEAK = 64 * MiB
# The 200,000-member manifest (62 MiB) answered with the 200,000 digests
# the server lacks peaked at 361 MB when parsed into a tree; read as a
# stream, at 162 MB.
LEGAL_PEAK = 300 * MiB
# The same manifest made into a task peaked at 602 MB; now at 270 MB, most
# of it the records of the archive planned from the members.
LEGAL_TASK_PEAK = 450 * MiB
# What the server keeps after either reply: 283 MB before the memory it took
# was given back; 12-22 MB after.
KEPT_AFTER = 80 * MiB
SECONDS = 120  # for each reply: generous, a manifest is read in well under a few seconds

DIGEST = "a" * 64
MEMBERS = 200_000


def status_field(proc, name):
    """The process's VmHWM or VmRSS. Under AddressSanitizer, whose allocator
    keeps freed memory in quarantine, memory is measured on the plain build
    only: there the replies are checked and the figure is 0."""
    if sanitized_build():
        return 0
    text = open(f"/proc/{proc.pid}/status").read()
    return int(re.search(rf"{name}:\s+(\d+) kB", text).group(1)) * 1024


def submit_manifest(url, manifest, **fields):
    body, ctype = multipart([("token", "tok"), ("entry", "main.py"), *fields.items(),
                             ("manifest", "manifest.json", manifest)])
    status, _, data = request(url, "POST", "/submit_manifest", body, {"Content-Type": ctype}, timeout=SECONDS)
    return status, reply_json(data)


def member(name, digest=DIGEST):
    return {"name": name, "sha256": digest, "size": 1, "time": 0x5A210000, "mode": 0o644}


def filled(head, piece, tail, size=60 * MiB):
    """`head`, `piece` repeated to about `size` bytes, `tail`."""
    return head + piece * (size // len(piece)) + tail


ENTRY = json.dumps(member("main.py")).encode()

# (what, the parts of its manifest for filled(), status, error)
HOSTILE = [
    ("nested arrays", (b'{"members":', b"[", b""), 400, "Manifest is not valid"),
    ("nested manifests", (b"", b'{"members":[', b""), 400, "Manifest is not valid"),
    ("nested below an unknown key", (b'{"members":[],"x":', b"[", b""), 400, "Manifest is not valid"),
    ("a wide member list", (b'{"members":[', b"0,", b"0]}"), 413, "Manifest holds too many members"),
    ("many empty members", (b'{"members":[', b"{},", b"{}]}"), 400, "Manifest is not valid"),
    ("many empty arrays", (b'{"members":[', b"[],", b"[]]}"), 400, "Manifest is not valid"),
    ("many blanks", (b'{"members":[' + ENTRY, b" ", b"]}"), 400, "Manifest is not valid"),
    ("many entries of unknown keys", (b'{"members":[', b'{"k":0},', b"{}]}"), 413,
     "Manifest holds too many members"),
    ("a huge name", (b'{"members":[{"name":"', b"n", b'"}]}'), 400, "Manifest is not valid"),
    ("a huge number", (b'{"members":[{"size":', b"9", b"}]}"), 400, "Manifest is not valid"),
    ("a huge unknown value", (b'{"x":"', b"v", b'","members":[]}'), 400, "Manifest is not valid"),
    ("a member of many unknown keys", (b'{"members":[{', b'"k":[0],', ENTRY[1:] + b"]}"), 200, None),
    ("many huge names", (b'{"members":[', json.dumps(member("n" * 5000)).encode() + b",", ENTRY + b"]}"),
     400, "Unsafe member name in the manifest"),
    ("beyond the manifest's size", (b'{"members":[', ENTRY + b",", ENTRY + b"]}", 65 * MiB), 413,
     "Manifest too large"),
]


@pytest.mark.parametrize("what,manifest,status,error", HOSTILE, ids=[h[0] for h in HOSTILE])
def test_a_hostile_manifest_is_refused_within_a_small_peak(server, what, manifest, status, error):
    code, reply = submit_manifest(server.url, filled(*manifest))
    assert code == status, reply
    if error:
        assert reply["error"] == error
    else:
        assert reply == {"missing": [DIGEST]}
    assert status_field(server.proc, "VmHWM") < HOSTILE_PEAK


def test_three_nested_manifests_at_once_stay_within_the_small_peak(server):
    manifest = filled(b'{"members":', b"[", b"")
    replies = []

    def send():
        replies.append(submit_manifest(server.url, manifest))

    threads = [threading.Thread(target=send) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(SECONDS)
    assert [code for code, _ in replies] == [400, 400, 400]
    assert status_field(server.proc, "VmHWM") < HOSTILE_PEAK


def legal_manifest(same_content):
    """200,000 members with names of about 190 bytes: 62 MiB."""
    members = []
    for i in range(MEMBERS):
        digest = DIGEST if same_content else hashlib.sha256(str(i).encode()).hexdigest()
        members.append(member(f"data/{i:06d}/" + "n" * 175 + ".csv", digest))
    return json.dumps({"members": members}).encode()


def test_a_legal_manifest_of_many_members_costs_memory_in_proportion_and_gives_it_back(server):
    manifest = legal_manifest(same_content=False)
    assert 60 * MiB < len(manifest) < 64 * MiB
    code, reply = submit_manifest(server.url, manifest)
    assert code == 200
    assert len(reply["missing"]) == MEMBERS
    assert status_field(server.proc, "VmHWM") < LEGAL_PEAK
    assert status_field(server.proc, "VmRSS") < KEPT_AFTER


def test_a_legal_manifest_whose_content_is_there_becomes_a_task_within_the_bound(server):
    # Every member has the same contents: one upload lets all of them be
    # assembled, so that the member list of 200,000 entries is written.
    body, ctype = multipart([("token", "tok"), ("archive", "content.zip", make_zip({DIGEST_OF_X: b"x"}))])
    status, _, data = request(server.url, "POST", "/submit_content", body, {"Content-Type": ctype})
    assert status == 200, data
    manifest = legal_manifest(same_content=True).replace(DIGEST.encode(), DIGEST_OF_X.encode())
    code, reply = submit_manifest(server.url, manifest, complete="true")
    assert code == 200, reply
    task = reply["task_id"]
    members = json.loads((server.tasks / f"{task}.members.json").read_text())["members"]
    assert len(members) == MEMBERS
    assert members[-1]["name"] == f"data/{MEMBERS - 1:06d}/" + "n" * 175 + ".csv"
    assert status_field(server.proc, "VmHWM") < LEGAL_TASK_PEAK
    assert status_field(server.proc, "VmRSS") < KEPT_AFTER


DIGEST_OF_X = hashlib.sha256(b"x").hexdigest()
