"""Several servers as one service on PostgreSQL: two `server` processes on one
database and one shared task directory. A task submitted to one is handed to a
runner polling the other, its lines posted to either reach a stream on either,
status and cancel work from either, and when one is killed the other carries
on. The PostgreSQL cluster is the test's own (initdb and the server of
Debian's packages, as the `postgres` user when run as root, on a unix socket in
a temporary directory); without PostgreSQL the tests skip, with CI=true they
fail."""

import collections
import concurrent.futures
import glob
import json
import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import pytest

from conftest import IN_CI, Server, free_port, wait_until
from test_server_helpers import dechunk, get_task, open_stream, post_json, reply_json, request, submit

sys.path.insert(0, str(Path(__file__).resolve().parent / "fixtures" / "runner"))
from scripted_runner import ScriptedRunner  # noqa: E402  (a runner of the original protocol)


def _pg_bin():
    given = os.environ.get("BRENLO_PG_BIN")
    if given:
        return given
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"))
    return os.path.dirname(found[-1]) if found else None


class Cluster:
    """A PostgreSQL cluster in a temporary directory, reached by its socket there."""

    def __init__(self):
        self.bin = _pg_bin()
        self.dir = tempfile.mkdtemp(prefix="brenlo-pg-")
        self.as_user = []
        if os.geteuid() == 0:
            account = pwd.getpwnam("postgres")
            os.chown(self.dir, account.pw_uid, account.pw_gid)
            self.as_user = ["runuser", "-u", "postgres", "--"]
        self.data = os.path.join(self.dir, "data")
        self.count = 0

    def _run(self, *args):
        return subprocess.run([*self.as_user, *args], capture_output=True, text=True, timeout=120)

    def start(self):
        r = self._run(f"{self.bin}/initdb", "-D", self.data, "-A", "trust", "-U", "postgres", "-E", "UTF8",
                      "--no-sync")
        assert r.returncode == 0, r.stderr
        opts = f"-c listen_addresses='' -k {self.dir} -p 5432 -c fsync=off -c max_connections=300"
        r = self._run(f"{self.bin}/pg_ctl", "-D", self.data, "-l", os.path.join(self.dir, "server.log"), "-w",
                      "-t", "60", "-o", opts, "start")
        assert r.returncode == 0, r.stdout + r.stderr

    def stop(self):
        self._run(f"{self.bin}/pg_ctl", "-D", self.data, "-m", "immediate", "-w", "stop")
        shutil.rmtree(self.dir, ignore_errors=True)

    def restart(self, down_for=2.0):
        """Stops the database server, waits `down_for` seconds, starts it again."""
        r = self._run(f"{self.bin}/pg_ctl", "-D", self.data, "-m", "fast", "-w", "stop")
        assert r.returncode == 0, r.stderr
        time.sleep(down_for)
        opts = f"-c listen_addresses='' -k {self.dir} -p 5432 -c fsync=off -c max_connections=300"
        r = self._run(f"{self.bin}/pg_ctl", "-D", self.data, "-l", os.path.join(self.dir, "server.log"), "-w",
                      "-t", "60", "-o", opts, "start")
        assert r.returncode == 0, r.stdout + r.stderr

    def new_database(self):
        self.count += 1
        name = f"brenlo_bb_{os.getpid()}_{self.count}"
        r = self._run(f"{self.bin}/psql", "-h", self.dir, "-p", "5432", "-U", "postgres", "-d", "postgres",
                      "-c", f"CREATE DATABASE {name}")
        assert r.returncode == 0, r.stderr
        return f"postgresql:///{name}?host={self.dir}&port=5432&user=postgres"

    def query(self, conninfo, sql):
        r = self._run(f"{self.bin}/psql", "-At", conninfo, "-c", sql)
        assert r.returncode == 0, r.stderr
        return r.stdout.strip()


@pytest.fixture(scope="module")
def cluster():
    if not _pg_bin():
        if IN_CI:
            pytest.fail("PostgreSQL is not installed (scripts/setup.sh installs it)")
        pytest.skip("PostgreSQL is not installed")
    c = Cluster()
    c.start()
    yield c
    c.stop()


