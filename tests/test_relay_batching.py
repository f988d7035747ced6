"""How the runner relays a program's output: lines already waiting travel in
one post, markers alone, and a reader of the stream sees exactly the lines
one post per line would give. Checked through the real runner (stand-in
docker) against the real server and against a stand-in server of the
original protocol, which stores one entry per post."""

import re
import sys
import threading
import time
import urllib.request
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent / "fixtures" / "runner"))

from conftest import free_port, program, sanitized_build, wait_until  # noqa: E402
from original_server import OriginalServer  # noqa: E402
from runner_kit import Runner, make_zip, point_store_at, submit  # noqa: E402

CAP = 1 << 20  # the longest output line, in bytes
WHITE = "".join(map(chr, [0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x1C, 0x1D, 0x1E, 0x1F, 0x20, 0x85, 0xA0, 0x1680,
                          *range(0x2000, 0x200B), 0x2028, 0x2029, 0x202F, 0x205F, 0x3000]))
RUNNER_END = ["[OUTPUT_DONE]", "[TASK_DONE]"]


def one_post_per_line(data):
    """The lines a reader sees when every output line is posted on its own:
    cut at "\\n", "\\r\\n" or a lone "\\r" and into pieces of CAP bytes (the
    data here is ASCII where lines are long), invalid bytes as U+FFFD,
    trimmed on the right, empty ones dropped by the server."""
    parts = re.split(rb"\r\n|\n|\r", data)
    if parts and parts[-1] == b"":
        parts.pop()
    lines = []
    for part in parts:
        for i in range(0, max(len(part), 1), CAP):
            text = part[i:i + CAP].decode("utf-8", "replace").rstrip(WHITE)
            if text:
                lines.append(text)
    return lines


def program_of(steps):
    """main.py writing each bytes step at once, sleeping for each number."""
    return ("import sys, time\n"
            f"STEPS = {steps!r}\n"
            "for step in STEPS:\n"
            "    if isinstance(step, bytes):\n"
            "        sys.stdout.buffer.write(step)\n"
            "        sys.stdout.buffer.flush()\n"
            "    else:\n"
            "        time.sleep(step)\n")


def lines_of(steps):
    return one_post_per_line(b"".join(s for s in steps if isinstance(s, bytes)))


BURST = b"".join(b"line %d\n" % i for i in range(20000))
CASES = {
    "many short lines": [BURST],
    "a burst, a pause, one line": [BURST[:50000], 0.5, b"after the pause\n"],
    "empty and white-space lines": [b"a\n\n   \n\t\nb \t\n\xe3\x80\x80\n\xc2\xa0x\xe2\x80\x83\n  c\n\n"],
    "line ends \\r\\n and a lone \\r": [b"x\r\ny\rz\r\r\n\r\n10%\r20%\r30%\rw"],
    "a line longer than the cap": [b"L" * (2 * CAP + 5) + b"\nshort\n" + b"M" * CAP + b"\n" + b"N" * 10],
    "bytes that are not UTF-8": [b"bad \xff\xfe here\n\xc3 x\n\xff\n"],
    "the program's own [OUTPUT_DONE] in a burst": [BURST[:30000] + b"[OUTPUT_DONE]\n" + BURST[:30000]],
}


def read_stream(url, task_id):
    with urllib.request.urlopen(f"{url}/stream/{task_id}", timeout=60) as r:
        return r.read().decode().split("\n")[:-1]


def runner_for(home, tmp_path, url):
    point_store_at(home, url)
    return Runner(program("runner/runner"), home, tmp_path / "runner")


@pytest.mark.parametrize("name", CASES)
def test_a_stream_shows_the_lines_one_post_per_line_would_give(name, server, home, tmp_path):
    steps = CASES[name]
    task_id = submit(server.url, {"main.py": program_of(steps)})
    runner = runner_for(home, tmp_path, server.url)
    try:
        assert read_stream(server.url, task_id) == lines_of(steps) + RUNNER_END
    finally:
        runner.stop()


