"""Submission, dispatch and project archive download, over HTTP."""

import socket
import time

import pytest

from test_server_helpers import (ARCHIVE, get_task, multipart, post_json, reply_json, request, submit)




def test_tasks_are_dispatched_in_submission_order(server):
    s1, first = submit(server.url, entry="a.py")
    s2, second = submit(server.url, entry="b.py")
    assert (s1, s2) == (200, 200)
    tasks = [get_task(server.url) for _ in range(3)]
    assert [t[0] for t in tasks] == [200, 200, 200]
    assert tasks[0][1]["task"]["id"] == first["task_id"]
    assert tasks[0][1]["task"]["entry"] == "a.py"
    assert tasks[1][1]["task"]["id"] == second["task_id"]
    assert tasks[2][1] == {"task": None}


def test_reply_shapes_and_content_types(server):
    body, ctype = multipart([("token", "tok"), ("entry", "main.py")], [("archive", "p.zip", ARCHIVE)])
    status, headers, data = request(server.url, "POST", "/submit", body, {"Content-Type": ctype})
    assert status == 200 and headers["Content-Type"] == "application/json"
    assert list(reply_json(data)) == ["task_id"]
    status, headers, data = post_json(server.url, "/get_task", {"token": "nope"})
    assert (status, headers["Content-Type"], reply_json(data)) == (403, "application/json", {"error": "Unauthorized"})


def test_the_record_carries_settings_and_nulls(server):
    _, sent = submit(server.url, extra=[("docker_image", "python:3.11"), ("gpu", "all"), ("ram", ""),
                                        ("cpu", "4"), ("shm_size", "2g"), ("auto_install", "true")])
    _, plain = submit(server.url)
    _, got = get_task(server.url)
    assert got["task"] == {"id": sent["task_id"], "entry": "main.py", "docker_image": "python:3.11",
                           "auto_install": True, "gpu": "all", "ram": "", "cpu": "4", "shm_size": "2g",
                           "archive": f"/download/{sent['task_id']}"}
    _, got = get_task(server.url)
    assert got["task"] == {"id": plain["task_id"], "entry": "main.py", "docker_image": None,
                           "auto_install": False, "gpu": None, "ram": None, "cpu": None, "shm_size": None,
                           "archive": f"/download/{plain['task_id']}"}


@pytest.mark.parametrize("value, expected", [("true", True), ("True", False), ("1", False), ("", False),
                                              ("yes", False), ("true ", False)])
def test_auto_install_only_for_exactly_true(server, value, expected):
    submit(server.url, extra=[("auto_install", value)])
    assert get_task(server.url)[1]["task"]["auto_install"] is expected


@pytest.mark.parametrize("kwargs, status, error", [
    (dict(token="bad", archive=None, entry=None), 403, "Unauthorized"),
    (dict(token=None), 403, "Unauthorized"),
    (dict(token="TOK"), 403, "Unauthorized"),
    (dict(token="tok "), 403, "Unauthorized"),
    (dict(entry=None), 400, "archive and entry required"),
    (dict(entry=""), 400, "archive and entry required"),
    (dict(archive=None), 400, "archive and entry required"),
    (dict(filename=""), 400, "archive and entry required"),
])
def test_refused_submissions_store_nothing(server, kwargs, status, error):
    assert submit(server.url, **kwargs) == (status, {"error": error})
    assert list(server.tasks.iterdir()) == []
    assert get_task(server.url)[1] == {"task": None}


def test_token_after_the_archive_part_still_counts(server):
    body, ctype = multipart([("archive", "p.zip", ARCHIVE * 1000), ("entry", "main.py"), ("token", "bad")])
    status, _, data = request(server.url, "POST", "/submit", body, {"Content-Type": ctype})
    assert (status, reply_json(data)) == (403, {"error": "Unauthorized"})
    assert list(server.tasks.iterdir()) == []
    body, ctype = multipart([("archive", "p.zip", ARCHIVE * 1000), ("entry", "main.py"), ("token", "tok")])
    status, _, data = request(server.url, "POST", "/submit", body, {"Content-Type": ctype})
    assert status == 200
    assert (server.tasks / (reply_json(data)["task_id"] + ".zip")).read_bytes() == ARCHIVE * 1000


def test_a_submission_that_is_not_multipart_is_refused(server):
    status, _, data = post_json(server.url, "/submit", {"token": "tok", "entry": "main.py"})
    assert (status, reply_json(data)) == (403, {"error": "Unauthorized"})
    status, _, data = request(server.url, "POST", "/submit")
    assert (status, reply_json(data)) == (403, {"error": "Unauthorized"})


def test_an_aborted_upload_leaves_no_file_and_no_task(server):
    body, ctype = multipart([("token", "tok"), ("entry", "main.py")], [("archive", "p.zip", b"x" * 4_000_000)])
    sock = socket.create_connection(("127.0.0.1", server.port))
    sock.sendall((f"POST /submit HTTP/1.1\r\nHost: x\r\nContent-Type: {ctype}\r\n"
                  f"Content-Length: {len(body)}\r\n\r\n").encode() + body[:2_000_000])
    time.sleep(0.3)
    sock.close()
    deadline = time.monotonic() + 10
    while list(server.tasks.iterdir()) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert list(server.tasks.iterdir()) == []
    assert get_task(server.url)[1] == {"task": None}


