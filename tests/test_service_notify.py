"""Readiness and watchdog pings for systemd (Type=notify): a datagram socket of the test stands
in for systemd's (NOTIFY_SOCKET, WATCHDOG_USEC as systemd sets them). The server says READY=1
once it listens, pings while it works and says STOPPING=1 at the end; the runner says READY=1
once it has polled and pings too. The units ask for all of it."""

import os
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent / "fixtures" / "runner"))

from conftest import env_with_home, program, wait_for_port, wait_until  # noqa: E402
from runner_kit import Runner, point_store_at  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent


class NotifySocket:
    def __init__(self, folder):
        self.path = str(Path(folder) / "notify.sock")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.sock.settimeout(0.2)
        self.notices = []

    def env(self, watchdog_seconds=1):
        return {"NOTIFY_SOCKET": self.path, "WATCHDOG_USEC": str(int(watchdog_seconds * 1e6))}

    def wait_for(self, notice, count=1, timeout=30):
        deadline = time.monotonic() + timeout
        while self.notices.count(notice) < count and time.monotonic() < deadline:
            try:
                self.notices.extend(self.sock.recv(4096).decode().split("\n"))
            except socket.timeout:
                pass
        assert self.notices.count(notice) >= count, self.notices
        return self.notices

    def close(self):
        self.sock.close()


def test_the_server_is_ready_once_it_listens_pings_and_says_it_stops(make_server, tmp_path):
    srv = make_server(start=False)
    notify = NotifySocket(tmp_path)
    try:
        proc = subprocess.Popen([str(srv.exe), "server", "--host", "127.0.0.1", "--port", str(srv.port)],
                                env=env_with_home(srv.home, **notify.env()), stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        notices = notify.wait_for("READY=1")
        assert f"STATUS=listening on 127.0.0.1:{srv.port}" in notices
        with socket.create_connection(("127.0.0.1", srv.port), timeout=5):
            pass  # it listens once it says so
        notify.wait_for("WATCHDOG=1", count=3)
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=30) == 0
        notify.wait_for("STOPPING=1")
        assert notify.notices.index("READY=1") < notify.notices.index("WATCHDOG=1")
    finally:
        notify.close()


def test_without_a_notify_socket_nothing_is_sent(make_server, tmp_path):
    srv = make_server(start=False)
    notify = NotifySocket(tmp_path)
    try:
        env = env_with_home(srv.home, WATCHDOG_USEC="1000000")
        env.pop("NOTIFY_SOCKET", None)
        proc = subprocess.Popen([str(srv.exe), "server", "--host", "127.0.0.1", "--port", str(srv.port)],
                                env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_port(srv.port, proc)
        time.sleep(1.5)
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=30) == 0
        with pytest.raises(AssertionError):
            notify.wait_for("READY=1", timeout=0.5)
        assert notify.notices == []
    finally:
        notify.close()


def test_the_runner_is_ready_once_it_has_polled_and_pings(server, home, tmp_path):
    point_store_at(home, server.url)
    notify = NotifySocket(tmp_path)
    runner = Runner(program("runner/runner"), home, tmp_path / "runner", extra_env=notify.env())
    try:
        notices = notify.wait_for("READY=1", timeout=60)  # a first poll is held up to 25 s
        assert f"STATUS=polling {server.url}" in notices
        # It polled before it said so (the request log follows a moment later).
        wait_until(lambda: "/get_task" in server.console(), "the poll in the request log", timeout=10)
        notify.wait_for("WATCHDOG=1", count=3)
        assert runner.interrupt(signal.SIGTERM) == 0
        notify.wait_for("STOPPING=1")
    finally:
        runner.stop()
        notify.close()


@pytest.mark.parametrize("unit", ["brenlo-server.service", "brenlo-runner@.service"])
def test_the_units_are_of_type_notify_with_a_watchdog(unit):
    text = (ROOT / "packaging" / unit).read_text()
    assert "\nType=notify\n" in text and "\nNotifyAccess=main\n" in text
    assert "\nWatchdogSec=" in text
