"""GET /metrics: the Prometheus text exposition, read by a strict parser of its own."""

import math
import re
import time

import pytest

from test_server_helpers import dechunk, get_task, open_stream, post_line, request, submit

NAME = r"[a-zA-Z_:][a-zA-Z0-9_:]*"
LABEL = r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\\n]|\\[\\"n])*)"'
SAMPLE = re.compile(rf"({NAME})(?:\{{((?:{LABEL})(?:,{LABEL})*)?\}})? (\S+)")
TYPES = {"counter", "gauge", "histogram", "summary", "untyped"}
PROCESS_FAMILIES = {"process_cpu_seconds_total", "process_resident_memory_bytes", "process_virtual_memory_bytes",
                    "process_open_fds", "process_max_fds", "process_start_time_seconds"}


def parse_value(text):
    if text in ("+Inf", "-Inf", "NaN"):
        return float(text.replace("Inf", "inf").replace("NaN", "nan"))
    assert re.fullmatch(r"-?[0-9]+(\.[0-9]+)?([eE][-+]?[0-9]+)?", text), text
    return float(text)


def unescape(value):
    return re.sub(r"\\(.)", lambda m: {"n": "\n"}.get(m.group(1), m.group(1)), value)


def parse(body):
    """Parses the exposition strictly; returns {family: (type, {(name, labels): value})}
    with labels a sorted tuple of (name, value)."""
    text = body.decode("utf-8")
    assert text.endswith("\n")
    families = {}
    current = None  # the family whose lines come now
    helped = set()
    for line in text[:-1].split("\n"):
        if line.startswith("#"):
            match = re.fullmatch(rf"# (HELP|TYPE) ({NAME}) (.*)", line)
            assert match, f"a comment that is neither HELP nor TYPE: {line!r}"
            kind, name, rest = match.groups()
            # The server's own, and the process families that exporters give.
            assert name.startswith("brenlo_") or name in PROCESS_FAMILIES, name
            if kind == "HELP":
                assert name not in helped, f"HELP twice for {name}"
                helped.add(name)
                assert not re.search(r"\\[^\\n]", rest)
            else:
                assert name not in families, f"TYPE twice, or after samples, for {name}"
                assert rest in TYPES, rest
                families[name] = (rest, {})
            current = name
            continue
        match = SAMPLE.fullmatch(line)
        assert match, f"not a sample line: {line!r}"
        name, labels_text, value = match.group(1), match.group(2), match.groups()[-1]
        labels = tuple(sorted((k, unescape(v)) for k, v in re.findall(LABEL, labels_text or "")))
        assert len({k for k, _ in labels}) == len(labels), f"a label twice: {line!r}"
        kind, samples = families.get(current, (None, None))
        assert kind is not None, f"a sample before its TYPE: {line!r}"
        allowed = {current} if kind != "histogram" else {current + s for s in ("_bucket", "_sum", "_count")}
        assert name in allowed, f"{name} is not of the family {current} ({kind})"
        assert (name, labels) not in samples, f"a series twice: {line!r}"
        samples[(name, labels)] = parse_value(value)
    assert helped == set(families), "every family has its HELP and TYPE"
    for family, (kind, samples) in families.items():
        if kind == "counter":
            assert family.endswith("_total") and all(v >= 0 for v in samples.values())
        if kind == "histogram":
            check_histogram(family, samples)
    return families


def check_histogram(family, samples):
    series = {}
    for (name, labels), value in samples.items():
        rest = tuple(kv for kv in labels if kv[0] != "le")
        series.setdefault(rest, {"buckets": []})
        if name.endswith("_bucket"):
            (le,) = [v for k, v in labels if k == "le"]
            series[rest]["buckets"].append((parse_value(le), value))
        else:
            assert "le" not in dict(labels)
            series[rest][name[len(family) + 1:]] = value
    for rest, parts in series.items():
        buckets = parts["buckets"]
        bounds = [b for b, _ in buckets]
        assert bounds == sorted(bounds) and len(set(bounds)) == len(bounds), bounds
        counts = [c for _, c in buckets]
        assert counts == sorted(counts), f"buckets not cumulative: {counts}"
        assert math.isinf(bounds[-1]) and counts[-1] == parts["count"], (rest, parts)
        assert parts["sum"] >= 0


def scrape(server):
    status, headers, body = request(server.url, "GET", "/metrics")
    assert status == 200
    assert headers["Content-Type"] == "text/plain; version=0.0.4; charset=utf-8"
    return body, parse(body)


def value(families, family, **labels):
    name = family
    for suffix in ("_bucket", "_sum", "_count"):
        if family.endswith(suffix) and family[: -len(suffix)] in families:
            family = family[: -len(suffix)]
    return families[family][1].get((name, tuple(sorted(labels.items()))))


def test_the_parser_refuses_what_the_format_does_not_allow():
    good = b"# HELP brenlo_x_total X.\n# TYPE brenlo_x_total counter\nbrenlo_x_total{a=\"b\\\"c\"} 1\n"
    assert parse(good)["brenlo_x_total"][1] == {("brenlo_x_total", (("a", 'b"c'),)): 1.0}
    histogram = (b"# HELP brenlo_h H.\n# TYPE brenlo_h histogram\nbrenlo_h_bucket{le=\"1\"} 2\n"
                 b"brenlo_h_bucket{le=\"+Inf\"} 1\nbrenlo_h_sum 0\nbrenlo_h_count 1\n")
    for bad in [good[:-1], good.replace(b"# HELP", b"# NOTE"), good.replace(b"} 1", b"} one"),
                good.replace(b"a=\"b", b"a=b"), good + b"brenlo_y 1\n", good.replace(b"counter", b"count"),
                good + good, histogram, histogram.replace(b"} 1\nbrenlo_h_sum", b"} 3\nbrenlo_h_sum")]:
        with pytest.raises(AssertionError):
            parse(bad)


def test_metrics_after_a_known_sequence(server):
    tokens = ["s3cr3t-alpha", "s3cr3t-beta"]
    for token in tokens:
        server.add_token(token)
    _, first = scrape(server)
    assert value(first, "brenlo_queue_length") == 0
    assert value(first, "brenlo_tasks_finished_total", outcome="done") == 0
    (version,) = [dict(labels)["version"] for _, labels in first["brenlo_build_info"][1]]
    assert re.fullmatch(r"\d+\.\d+\.\d+", version) and first["brenlo_build_info"][0] == "gauge"
    assert set(first) >= PROCESS_FAMILIES
    assert first["process_cpu_seconds_total"][0] == "counter"
    assert 0 < value(first, "process_open_fds") < value(first, "process_max_fds")
    assert value(first, "process_resident_memory_bytes") > 1 << 20
    assert abs(value(first, "process_start_time_seconds") - time.time()) < 3600

    ids = [submit(server.url, token=tokens[0])[1]["task_id"] for _ in range(4)]
    assert submit(server.url, token="s3cr3t-wrong")[0] == 403
    a = get_task(server.url, token=tokens[0])[1]["task"]["id"]
    b = get_task(server.url, token=tokens[1])[1]["task"]["id"]
    assert get_task(server.url, token="s3cr3t-wrong")[0] == 403
    assert get_task(server.url, token="")[0] == 403
    assert get_task(server.url, token=tokens[0])[0] == 200
    for line in ["hello", "", "two\nlines", "[TASK_DONE]", "[TASK_FAILED]"]:  # the first marker counts
        assert post_line(server.url, a, line)[0] == 204
    assert post_line(server.url, b, "[TASK_FAILED]")[0] == 204
    assert post_line(server.url, "00000000-0000-4000-8000-000000000000", "lost")[0] == 404
    sock, head, rest = open_stream(server.url, a)
    data = rest
    with sock:
        while not dechunk(data)[1]:
            data += sock.recv(65536)
    streamed = dechunk(data)[0]
    assert streamed == b"hello\ntwo\nlines\n[TASK_DONE]\n[TASK_FAILED]\n"
    assert request(server.url, "GET", "/nothing")[0] == 404

    # A stream that stays open counts while it is read.
    sock, _, _ = open_stream(server.url, ids[2])
    with sock:
        body, families = scrape(server)
        assert value(families, "brenlo_streams_open") == 1
    assert value(families, "brenlo_queue_length") == 1
    assert value(families, "brenlo_tasks_submitted_total") == 4
    assert value(families, "brenlo_tasks_running") == 1
    assert value(families, "brenlo_tasks_finished_total", outcome="done") == 1
    assert value(families, "brenlo_tasks_finished_total", outcome="failed") == 1
    assert value(families, "brenlo_runners_seen") == 2
    assert value(families, "brenlo_runner_polls_refused_total") == 2
    assert value(families, "brenlo_output_lines_total") == 6
    assert value(families, "brenlo_output_bytes_total") == len(streamed) + len("[TASK_FAILED]\n")
    assert value(families, "brenlo_stream_bytes_sent_total") == len(streamed)
    requests = families["brenlo_http_requests_total"][1]
    assert value(families, "brenlo_http_requests_total", route="submit", code="200") == 4
    assert value(families, "brenlo_http_requests_total", route="submit", code="403") == 1
    assert value(families, "brenlo_http_requests_total", route="get_task", code="200") == 3
    assert value(families, "brenlo_http_requests_total", route="submit_output", code="204") == 6
    assert value(families, "brenlo_http_requests_total", route="submit_output", code="404") == 1
    assert value(families, "brenlo_http_requests_total", route="stream", code="200") == 1
    assert value(families, "brenlo_http_requests_total", route="other", code="404") == 1
    assert value(families, "brenlo_http_requests_total", route="metrics", code="200") == 1
    for route in {dict(labels)["route"] for _, labels in requests}:
        served = sum(v for (_, labels), v in requests.items() if dict(labels)["route"] == route)
        assert value(families, "brenlo_http_request_duration_seconds_count", route=route) == served

    # Nothing in it names a task or a token; the stream that went is no longer counted.
    for secret in ids + tokens + ["s3cr3t-wrong", "00000000-0000-4000-8000"]:
        assert secret.encode() not in body
    deadline = time.monotonic() + 10
    while value(scrape(server)[1], "brenlo_streams_open") != 0 and time.monotonic() < deadline:
        time.sleep(0.1)
    assert value(scrape(server)[1], "brenlo_streams_open") == 0


def test_methods_and_body_limits_as_for_other_gets(server):
    status, headers, body = request(server.url, "HEAD", "/metrics")
    assert (status, body) == (200, b"")
    status, headers, _ = request(server.url, "OPTIONS", "/metrics")
    assert status == 200 and headers["Allow"] == "GET, HEAD, OPTIONS"
    for method in ["POST", "PUT", "DELETE"]:
        status, headers, _ = request(server.url, method, "/metrics", body=b"{}")
        assert status == 405 and headers["Allow"] == "GET, HEAD, OPTIONS"
    status, _, _ = request(server.url, "GET", "/metrics", body=b"x" * (2 << 20))
    assert status == 413
    assert request(server.url, "GET", "//metrics")[0] == 200
    assert request(server.url, "GET", "/metrics/x")[0] == 404