@pytest.mark.parametrize("raw, ctype", [
    (b"not json", "application/json"),
    (b'{"token": "tok"}', "text/plain"),
    (b'["tok"]', "application/json"),
    (b'"tok"', "application/json"),
    (b'{"token": ["tok"]}', "application/json"),
    (b"", "application/json"),
])
def test_get_task_without_a_json_object_token_is_refused(server, raw, ctype):
    submit(server.url)
    status, _, data = post_json(server.url, "/get_task", None, raw=raw, content_type=ctype)
    assert (status, reply_json(data)) == (403, {"error": "Unauthorized"})


def test_get_task_accepts_json_with_charset(server):
    status, _, data = post_json(server.url, "/get_task", None, raw=b'{"token": "tok"}',
                                content_type="application/json; charset=utf-8")
    assert (status, reply_json(data)) == (200, {"task": None})


def test_tokens_take_effect_on_the_next_request(server):
    assert get_task(server.url, "new")[0] == 403
    server.add_token("new")
    assert get_task(server.url, "new")[0] == 200
    assert submit(server.url, token="new")[0] == 200
    assert server.run("token-remove", "new").returncode == 0
    assert get_task(server.url, "new")[0] == 403
    assert submit(server.url, token="new")[0] == 403


def test_a_broken_store_fails_the_request_alone(server):
    path = server.home / ".tarnwick" / "serverconfig.json"
    good = path.read_text()
    path.write_text("{broken")
    status, headers, data = post_json(server.url, "/get_task", {"token": "tok"})
    assert (status, headers["Content-Type"]) == (500, "application/json")
    assert "error" in reply_json(data)
    assert submit(server.url)[0] == 500
    assert list(server.tasks.iterdir()) == []
    path.write_text(good)
    assert get_task(server.url) == (200, {"task": None})
    console = server.console()
    assert "/get_task" in console and "not valid JSON" in console and "tok" not in console.replace("/get_task", "")


def test_a_store_whose_list_is_not_a_list_accepts_nothing(server):
    path = server.home / ".tarnwick" / "serverconfig.json"
    path.write_text('{"valid_tokens": "tok"}')
    assert get_task(server.url) == (403, {"error": "Unauthorized"})
    assert "is not a list" in server.console()


def test_download_before_and_after_dispatch(server):
    _, sent = submit(server.url, archive=b"PK-bytes-of-the-project")
    task_id = sent["task_id"]
    for _ in range(2):
        status, headers, data = request(server.url, "GET", f"/download/{task_id}")
        assert (status, data) == (200, b"PK-bytes-of-the-project")
        assert headers["Content-Disposition"] == f'attachment; filename="{task_id}.zip"'
        assert headers["Content-Type"] == "application/zip"
        get_task(server.url)


@pytest.mark.parametrize("task_id", ["..", "00000000-0000-4000-8000-000000000000", "%2e%2e",
                                     "0C484796-C20D-4DD8-B16C-A11606AE3818", "x" * 36])
def test_download_of_unknown_or_odd_identifiers_is_404(server, task_id):
    status, headers, data = request(server.url, "GET", f"/download/{task_id}")
    assert (status, reply_json(data)) == (404, {"error": "File not found"})
    assert headers["Content-Type"] == "application/json"


def test_restart_keeps_archives_and_the_queue(server):
    _, sent = submit(server.url, archive=b"kept")
    _, taken = submit(server.url)
    assert get_task(server.url)[1]["task"]["id"] == sent["task_id"]
    server.stop()
    server.start()
    assert get_task(server.url)[1]["task"]["id"] == taken["task_id"]
    assert get_task(server.url) == (200, {"task": None})
    assert request(server.url, "GET", f"/download/{sent['task_id']}")[2] == b"kept"


def test_repeated_slashes_count_as_one(server):
    status, sent = submit(server.url, path="//submit")
    assert status == 200
    status, _, data = post_json(server.url, "///get_task", {"token": "tok"})
    assert reply_json(data)["task"]["id"] == sent["task_id"]
    assert request(server.url, "GET", f"//download//{sent['task_id']}")[0] == 200


@pytest.mark.parametrize("method, path", [("GET", "/submit"), ("PUT", "/submit"), ("GET", "/get_task"),
                                          ("DELETE", "/get_task"), ("POST", "/download/x"),
                                          ("PATCH", "/stream/x"), ("HEAD", "/submit"), ("TRACE", "/get_task")])
def test_other_methods_get_405(server, method, path):
    status, headers, data = request(server.url, method, path, body=b"{}" if method in ("PUT", "POST") else None)
    assert status == 405
    assert "Allow" in headers


def test_options_head_and_unknown_paths(server):
    status, headers, _ = request(server.url, "OPTIONS", "/submit")
    assert status == 200 and "POST" in headers["Allow"]
    _, sent = submit(server.url, archive=b"12345")
    status, headers, data = request(server.url, "HEAD", f"/download/{sent['task_id']}")
    assert (status, headers["Content-Length"], data) == (200, "5", b"")
    assert request(server.url, "GET", "/nothing")[0] == 404
    assert request(server.url, "GET", "/submit/")[0] == 404


def test_the_request_log_is_on_the_console(server):
    get_task(server.url)
    deadline = time.monotonic() + 5
    while '"POST /get_task HTTP/1.1" 200' not in server.console() and time.monotonic() < deadline:
        time.sleep(0.02)
    assert '"POST /get_task HTTP/1.1" 200' in server.console()