@pytest.fixture
def pair(tmp_path, home, cluster):
    """Two started servers on one new database and one task directory, "tok" accepted."""
    store = cluster.new_database()
    shared = tmp_path / "shared-tasks"
    servers = [Server(tmp_path / name, home) for name in ("a", "b")]
    r = servers[0].run("token-add", "tok", "--store", store)
    assert r.returncode == 0, r.stderr
    for s in servers:
        s.start("--tasks-dir", shared, "--store", store)
    yield servers, store
    for s in servers:
        s.stop()


def read_stream(url, task_id, timeout=30):
    sock, head, data = open_stream(url, task_id, timeout)
    with sock:
        while True:
            payload, complete = dechunk(data)
            if complete:
                return payload.decode()
            chunk = sock.recv(65536)
            if not chunk:
                return payload.decode()
            data += chunk


def long_poll(url, wait=25):
    """A runner's /get_task held up to `wait` seconds; returns (status, body)."""
    status, _, data = request(url, "POST", "/get_task", json.dumps({"token": "tok"}).encode(),
                              {"Content-Type": "application/json", "Prefer": f"wait={wait}"}, timeout=wait + 10)
    return status, reply_json(data)


def post_lines(url, task_id, text, seq):
    """A runner's post of lines joined by "\n" with its Brenlo-Line-Seq header; returns the status."""
    status, _, _ = request(url, "POST", f"/submit_output/{task_id}", json.dumps({"line": text}).encode(),
                           {"Content-Type": "application/json", "Brenlo-Line-Seq": str(seq)})
    return status


def test_a_task_submitted_to_one_server_is_run_through_the_other(pair):
    (a, b), _ = pair
    taken = {}
    poller = threading.Thread(target=lambda: taken.update(reply=long_poll(b.url)))
    poller.start()
    time.sleep(1)  # the runner's poll waits on b
    status, sent = submit(a.url)
    assert status == 200
    poller.join(timeout=15)
    assert not poller.is_alive()
    status, reply = taken["reply"]
    assert status == 200 and reply["task"]["id"] == sent["task_id"]
    task_id = sent["task_id"]
    # Its archive is in the shared directory, fetched through either.
    assert request(b.url, "GET", f"/download/{task_id}")[0] == 200

    # Lines posted to both, in turn, by their sequence: a stream on either has them all once.
    assert post_lines(b.url, task_id, "one\ntwo", 0) == 204
    assert post_lines(a.url, task_id, "two\nthree", 1) == 204  # "two" again: a repeat
    status, _, data = post_json(b.url, f"/status/{task_id}", {"token": "tok"})
    assert status == 200 and reply_json(data)["state"] == "running"
    assert post_lines(a.url, task_id, "[TASK_DONE]", 3) == 204
    assert read_stream(a.url, task_id) == "one\ntwo\nthree\n[TASK_DONE]\n"
    assert read_stream(b.url, task_id) == "one\ntwo\nthree\n[TASK_DONE]\n"
    status, _, data = post_json(a.url, f"/status/{task_id}", {"token": "tok"})
    assert reply_json(data)["state"] == "done"
    for s in (a, b):
        status, _, data = request(s.url, "GET", "/healthz")
        assert (status, reply_json(data)) == (200, {"status": "ok"})


def test_a_stream_on_one_server_follows_lines_posted_on_the_other(pair):
    (a, b), _ = pair
    _, sent = submit(a.url)
    task_id = sent["task_id"]
    assert get_task(a.url)[1]["task"]["id"] == task_id
    got = {}
    reader = threading.Thread(target=lambda: got.update(text=read_stream(a.url, task_id, timeout=60)))
    reader.start()
    for i in range(20):
        assert post_lines(b.url, task_id, f"line {i}", i) == 204
    assert post_lines(b.url, task_id, "[TASK_DONE]", 20) == 204
    reader.join(timeout=30)
    assert got["text"] == "".join(f"line {i}\n" for i in range(20)) + "[TASK_DONE]\n"


