"""The runner with the real Docker engine and the python:3.11-slim image:
programs really run in containers, with their limits, auto-install and the
clean-up. Needs an engine (with CI=true its absence is a failure)."""

import base64
import hashlib
import io
import os
import signal
import subprocess
import sys
import time
import urllib.request
import zipfile
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent / "fixtures" / "runner"))

from conftest import need_docker, program  # noqa: E402
from runner_kit import Runner, output_archive, point_store_at, post_line, stream_lines, submit  # noqa: E402

TIMEOUT = 180


@pytest.fixture
def start_runner(server, home, tmp_path):
    """Starts a runner that uses the real `docker`."""
    need_docker()
    made = []

    def start():
        point_store_at(home, server.url)
        r = Runner(program("runner/runner"), home, tmp_path / f"runner{len(made)}", standin=False)
        made.append(r)
        return r

    yield start
    for r in made:
        r.stop()


def container_exists(container_id):
    r = subprocess.run(["docker", "ps", "-aq", "--no-trunc", "--filter", f"id={container_id}"],
                       capture_output=True, text=True, timeout=60)
    return bool(r.stdout.strip())


def test_a_task_runs_in_a_container_and_its_new_file_comes_back(server, start_runner):
    program_text = ("import os, socket\n"
                    "print('in container', os.getcwd(), flush=True)\n"
                    "print('uid', os.getuid(), 'utf8', os.environ['PYTHONUTF8'], 'été')\n"
                    "os.makedirs('results')\n"
                    "open('results/summary.txt', 'w').write('done')\n"
                    "open('data.txt', 'a').write('changed')\n"
                    "print(socket.gethostname())\n")
    task_id = submit(server.url, {"main.py": program_text, "data.txt": "old"})
    runner = start_runner()
    lines = stream_lines(server.url, task_id, timeout=TIMEOUT)
    assert lines[:2] == ["in container /workspace", f"uid {os.getuid()} utf8 1 été"]
    assert lines[3:] == ["[OUTPUT_DONE]", "[TASK_DONE]"]
    assert output_archive(server.url, task_id) == {"results/summary.txt": b"done"}
    assert not container_exists(lines[2])  # --rm removed it
    assert runner.wait_clean() == []


def test_a_failing_program_uploads_its_new_files_before_failing(server, start_runner):
    task_id = submit(server.url, {"main.py": "open('partial.txt', 'w').write('p')\nprint('bye')\nraise SystemExit(3)"})
    start_runner()
    assert stream_lines(server.url, task_id, timeout=TIMEOUT) == ["bye", "[OUTPUT_DONE]", "[TASK_FAILED]"]
    assert output_archive(server.url, task_id) == {"partial.txt": b"p"}


def test_memory_cpu_and_shared_memory_limits_are_applied(server, start_runner):
    program_text = r"""
import os
def first(*paths):
    for p in paths:
        if os.path.exists(p):
            return open(p).read().strip()
    return "unknown"
print("memory", first("/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes"))
print("cpu", first("/sys/fs/cgroup/cpu.max", "/sys/fs/cgroup/cpu/cpu.cfs_quota_us"))
st = os.statvfs("/dev/shm")
print("shm", st.f_blocks * st.f_frsize)
"""
    task_id = submit(server.url, {"main.py": program_text}, ram="256m", cpu="0.5", shm_size="32m")
    start_runner()
    lines = stream_lines(server.url, task_id, timeout=TIMEOUT)
    assert lines[-2:] == ["[OUTPUT_DONE]", "[TASK_DONE]"]
    assert lines[0] == f"memory {256 * 1024 * 1024}"
    assert lines[1] in ("cpu 50000", "cpu 50000 100000")
    assert lines[2] == f"shm {32 * 1024 * 1024}"


def test_an_unknown_image_fails_with_dockers_own_message(server, start_runner):
    task_id = submit(server.url, {"main.py": "print(1)"}, docker_image="brenlo-test/no-such-image:never")
    start_runner()
    lines = stream_lines(server.url, task_id, timeout=TIMEOUT)
    assert lines[-2:] == ["[OUTPUT_DONE]", "[TASK_FAILED]"]
    assert any("no-such-image" in line for line in lines[:-2])


