"""A server that goes away while a task runs and comes back: the runner keeps
the lines it could not post and posts them, in order, once the server
answers again, each post naming with Brenlo-Line-Seq the lines posted
before it. Against a stand-in server of the original protocol, which
ignores the header: no line is lost, a repeat is the worst. With the real
Docker engine too (with CI=true its absence is a failure)."""

import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent / "fixtures" / "runner"))

from conftest import free_port, need_docker, program, wait_until  # noqa: E402
from original_server import OriginalServer  # noqa: E402
from runner_kit import Runner, make_zip, point_store_at  # noqa: E402

RUNNER_END = ["[OUTPUT_DONE]", "[TASK_DONE]"]


def numbered_program(count, pause):
    return ("import time\n"
            f"for i in range({count}):\n"
            "    print('n', i, flush=True)\n"
            f"    time.sleep({pause})\n")


def check_lines_and_seqs(stand_in, expected):
    """Every expected line stored, in order, repeats at worst; each post's
    Brenlo-Line-Seq names where its lines stand."""
    stored = stand_in.stream_lines()
    assert set(stored) <= set(expected), [l for l in stored if l not in expected][:5]
    first_seen = list(dict.fromkeys(stored))
    assert first_seen == expected
    at = 0  # stored in order: each line is the next due or a repeat of one before
    for line in stored:
        i = expected.index(line)
        assert i <= at, f"{line!r} came before {expected[at]!r}"
        at = max(at, i + 1)
    for post, headers in zip(stand_in.posts, stand_in.post_headers):
        seq = {k.lower(): v for k, v in headers.items()}.get("brenlo-line-seq")
        assert seq is not None, post[:80]
        lines = post.split("\n")
        assert "" not in lines
        assert expected[int(seq):int(seq) + len(lines)] == lines, (seq, post[:80])


def run_through_a_restart(home, tmp_path, count, pause, away_after, away_for, standin=True):
    task_id = "2c7c1e59-8f1e-4bb1-9d4f-2a5b6c7d8e9f"
    stand_in = OriginalServer(free_port(), task_id, make_zip({"main.py": numbered_program(count, pause)})).start()
    point_store_at(home, stand_in.url())
    runner = Runner(program("runner/runner"), home, tmp_path / "runner", standin=standin)
    try:
        wait_until(lambda: stand_in.post_count >= away_after, "the output began", timeout=120)
        stand_in.go_away()
        time.sleep(away_for)
        stand_in.come_back()
        wait_until(lambda: stand_in.done, "the task ended", timeout=180)
        time.sleep(0.5)  # a repeat of the last post, if any, has come
    finally:
        runner.stop()
        stand_in.stop()
    expected = [f"n {i}" for i in range(count)] + RUNNER_END
    check_lines_and_seqs(stand_in, expected)
    console = runner.console()
    assert console.count("⚠️ The server cannot be reached") == 1, console
    assert console.count("✅ The server answers again") == 1, console
    assert "❌ Error while sending output" not in console, console
    return stand_in


def test_lines_printed_while_the_server_is_away_arrive_once_it_is_back(home, tmp_path):
    run_through_a_restart(home, tmp_path, count=80, pause=0.05, away_after=5, away_for=3)


def test_a_program_in_a_real_container_loses_no_line_while_the_server_restarts(home, tmp_path):
    need_docker()
    run_through_a_restart(home, tmp_path, count=100, pause=0.1, away_after=10, away_for=4, standin=False)