def test_cancel_through_the_other_server(pair):
    (a, b), _ = pair
    _, sent = submit(a.url)
    task_id = sent["task_id"]
    status, _, data = post_json(b.url, f"/cancel/{task_id}", {"token": "tok"})
    assert status == 200, data
    status, _, data = post_json(a.url, f"/status/{task_id}", {"token": "tok"})
    assert reply_json(data)["state"] == "cancelled"
    assert get_task(b.url)[1] == {"task": None}


def test_when_one_server_is_killed_the_other_carries_the_task_on(pair):
    (a, b), store = pair
    _, sent = submit(a.url)
    task_id = sent["task_id"]
    assert get_task(a.url)[1]["task"]["id"] == task_id
    assert post_lines(a.url, task_id, "before", 0) == 204
    a.proc.send_signal(signal.SIGKILL)
    a.proc.wait(timeout=10)
    # The runner goes on through b (as through a load balancer), repeating its last post.
    assert post_lines(b.url, task_id, "before\nafter", 0) == 204
    assert post_lines(b.url, task_id, "[TASK_DONE]", 2) == 204
    assert read_stream(b.url, task_id) == "before\nafter\n[TASK_DONE]\n"
    status, _, data = post_json(b.url, f"/status/{task_id}", {"token": "tok"})
    assert reply_json(data)["state"] == "done"
    # And new work goes on too.
    status, again = submit(b.url)
    assert status == 200
    assert get_task(b.url)[1]["task"]["id"] == again["task_id"]


def test_after_a_restart_of_the_database_the_servers_go_on_with_what_was_stored(pair, cluster):
    (a, b), _ = pair
    _, sent = submit(a.url)
    task_id = sent["task_id"]
    assert get_task(b.url)[1]["task"]["id"] == task_id
    assert post_lines(a.url, task_id, "before", 0) == 204
    cluster.restart()
    # The connections broken by the restart are made anew.
    wait_until(lambda: request(a.url, "GET", "/healthz")[0] == 200, "a's health check answers 200", timeout=30)
    wait_until(lambda: post_lines(b.url, task_id, "after", 1) == 204, "b stores a line again", timeout=30)
    # A poll waiting on a, woken through the new listening connection.
    got = {}
    poller = threading.Thread(target=lambda: got.update(reply=long_poll(a.url)))
    poller.start()
    time.sleep(1)
    status, again = submit(b.url)
    assert status == 200
    poller.join(timeout=30)
    assert got["reply"][1]["task"]["id"] == again["task_id"]
    assert post_lines(b.url, task_id, "[TASK_DONE]", 2) == 204
    assert read_stream(a.url, task_id) == "before\nafter\n[TASK_DONE]\n"


def test_tokens_of_a_database_are_kept_as_digests(pair, cluster):
    (a, b), store = pair
    r = b.run("token-list", "--store", store)
    assert r.returncode == 0 and "sha256:" in r.stdout and "tok\n" not in r.stdout
    assert cluster.query(store, "SELECT count(*) FROM brenlo_tokens WHERE digest = 'tok'") == "0"
    assert submit(b.url, token="nope")[0] == 403
    r = a.run("token-remove", "tok", "--store", store)
    assert r.returncode == 0 and "Token removed" in r.stdout
    assert submit(b.url)[0] == 403


def test_a_database_that_cannot_be_reached_ends_the_start_with_the_reason(tmp_path, home):
    s = Server(tmp_path / "lone", home)
    proc = subprocess.run([str(s.exe), "server", "--port", str(free_port()), "--store",
                           "host=/nonexistent-brenlo port=1 dbname=x connect_timeout=2"],
                          capture_output=True, text=True, timeout=60, env={**os.environ, "HOME": str(home)})
    assert proc.returncode == 1
    assert "Cannot connect to the database" in proc.stderr