def wheel(name="brenlo_wheel_demo", version="0.1"):
    """A pure-Python wheel made by hand: the module and its dist-info."""
    files = {f"{name}/__init__.py": b"VALUE = 42\n"}
    info = f"{name}-{version}.dist-info"
    files[f"{info}/METADATA"] = f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n".encode()
    files[f"{info}/WHEEL"] = b"Wheel-Version: 1.0\nGenerator: hand\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    record = []
    for path, data in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record.append(f"{path},sha256={digest},{len(data)}")
    record.append(f"{info}/RECORD,,")
    files[f"{info}/RECORD"] = ("\n".join(record) + "\n").encode()
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for path, data in files.items():
            z.writestr(path, data)
    return f"{name}-{version}-py3-none-any.whl", buf.getvalue()


def test_auto_install_installs_requirements_offline_and_keeps_them_out(server, start_runner):
    wheel_name, wheel_bytes = wheel()
    program_text = ("import brenlo_wheel_demo, os\n"
                    "print('value', brenlo_wheel_demo.VALUE)\n"
                    "open('made.txt', 'w').write('m')\n")
    task_id = submit(server.url, {"my prog.py": program_text, wheel_name: wheel_bytes,
                                  "requirements.txt": f"./{wheel_name}\n"},
                     entry="my prog.py", auto_install="true")
    start_runner()
    lines = stream_lines(server.url, task_id, timeout=TIMEOUT)
    assert lines[-3:] == ["value 42", "[OUTPUT_DONE]", "[TASK_DONE]"], lines
    assert any("brenlo_wheel_demo" in line or "brenlo-wheel-demo" in line for line in lines[:-3])
    # Under a user mapping other than root pip installs below
    # /workspace/.local; none of it comes back.
    assert output_archive(server.url, task_id) == {"made.txt": b"m"}


def test_a_carriage_return_progress_bar_gives_one_line_per_update(server, start_runner):
    program_text = ("import sys, time\n"
                    "for i in range(0, 101, 25):\n"
                    "    sys.stdout.write(f'\\rprogress {i:3d}%')\n"
                    "    sys.stdout.flush()\n"
                    "    time.sleep(0.05)\n"
                    "print()\n"
                    "print('finished')\n")
    task_id = submit(server.url, {"main.py": program_text})
    start_runner()
    assert stream_lines(server.url, task_id, timeout=TIMEOUT) == [
        "progress   0%", "progress  25%", "progress  50%", "progress  75%", "progress 100%", "finished",
        "[OUTPUT_DONE]", "[TASK_DONE]"]


def test_a_missing_start_file_starts_no_container(server, start_runner):
    task_id = submit(server.url, {"main.py": "print(1)"}, entry="absent.py")
    runner = start_runner()
    assert stream_lines(server.url, task_id, timeout=TIMEOUT) == ["[RUNNER ERROR] Startfile absent.py not found",
                                                                  "[TASK_FAILED]"]
    console = runner.console()
    assert "⚡ Running Task" in console and "📦 Archive extracted to:" in console
    assert runner.wait_clean() == []


def test_an_interrupted_runner_leaves_no_container_behind(server, start_runner):
    program_text = ("import socket, time\n"
                    "print(socket.gethostname(), flush=True)\n"
                    "time.sleep(600)\n")
    task_id = submit(server.url, {"main.py": program_text})
    runner = start_runner()
    deadline = time.monotonic() + TIMEOUT
    container = None
    while time.monotonic() < deadline and container is None:
        container = _first_line(server, task_id)
    assert container, "the program never printed"
    assert container_exists(container)
    assert runner.interrupt(signal.SIGTERM, timeout=60) == 0
    assert not container_exists(container)
    assert runner.leftovers() == []


def _first_line(server, task_id):
    """The first stored line of a running task, read from a stream that is
    cut off after a moment."""
    try:
        with urllib.request.urlopen(f"{server.url}/stream/{task_id}", timeout=0.5) as r:
            return r.readline().decode().strip() or None
    except OSError:
        return None