def test_a_marker_in_a_burst_ends_the_stream_there(server, home, tmp_path):
    before = BURST[:40000] + b"[TASK_DONE]\n" + BURST[40000:80000]
    steps = [before, 1.0, b"after\n"]
    expected = lines_of(steps) + RUNNER_END
    marker_at = expected.index("[TASK_DONE]")
    task_id = submit(server.url, {"main.py": program_of(steps)})
    first = []
    reader = threading.Thread(target=lambda: first.extend(read_stream(server.url, task_id)))
    reader.start()
    time.sleep(0.2)  # the stream is open before any output arrives
    runner = runner_for(home, tmp_path, server.url)
    try:
        reader.join(timeout=60)
        assert first[:marker_at + 1] == expected[:marker_at + 1]
        assert first == expected[:len(first)] and "after" not in first
        deadline = time.monotonic() + 30
        later = read_stream(server.url, task_id)
        while later != expected and time.monotonic() < deadline:
            time.sleep(0.1)
            later = read_stream(server.url, task_id)
        assert later == expected
    finally:
        runner.stop()


def test_against_a_server_of_the_original_protocol_markers_are_posts_of_their_own(home, tmp_path):
    data = (BURST[:20000] + b"[OUTPUT_DONE]\n" + BURST[:20000] + b"[TASK_FAILED]\n" + b"\n  \nx\r\ny\rz\n"
            + b"[TASK_DONE]   \n" + b"bad \xff\n" + BURST[:20000])
    task_id = "0b7c1e59-8f1e-4bb1-9d4f-2a5b6c7d8e9f"
    stand_in = OriginalServer(free_port(), task_id, make_zip({"main.py": program_of([data])}), delay=0.005).start()
    runner = runner_for(home, tmp_path, stand_in.url())
    try:
        # The program posts a "[TASK_DONE]" of its own: the runner's is the second.
        wait_until(lambda: stand_in.posts.count("[TASK_DONE]") == 2, "the task ended", timeout=60)
    finally:
        runner.stop()
        stand_in.stop()
    expected = one_post_per_line(data) + RUNNER_END
    assert stand_in.stream_lines() == expected
    markers = {"[OUTPUT_DONE]", "[TASK_DONE]", "[TASK_FAILED]"}
    for post in stand_in.posts:
        assert not (markers & set(post.split("\n"))) or post in markers, post[:200]
    assert [p for p in stand_in.posts if p in markers] == [l for l in expected if l in markers]
    assert len(stand_in.posts) < len(expected), "lines waiting travel together"


def rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError("no VmRSS")


def test_a_slow_server_makes_the_program_wait_and_the_runner_holds_little(home, tmp_path):
    # Short lines, written in blocks: a post takes at most 10,000 lines,
    # so the program outpaces the posts by far; held without a bound, the
    # lines would take hundreds of MB.
    count, pad = 2_000_000, "y" * 12
    code = ("import sys\n"
            f"block = b''.join(b'%05d {pad}\\n' % j for j in range(10000))\n"
            f"for _ in range({count // 10000}):\n    sys.stdout.buffer.write(block)\n")
    task_id = "1b7c1e59-8f1e-4bb1-9d4f-2a5b6c7d8e9f"

    def check(n, line):
        return line == f"{(n - 1) % 10000:05d} {pad}" if n <= count else line in RUNNER_END

    stand_in = OriginalServer(free_port(), task_id, make_zip({"main.py": code}), delay=0.02, keep=False,
                              check_line=check).start()
    runner = runner_for(home, tmp_path, stand_in.url())
    try:
        wait_until(lambda: stand_in.post_count > 0, "the output began", timeout=60)
        start = rss_kib(runner.proc.pid)
        peak = start
        deadline = time.monotonic() + 300
        while not stand_in.done and time.monotonic() < deadline:
            peak = max(peak, rss_kib(runner.proc.pid))
            time.sleep(0.02)
        # Judged before the runner is stopped: a runner stopped mid-task
        # ends it with lines of its own.
        ended_in_time = stand_in.done
    finally:
        runner.stop()
        stand_in.stop()
    assert ended_in_time, f"the task did not end within 300 s ({stand_in.line_count} lines arrived)"
    assert stand_in.bad_lines == []
    assert stand_in.line_count == count + 2
    if not sanitized_build():  # AddressSanitizer keeps freed memory for a while
        assert peak - start < 40 * 1024, f"the runner grew from {start} KiB to {peak} KiB"