def test_behind_haproxy_a_killed_server_loses_nothing_acknowledged(pair, tmp_path):
    haproxy = shutil.which("haproxy") or "/usr/sbin/haproxy"
    if not os.path.exists(haproxy):
        if IN_CI:
            pytest.fail("haproxy is not installed (scripts/setup.sh installs it)")
        pytest.skip("haproxy is not installed")
    (a, b), _ = pair
    port = free_port()
    config = tmp_path / "haproxy.cfg"
    config.write_text(f"""defaults
    mode http
    timeout connect 5s
    timeout client 120s
    timeout server 120s
    timeout tunnel 1d
    retries 3
    option redispatch
frontend brenlo
    bind 127.0.0.1:{port}
    default_backend servers
backend servers
    balance leastconn
    option httpchk GET /healthz
    server a 127.0.0.1:{a.port} check inter 500ms fall 1 rise 1
    server b 127.0.0.1:{b.port} check inter 500ms fall 1 rise 1
""")
    proxy = subprocess.Popen([haproxy, "-f", str(config), "-db"], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    try:
        url = f"http://127.0.0.1:{port}"
        wait_until(lambda: _answers(url), "haproxy answers", timeout=15)
        ids = [submit(url)[1]["task_id"] for _ in range(6)]
        taken = [get_task(url)[1]["task"]["id"] for _ in ids]
        assert sorted(taken) == sorted(ids)  # each handed out once, through either server
        for n, task_id in enumerate(ids):
            assert post_lines(url, task_id, f"{n} before", 0) == 204
        a.proc.send_signal(signal.SIGKILL)
        a.proc.wait(timeout=10)
        # Once the health check has taken a out, everything goes through b.
        wait_until(lambda: all(post_lines(url, t, f"{n} before\n{n} after", 0) == 204
                               for n, t in enumerate(ids)), "posts go through b", timeout=30)
        for n, task_id in enumerate(ids):
            assert post_lines(url, task_id, "[TASK_DONE]", 2) == 204
            assert read_stream(url, task_id) == f"{n} before\n{n} after\n[TASK_DONE]\n"
        assert get_task(url)[1] == {"task": None}
    finally:
        proxy.terminate()
        proxy.wait(timeout=10)


def _runners(url):
    status, _, data = post_json(url, "/runners", {"token": "tok"})
    assert status == 200, data
    return reply_json(data)


def _poll_as(url, name, labels=()):
    """A named runner's poll (not held); returns the task handed out or None."""
    status, _, data = post_json(url, "/get_task", {"token": "tok", "name": name, "labels": list(labels),
                                                   "understands": ["labels", "handout"]})
    assert status == 200, data
    return reply_json(data)["task"]


def test_every_server_lists_the_runners_seen_through_any_of_them(pair):
    (a, b), _ = pair
    assert _poll_as(a.url, "gpu-box", ["gpu"]) is None
    assert get_task(b.url)[1] == {"task": None}  # a runner of the original protocol, no name
    for s in (a, b):
        # Written behind the answer to a poll: the other server lists it a moment later.
        wait_until(lambda: len(_runners(s.url)["runners"]) == 2, "both runners listed")
        listed = _runners(s.url)
        names = [r["name"] for r in listed["runners"]]
        assert names[0] == "gpu-box" and len(names) == 2, listed
        assert names[1].startswith("runner-") and "127.0.0.1" not in names[1]
        assert listed["runners"][0]["labels"] == ["gpu"] and not listed["runners"][0]["busy"]
    # Busy on both once it holds a task taken through one.
    _, sent = submit(b.url)
    task = _poll_as(a.url, "gpu-box", ["gpu"])
    assert task["id"] == sent["task_id"]
    wait_until(lambda: [r["busy"] for r in _runners(b.url)["runners"] if r["name"] == "gpu-box"] == [True],
               "the runner busy on the other server")
    # The queue's length is the service's, whichever server is asked.
    for _ in range(3):
        assert submit(a.url)[0] == 200
    assert _runners(b.url)["queued"] == 3
    status, _, data = request(b.url, "GET", "/metrics")
    assert status == 200
    assert "\nbrenlo_queue_length 3\n" in data.decode()


def test_a_runner_whose_hand_out_passed_to_another_is_refused_by_either_server(pair, cluster):
    (a, b), store = pair
    _, sent = submit(a.url)
    task_id = sent["task_id"]
    first = _poll_as(a.url, "one")
    assert first["id"] == task_id and first["handout"]
    # Its archive never fetched: queued again (as the fetch deadline does) and handed to another.
    cluster.query(store, f"UPDATE brenlo_tasks SET handed_at = handed_at - interval '1 day' WHERE id = '{task_id}'")
    wait_until(lambda: _poll_as(b.url, "two") is not None, "the task is handed out again", timeout=30)
    handout = cluster.query(store, f"SELECT handout FROM brenlo_tasks WHERE id = '{task_id}'")
    assert handout and handout != first["handout"]
    for s in (a, b):
        old = {"Content-Type": "application/json", "Brenlo-Handout": first["handout"]}
        assert request(s.url, "POST", f"/submit_output/{task_id}", b'{"line": "stale"}', old)[0] == 404
        assert request(s.url, "GET", f"/download/{task_id}", None, {"Brenlo-Handout": first["handout"]})[0] == 404
    now = {"Content-Type": "application/json", "Brenlo-Handout": handout}
    assert request(b.url, "POST", f"/submit_output/{task_id}", b'{"line": "[TASK_DONE]"}', now)[0] == 204
    assert read_stream(a.url, task_id) == "[TASK_DONE]\n"


def test_the_original_protocols_client_and_runner_work_against_a_pair(pair):
    (a, b), _ = pair
    runner_on_b = ScriptedRunner(b.url)
    status, sent = submit(a.url)  # the original client's /submit
    assert status == 200
    task_id = runner_on_b.take()
    assert task_id == sent["task_id"]
    # One line a request, through either server, no sequence, no heartbeat.
    assert runner_on_b.post(task_id, "hello") == 204
    assert ScriptedRunner(a.url).post(task_id, "world") == 204
    assert runner_on_b.upload_output(task_id, b"PK\x05\x06" + b"\0" * 18) == 204
    assert runner_on_b.post(task_id, "[TASK_DONE]") == 204
    assert read_stream(a.url, task_id) == "hello\nworld\n[TASK_DONE]\n"
    assert request(a.url, "GET", f"/download_output/{task_id}")[0] == 200


def test_many_submissions_across_both_servers_are_each_run_exactly_once(pair):
    (a, b), _ = pair
    urls = [a.url, b.url]
    total = 500
    runs = collections.Counter()
    lock = threading.Lock()
    done = threading.Event()

    def runner(n):
        url = urls[n % 2]
        while not done.is_set():
            status, _, data = request(url, "POST", "/get_task",
                                      json.dumps({"token": "tok", "name": f"synthetic-{n}",
                                                  "understands": ["handout"]}).encode(),
                                      {"Content-Type": "application/json", "Prefer": "wait=2"}, timeout=30)
            assert status == 200, data
            task = reply_json(data)["task"]
            if not task:
                continue
            with lock:
                runs[task["id"]] += 1
            headers = {"Content-Type": "application/json", "Brenlo-Line-Seq": "0", "Brenlo-Handout": task["handout"]}
            # Its lines and end through the other server, as behind a load balancer.
            other = urls[(n + 1) % 2]
            body = json.dumps({"line": f"ran {task['id']}\n[TASK_DONE]"}).encode()
            assert request(other, "POST", f"/submit_output/{task['id']}", body, headers)[0] == 204

    runners = [threading.Thread(target=runner, args=(n,), daemon=True) for n in range(6)]
    for t in runners:
        t.start()
    with concurrent.futures.ThreadPoolExecutor(max_workers=24) as pool:
        replies = list(pool.map(lambda n: submit(urls[n % 2]), range(total)))
    assert all(status == 200 for status, _ in replies)
    ids = {sent["task_id"] for _, sent in replies}
    assert len(ids) == total
    try:
        wait_until(lambda: len(runs) >= total, "every task is run", timeout=180)
    finally:
        done.set()
        for t in runners:
            t.join(timeout=30)
    assert set(runs) == ids
    assert [i for i, n in runs.items() if n != 1] == []
    status, _, data = post_json(a.url, "/status", {"token": "tok"})
    states = collections.Counter(t["state"] for t in reply_json(data)["tasks"])
    assert states == {"done": total}


def _answers(url):
    try:
        return request(url, "GET", "/healthz", timeout=2)[0] == 200
    except OSError:
        return False
